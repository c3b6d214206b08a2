// The two halves a leak check judges: what the machine itself reports (LocalFacts) and
// what the page measured inside the browser (BrowserReport), with the small records
// inside them and the AI services whose reach is probed.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "tristate/tristate.h"

namespace trelm::leakcheck {

enum class ReachState : uint8_t;

// An interface as a route lookup found it.
struct InterfaceRef {
  std::string Name;
  std::string Display;  // a human label made by DescribeInterface
  std::string Err;      // why the lookup failed

  bool Known() const { return !Name.empty() && Err.empty(); }
  bool operator==(const InterfaceRef&) const = default;
};

// The label used in every sentence and evidence line that names an interface.
std::string DescribeRef(const InterfaceRef& ref);

enum class InterfaceKind : uint8_t {
  InterfaceUnknown = 0,
  InterfaceTunnel = 1,    // point-to-point
  InterfacePhysical = 2,  // broadcast
  InterfaceLoopback = 3,
};

struct RouteEntry {
  std::string Destination;
  std::string Interface;
  std::string Flags;
  bool Blocking = false;  // a reject or blackhole route
  bool Scoped = false;    // bound to its interface
  bool OnLink = false;    // no gateway: the interface's attached network
  bool operator==(const RouteEntry&) const = default;
};

struct VPNService {
  std::string Name;
  bool Connected = false;
  bool operator==(const VPNService&) const = default;
};

// One probe of one AI target over one path ("current" or "bypass").
struct ReachProbe {
  std::string TargetID;
  std::string Path;
  ReachState State{};
  std::string Detail;
  bool operator==(const ReachProbe&) const = default;
};

struct LocalFacts {
  InterfaceRef DefaultRouteV4;
  InterfaceRef DefaultRouteV6;
  // What a route lookup of the probe addresses named: a cross-check of the table, which decides.
  std::string ProbeRouteV4;
  std::string ProbeRouteV6;
  tristate::Tristate IPv6DefaultPresent = tristate::Tristate::Unknown;
  std::vector<std::string> DNSServers;
  std::map<std::string, std::string> DNSServerEgress;
  std::string DNSErr;
  std::string SystemTimezone;
  std::vector<std::string> SystemLanguages;
  std::string TRELMTunInterface;
  std::string TRELMProtection;
  std::string TRELMUDPMode;
  std::string TRELMUDPTransport;
  // The loopback address trelm's own DNS listens on while it does; its queries go through trelm.
  std::string TRELMDNS;
  std::vector<std::string> OverlayTenants;
  std::map<std::string, InterfaceKind> InterfaceKinds;
  std::map<std::string, std::vector<std::string>> InterfaceAddrs;
  std::vector<RouteEntry> Routes;
  std::string RoutesErr;
  std::vector<ReachProbe> ReachProbes;
  bool operator==(const LocalFacts&) const = default;
};

struct BrowserReport {
  std::string UserAgent;
  std::string ExitV4;
  std::string ExitV4Err;
  std::string ExitV6;
  std::string ExitV6Err;
  std::vector<std::string> SRFLX;
  std::vector<std::string> HostCandidates;
  std::string ExitCountry;
  std::string TraceExitV4;
  std::string TraceErr;
  std::string Timezone;
  std::string CanvasA;
  std::string CanvasB;
  std::vector<std::string> Languages;
  std::string Screen;
  std::string HardwareConcurrency;
  std::string DeviceMemory;
  std::string WebGLRenderer;
  std::string STUNErr;

  // Nothing was measured (errors aside).
  bool Empty() const;
  // Nothing was measured and nothing failed: the browser half never arrived.
  bool Silent() const;
  bool operator==(const BrowserReport&) const = default;
};

struct ReachTarget {
  std::string ID;
  std::string Title;
  std::string URL;
  std::string ExpectedSignal;  // a note for people; no judgement reads it
  std::optional<bool> OnChinaDirectList;
};

// The four AI targets in report order, each with its own China-list flag (false).
std::vector<ReachTarget> ReachTargets();

// The outside endpoints a check contacts, shown so the user sees what was contacted.
struct EndpointDisclosure {
  std::string EchoV4;
  std::string EchoV6;
  std::string STUN;
  std::string Trace;

  std::vector<std::string> All() const;
  bool operator==(const EndpointDisclosure&) const = default;
};

// The endpoints of this build; the leak-check page uses the same four.
const EndpointDisclosure& Endpoints();

// JSON in the key order and omissions of the records; interface kinds as numbers,
// tristates as strings.
std::string LocalFactsJSON(const LocalFacts& facts);
std::string BrowserReportJSON(const BrowserReport& report);

// Unknown keys are ignored and missing keys leave the zero value; a value of the
// wrong type is an error naming the field.
base::Result<LocalFacts> ParseLocalFacts(std::string_view json_text);
base::Result<BrowserReport> ParseBrowserReport(std::string_view json_text);

}  // namespace trelm::leakcheck
