// Whether the process runs as root, and how to word a command that needs root.
#pragma once

#include <string>
#include <string_view>

namespace trelm::elevate {

bool Privileged();

// "sudo " and the command, for hints printed to the user.
std::string Cmd(std::string_view command);

}  // namespace trelm::elevate
