/*
 * Picks out the facts that could not be measured, by walking a fixed name-and-value table whose
 * order is the order of the result.
 */
#include "guardian/observe/observed_state.h"

#include <algorithm>
#include <utility>

namespace trelm::guardian::observe {

std::vector<std::string> UnobservableItems(const ObservedState& observed) {
  const std::pair<const char*, Tristate> facts[] = {
      {"capture_ok", observed.CaptureOK},       {"barrier_present", observed.BarrierPresent},
      {"dns_managed", observed.DNSManaged},     {"core_socket", observed.CoreSocket},
      {"tunnel_healthy", observed.TunnelHealthy}, {"direct_egress", observed.DirectEgress},
  };
  std::vector<std::string> items;
  for (const auto& [name, value] : facts) {
    if (value != Tristate::Unknown) continue;
    // The name is compared as text with each listed string, so an entry spelt differently excludes
    // nothing.
    if (std::ranges::find(observed.NotApplicable, name) != observed.NotApplicable.end()) continue;
    items.emplace_back(name);
  }
  return items;
}

}  // namespace trelm::guardian::observe
