// pgrep over the Linux process table, and the scutil and sw_vers answers this machine has no
// source for (proxy settings, the VPN service list, the release), read from fixture files.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace trelm::standin {

// "pgrep -fl <pattern>": "<pid> <full command line>" per match, this stand-in left out;
// exit status 1 when nothing matches.
int Pgrep(const std::vector<std::string>& args);

// The fixture files, in the stand-in's state folder.
inline constexpr std::string_view kScutilProxyFixture = "scutil-proxy.txt";
inline constexpr std::string_view kScutilNcListFixture = "scutil-nc-list.txt";

inline constexpr std::string_view kScutilComputerNameFixture = "scutil-computer-name.txt";
// The pretty host name as the machine keeps it (PRETTY_HOSTNAME of this file).
inline constexpr std::string_view kMachineInfo = "/etc/machine-info";

// "scutil --proxy" and "scutil --nc list": the fixture's text, or what a Mac without a
// proxy or VPN service prints; "scutil --dns" from the resolver file; "scutil --get
// ComputerName": the fixture's text when there is one, else the pretty host name; with
// neither, what a Mac without the name prints.
int Scutil(const std::vector<std::string>& args);

// "sw_vers -productVersion": the fixture's text, or a fixed release.
inline constexpr std::string_view kSwVersFixture = "sw-vers.txt";
int SwVers(const std::vector<std::string>& args);

}  // namespace trelm::standin
