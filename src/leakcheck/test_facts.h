// Inputs shared by the judgement tests: a machine protected by our own TUN and a
// browser that saw the same exit over HTTP and WebRTC.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "leakcheck/judge.h"

namespace trelm::leakcheck::testing {

inline LocalFacts Protected() {
  return LocalFacts{
      .DefaultRouteV4 = {.Name = "utun7", .Display = "trelm (utun7)"},
      .DefaultRouteV6 = {.Name = "en0"},
      .IPv6DefaultPresent = tristate::Tristate::True,
      .DNSServers = {"127.0.0.1", "1.1.1.1"},
      .DNSServerEgress = {{"127.0.0.1", "lo0"}, {"1.1.1.1", "utun7"}},
      .SystemTimezone = "Europe/Berlin",
      .TRELMTunInterface = "utun7",
      .TRELMProtection = "protected",
      .TRELMDNS = "127.0.0.1",
      .InterfaceKinds = {{"en0", InterfaceKind::InterfacePhysical}, {"lo0", InterfaceKind::InterfaceLoopback}},
      .InterfaceAddrs = {{"en0", {"192.168.1.5/24"}}},
      .Routes = {{.Destination = "default", .Interface = "utun7"},
                 {.Destination = "192.168.1.0/24", .Interface = "en0", .OnLink = true},
                 {.Destination = "198.51.100.9/32", .Interface = "en0"}},
      .ReachProbes = {{"anthropic_api", "current", ReachState::ReachReachable, "HTTP 405"},
                      {"anthropic_api", "bypass", ReachState::ReachRefused, "HTTP 403"}}};
}

inline BrowserReport Browser() {
  return BrowserReport{.UserAgent = "Mozilla/5.0",
                       .ExitV4 = "198.51.100.9",
                       .SRFLX = {"198.51.100.9"},
                       .HostCandidates = {"3f1c.local"},
                       .ExitCountry = "us",
                       .Timezone = "America/New_York",
                       .CanvasA = "a",
                       .CanvasB = "b",
                       .Languages = {"en-US"}};
}

// What one finding says: verdict, the rendered English summary, the evidence.
struct Expect {
  Verdict verdict;
  std::string summary;
  std::vector<std::string> evidence;
  bool operator==(const Expect&) const = default;
};

inline Expect Said(const Finding& f) { return {f.Verdict, f.Summary, f.Evidence}; }

// Printed whole, so a failing case shows which line of which part differs.
inline std::ostream& operator<<(std::ostream& out, const Expect& e) {
  out << "\n  verdict: " << String(e.verdict) << "\n  summary: " << e.summary;
  for (const auto& line : e.evidence) out << "\n  evidence: " << line;
  return out;
}

}  // namespace trelm::leakcheck::testing
