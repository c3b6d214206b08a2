// The sentences for the Guardian's own answers to a request of the everyday commands: what a
// person reads instead of an HTTP status. A Guardian that did not answer at all is worded by
// the call itself (guardianCallError).
#pragma once

#include <string_view>

#include "base/error.h"

namespace trelm::cli {

inline constexpr std::string_view kGuardianOlderSentence =
    "the running trelm Guardian is older than this command; update trelm first: sudo trelm update";
inline constexpr std::string_view kGuardianRefusedSentence =
    "the trelm Guardian answered that this user may not do this (a permission answer, not a "
    "fault): only the person who set up trelm on this machine, or an administrator, can; run it "
    "as that person or with sudo";
inline constexpr std::string_view kGuardianBusySentence =
    "the trelm Guardian is busy with another server change right now, so nothing was changed; "
    "retry in a few seconds";

// A servers-route code with a sentence of its own, a busy Guardian, 403, 404, or else the
// error unchanged.
base::Error settingsRequestError(const base::Error& err);

}  // namespace trelm::cli
