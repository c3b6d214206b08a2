// A snapshot of the machine's protection as it really is: every fact a tristate, unknown when it
// could not be observed, with the reason of each unknown kept beside it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json_value.h"
#include "base/time_text.h"
#include "tristate/tristate.h"

namespace trelm::observe {

using tristate::Tristate;

inline constexpr std::string_view kItemCapture = "capture_ok";
inline constexpr std::string_view kItemBarrier = "barrier_present";
inline constexpr std::string_view kItemDNS = "dns_managed";
inline constexpr std::string_view kItemCoreSocket = "core_socket";
inline constexpr std::string_view kItemTunnel = "tunnel_healthy";
inline constexpr std::string_view kItemDirectEgress = "direct_egress";

struct ObserveError {
  std::string Item;
  std::string Err;
  bool operator==(const ObserveError&) const = default;
};

struct ObservedState {
  // The zero time when no clock was given.
  base::TimePoint ObservedAt = base::ZeroTime();
  // The TUN name when captured, else the first other interface a capture probe met.
  std::string CaptureInterface;
  Tristate CaptureOK = Tristate::Unknown;
  Tristate BarrierPresent = Tristate::Unknown;
  std::vector<std::string> DNSServers;
  Tristate DNSManaged = Tristate::Unknown;
  Tristate CoreSocket = Tristate::Unknown;
  Tristate TunnelHealthy = Tristate::Unknown;
  Tristate DirectEgressOK = Tristate::Unknown;
  // Why items could not be observed, in the order the steps ran.
  std::vector<ObserveError> Errors;
  // Items this platform cannot have; they are not observed.
  std::vector<std::string> NotApplicable;
};

// Whether `item` is listed as not applicable (exact match).
bool IsNotApplicable(const ObservedState& observed, std::string_view item);

// The facts that stayed unknown and apply, in the order "capture_ok", "barrier_present",
// "dns_managed", "core_socket", "tunnel_healthy", "direct_egress".
std::vector<std::string> UnobservableItems(const ObservedState& observed);

// The keys in field order; "capture_interface", "dns_servers", "errors" and "not_applicable"
// left out when empty.
base::json::Object ToJson(const ObservedState& observed);

}  // namespace trelm::observe
