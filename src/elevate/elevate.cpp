/*
 * Tests the effective user id for root and puts sudo before commands.
 */
#include "elevate/elevate.h"

#include <unistd.h>

namespace trelm::elevate {

bool Privileged() { return ::geteuid() == 0; }

std::string Cmd(std::string_view command) { return "sudo " + std::string(command); }

}  // namespace trelm::elevate
