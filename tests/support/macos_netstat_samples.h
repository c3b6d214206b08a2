// Samples of macOS `netstat -rn -f inet` output, shared by the Core's readers of that output
// and by the stand-in that prints it from the Linux routing table: both are tested on the
// same text, so a stand-in that drifts from what the Core reads fails its own test.
#pragma once

#include <string_view>

namespace trelm::testsupport {

// How netstat writes an IPv4 destination: by the address's class, not by the mask.
struct NetstatDestinationSample {
  std::string_view prefix;  // the route's destination as a prefix
  std::string_view shown;   // netstat's destination column
};

inline constexpr NetstatDestinationSample kNetstatDestinations[] = {
    {"0.0.0.0/0", "default"},
    {"0.0.0.0/1", "0/1"},
    {"128.0.0.0/1", "128.0/1"},
    {"0.0.0.0/2", "0/2"},
    {"64.0.0.0/2", "64/2"},
    {"128.0.0.0/2", "128.0/2"},
    {"192.0.0.0/2", "192.0.0/2"},
    {"10.0.0.0/8", "10"},
    {"127.0.0.0/8", "127"},
    {"100.64.0.0/10", "100.64/10"},
    {"172.16.0.0/12", "172.16/12"},
    {"169.254.0.0/16", "169.254"},
    {"192.168.0.0/16", "192.168.0/16"},
    {"10.0.1.0/24", "10.0.1/24"},
    {"10.200.0.0/24", "10.200/24"},
    {"192.168.1.0/24", "192.168.1"},
    {"224.0.0.0/4", "224.0.0/4"},
    {"1.2.3.4/32", "1.2.3.4/32"},
};

// A Mac whose capture halves lie beneath the Guardian's barrier: the Linux state the stand-in
// reads (`ip -j -4 route show table all`, `ip -j addr show`) and the `netstat -rn -f inet`
// text it prints for it.
inline constexpr std::string_view kBarrierLinuxRoutes = R"([
  {"type":"unreachable","dst":"0.0.0.0/2","protocol":"static","flags":[]},
  {"type":"unreachable","dst":"64.0.0.0/2","protocol":"static","flags":[]},
  {"type":"unreachable","dst":"128.0.0.0/2","protocol":"static","flags":[]},
  {"type":"unreachable","dst":"192.0.0.0/2","protocol":"static","flags":[]},
  {"dst":"0.0.0.0/1","dev":"utun4","protocol":"static","scope":"link","flags":[]},
  {"dst":"default","gateway":"192.168.1.1","dev":"en0","protocol":"static","flags":[]},
  {"dst":"1.2.3.4","gateway":"192.168.1.1","dev":"en0","protocol":"static","flags":[]},
  {"dst":"10.0.0.0/8","gateway":"192.168.1.1","dev":"en0","protocol":"static","flags":[]},
  {"dst":"128.0.0.0/1","dev":"utun4","protocol":"static","scope":"link","flags":[]},
  {"dst":"172.16.0.0/12","gateway":"192.168.1.1","dev":"en0","protocol":"static","flags":[]},
  {"dst":"192.168.0.0/16","gateway":"192.168.1.1","dev":"en0","protocol":"static","flags":[]},
  {"dst":"192.168.1.0/24","dev":"en0","protocol":"kernel","scope":"link","prefsrc":"192.168.1.23","flags":[]},
  {"dst":"default","gateway":"192.168.1.1","dev":"en0","table":"1006","protocol":"static","flags":[]},
  {"type":"local","dst":"127.0.0.0/8","dev":"lo","table":"local","protocol":"kernel","scope":"host","prefsrc":"127.0.0.1","flags":[]}
])";

inline constexpr std::string_view kBarrierLinuxLinks = R"([
  {"ifindex":1,"ifname":"lo","flags":["LOOPBACK","UP","LOWER_UP"],"mtu":65536,"link_type":"loopback","addr_info":[]},
  {"ifindex":6,"ifname":"en0","flags":["BROADCAST","MULTICAST","UP","LOWER_UP"],"mtu":1500,"link_type":"ether","addr_info":[]},
  {"ifindex":9,"ifname":"utun4","flags":["POINTOPOINT","NOARP","UP","LOWER_UP"],"mtu":1500,"link_type":"none","addr_info":[]}
])";

inline constexpr std::string_view kBarrierNetstat =
    "Routing tables\n"
    "\n"
    "Internet:\n"
    "Destination        Gateway            Flags               Netif Expire\n"
    "0/2                127.0.0.1          URS                   lo0       \n"
    "64/2               127.0.0.1          URS                   lo0       \n"
    "128.0/2            127.0.0.1          URS                   lo0       \n"
    "192.0.0/2          127.0.0.1          URS                   lo0       \n"
    "0/1                link#9             USC                 utun4       \n"
    "default            192.168.1.1        UGS                   en0       \n"
    "1.2.3.4/32         192.168.1.1        UGHS                  en0       \n"
    "10                 192.168.1.1        UGS                   en0       \n"
    "128.0/1            link#9             USC                 utun4       \n"
    "172.16/12          192.168.1.1        UGS                   en0       \n"
    "192.168.0/16       192.168.1.1        UGS                   en0       \n"
    "192.168.1          link#6             UC                    en0       \n"
    "default            192.168.1.1        UGSI                  en0       \n";

}  // namespace trelm::testsupport
