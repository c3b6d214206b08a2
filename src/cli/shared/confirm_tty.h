// A yes/no question on the terminal, for commands whose effect a person should agree to
// first. Without a terminal nobody can answer, so the question is printed and the caller is
// told it could not ask, never handed a silent no or yes.
#pragma once

#include <iosfwd>
#include <string_view>

#include "base/error.h"

namespace trelm::cli {

inline const base::Sentinel errCannotAsk{
    "non-interactive environment; the upgrade cannot be confirmed"};

// "y" or "yes" in any case, surrounding white space trimmed.
bool confirmationAccepted(std::string_view answer);

// Interactive: prints "<question> [y/N] ", reads one line and answers whether it was a yes;
// an input that ends before anything was read prints a line break and answers no. Not
// interactive: prints the question on a line of its own and fails with errCannotAsk.
base::Result<bool> confirmPrompt(std::istream& in, bool interactive, std::ostream& out,
                                 std::string_view question);

// The prompt on standard input and output, interactive when standard input is a terminal.
base::Result<bool> confirmOnTTY(std::string_view question);

}  // namespace trelm::cli
