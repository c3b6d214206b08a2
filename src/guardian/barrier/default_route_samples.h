// Outputs of `route -n get default` as the kill switch and the underlay observer both read
// them, with what the shared reading keeps of each.
#pragma once

#include <string>
#include <vector>

#include "guardian/barrier/default_route.h"

namespace trelm::guardian::samples {

// Canned outputs of the route lookup, each paired under a name with the gateway and interface that
// ReadDefaultRoute must give for it. The strings range from a usual table to missing keys,
// repeated keys and text with no route at all, and one function gathers them for tests to loop
// over. A test can find its own expectation by the name, so names must stay unique and a new
// sample needs an entry there too.
struct DefaultRouteSample {
  std::string name;
  std::string output;
  DefaultRouteLines lines;
};

inline const std::string kWiFi =
    "   route to: default\ndestination: default\n       mask: default\n    gateway: 192.168.1.1\n"
    "  interface: en0\n      flags: <UP,GATEWAY,DONE,STATIC,PRCLONING>\n recvpipe  sendpipe  "
    "ssthresh  rtt,msec    rttvar  hopcount      mtu     expire\n       0         0         0  "
    "       0         0         0      1500         0 \n";
inline const std::string kOtherVPN =
    "   route to: default\ndestination: default\n       mask: default\n  interface: utun3\n"
    "      flags: <UP,DONE,STATIC,PRCLONING>\n";
inline const std::string kIPv6Gateway = "    gateway: fe80::1%en0\n  interface: en0\n";
inline const std::string kMappedGateway = "    gateway: ::ffff:10.0.0.1\n  interface: en7\n";
inline const std::string kLoopback = "    gateway: 127.0.0.1\n  interface: lo0\n";
inline const std::string kTwoGateways =
    "    gateway: 10.0.0.1\n  interface: en0\n    gateway: 10.0.0.254\n  interface: en1\n";
inline const std::string kGlued = "gateway:10.1.2.3\ninterface:en0\n";
// This line does have a colon, but its key is "route", so nothing is kept.
inline const std::string kNotInTable = "route: writing to routing socket: not in table\n";

inline const std::vector<DefaultRouteSample>& DefaultRouteSamples() {
  static const std::vector<DefaultRouteSample> all = {
      {"wifi", kWiFi, {"192.168.1.1", "en0"}},
      {"other_vpn", kOtherVPN, {"", "utun3"}},
      {"ipv6_gateway", kIPv6Gateway, {"fe80::1%en0", "en0"}},
      {"mapped_gateway", kMappedGateway, {"::ffff:10.0.0.1", "en7"}},
      {"loopback", kLoopback, {"127.0.0.1", "lo0"}},
      {"two_gateways", kTwoGateways, {"10.0.0.254", "en1"}},
      {"glued", kGlued, {"10.1.2.3", "en0"}},
      {"not_in_table", kNotInTable, {"", ""}},
      {"empty", "", {"", ""}},
  };
  return all;
}

}  // namespace trelm::guardian::samples
