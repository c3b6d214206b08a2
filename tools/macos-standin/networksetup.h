// networksetup, dscacheutil and killall as the DNS takeover uses them: one network service
// per Ethernet interface, its DNS servers kept in the stand-in's state folder, and the
// resolver configuration written from them so that name lookups really follow a takeover.
#pragma once

#include <string>
#include <vector>

namespace trelm::standin {

// $TRELM_STANDIN_RESOLV_CONF when set, else "/etc/resolv.conf" (a test's own mount namespace).
std::string ResolvConfPath();

// While this file exists, the next "-setdnsservers" fails (and removes it): a test's way to
// make one DNS takeover step fail as a busy configuration store does on macOS.
std::string SetDNSFailsOnceSwitch();

int Networksetup(const std::vector<std::string>& args);
int Dscacheutil(const std::vector<std::string>& args);
int Killall(const std::vector<std::string>& args);

}  // namespace trelm::standin
