// What the machine really shows, as the reconcile loop reads it: each fact a tristate,
// "unknown" when it could not be measured.
#pragma once

#include <string>
#include <vector>

#include "tristate/tristate.h"

namespace trelm::guardian::observe {

using tristate::Tristate;

struct ObservedState {
  Tristate CaptureOK = Tristate::Unknown;
  Tristate BarrierPresent = Tristate::Unknown;
  Tristate DNSManaged = Tristate::Unknown;
  Tristate CoreSocket = Tristate::Unknown;
  Tristate TunnelHealthy = Tristate::Unknown;
  Tristate DirectEgress = Tristate::Unknown;
  // Facts that do not apply to this machine, by item name; never listed as unobservable.
  std::vector<std::string> NotApplicable;
};

// The names of the facts that are "unknown" and apply, in the order "capture_ok",
// "barrier_present", "dns_managed", "core_socket", "tunnel_healthy", "direct_egress".
std::vector<std::string> UnobservableItems(const ObservedState& observed);

}  // namespace trelm::guardian::observe
