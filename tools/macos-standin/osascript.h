// osascript as the product uses it: one "do shell script "…" with administrator privileges
// with prompt "…"" run through sudo without a prompt (a rule in a test's private sudoers
// stands for the password dialog; root runs the command itself). A state file makes it answer as a cancelled dialog
// ("cancel") or never answer ("hang").
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trelm::standin {

inline constexpr const char* kOsascriptModeFile = "osascript-mode";

struct AdminScript {
  std::string command;
  std::string prompt;
};

// The two string literals of the script; nothing for a script of another shape.
std::optional<AdminScript> ParseAdminScript(std::string_view script);

int Osascript(const std::vector<std::string>& args);

}  // namespace trelm::standin
