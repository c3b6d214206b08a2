// `ifconfig [-a | -l | IF]`: the Linux interfaces in macOS's ifconfig layout.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "linux_state.h"

namespace trelm::standin {

// One interface's block: "lo0: flags=8049<UP,LOOPBACK,RUNNING,MULTICAST> mtu 16384" and its
// tab-indented detail lines.
std::string FormatInterface(const LinuxLink& link);

// The `ip` commands that carry out `ifconfig IF inet ADDR [DEST] [up|down]` or
// `ifconfig IF up|down` (the address replaces the interface's IPv4 addresses, as the primary
// address does on macOS); nullopt for other forms. An interface (`current`) that already
// holds exactly that address keeps it untouched: on Linux, taking the last address away
// would take every route through the interface with it, which macOS never does here.
std::optional<std::vector<std::vector<std::string>>> IfconfigSetCommands(
    const std::vector<std::string>& args, const LinuxLink* current = nullptr);

// Runs ifconfig with the arguments after its name; returns the exit status.
int Ifconfig(const std::vector<std::string>& args);

}  // namespace trelm::standin
