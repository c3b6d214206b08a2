// The active half of `leak-check --network`: the public IPv4 and IPv6 addresses an address
// echo service sees and what the system resolver answers for a well-known name, collected
// at once under the caller's deadline and judged into a report of kind "network". Changes
// nothing and needs no privileges.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/ip_addr.h"
#include "base/json_value.h"
#include "doctor/check.h"

namespace trelm::cli {

// The raw observations; of each address and its error at most one is set.
struct networkProbeResult {
  std::string IPv4;
  std::string IPv4Err;
  std::string IPv6;
  std::string IPv6Err;
  // The IPv6 attempt failed before it left this machine (no route, say): no egress, not a
  // failed probe.
  bool IPv6NeverLeft = false;
  std::string DNSName;
  std::vector<std::string> DNSIPs;
  std::string DNSErr;

  bool operator==(const networkProbeResult&) const = default;
};

struct networkProbeReport {
  bool OK = false;
  std::string Kind = "network";
  std::string Version;
  bool SecretsRedacted = true;
  bool ChangesSystem = false;
  bool ChangesNetwork = false;
  bool RequiresRoot = false;
  std::string Risk = "low";
  networkProbeResult Result;
  std::vector<doctor::Check> Checks;  // egress_ipv4, egress_ipv6, dns_resolution
  std::vector<std::string> Evidence;
  std::vector<std::string> NextActions;
};

// Where the probe looks: one echo URL for both families (the connection forces the family)
// and the name the resolver is asked for.
struct networkProbeTargets {
  std::string EchoURL;
  std::string DNSName;
};
const networkProbeTargets& defaultNetworkProbeTargets();

// The three observations in parallel; returns when all three have reported, never failing
// as a whole.
networkProbeResult collectNetworkProbe(const base::Context& ctx,
                                       const networkProbeTargets& targets =
                                           defaultNetworkProbeTargets());

// GET `url` over "tcp4" or "tcp6" only; the trimmed body (at most 128 bytes read) when it is
// an address. Errors: the transport's, "http status %s", "response is not an IP address: %q".
base::Result<std::string> fetchPublicIP(const base::Context& ctx, std::string_view network,
                                        std::string_view url);

// The running Core's fake-address prefix, 198.18.0.0/15 when it cannot be read.
base::IPPrefix runningFakeIPPrefix();
// The prefix of a runtime state's "fakeip_cidr" text, or the fallback.
base::IPPrefix fakeIPPrefixOr(std::optional<std::string_view> fakeipCIDR);

// Whether any address (trimmed, mapped ones unmapped, unparsable ones skipped) lies in the
// prefix; an invalid prefix gives false.
bool containsFakeIP(const std::vector<std::string>& ips, const base::IPPrefix& prefix);

// The expected addresses: trimmed, an address in its canonical text (IPv4 for a mapped one),
// anything else as typed, blanks skipped.
std::set<std::string> stringSet(const std::vector<std::string>& expected);

networkProbeReport assessNetworkProbe(const networkProbeResult& result,
                                      const std::vector<std::string>& expected,
                                      const base::IPPrefix& fakePrefix);

base::json::Object ToJson(const networkProbeResult& result);
base::json::Object ToJson(const networkProbeReport& report);

}  // namespace trelm::cli
