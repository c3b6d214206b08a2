/*
 * Lists which facts of a snapshot are still open and renders the whole snapshot as JSON. Both
 * paths name a fact by the same item string, so a name from the unknown list can be looked up as a
 * key in the JSON. Nothing is probed here; the functions only read the state passed in.
 */
#include "observe/observed_state.h"

#include <algorithm>
#include <utility>


namespace trelm::observe {

bool IsNotApplicable(const ObservedState& observed, std::string_view item) {
  return std::ranges::find(observed.NotApplicable, item) != observed.NotApplicable.end();
}

std::vector<std::string> UnobservableItems(const ObservedState& observed) {
  // NotApplicable entries must equal these constants letter for letter, otherwise the item is
  // still reported as unobservable.
  const std::pair<std::string_view, Tristate> facts[] = {
      {kItemCapture, observed.CaptureOK},       {kItemBarrier, observed.BarrierPresent},
      {kItemDNS, observed.DNSManaged},          {kItemCoreSocket, observed.CoreSocket},
      {kItemTunnel, observed.TunnelHealthy},    {kItemDirectEgress, observed.DirectEgressOK},
  };
  std::vector<std::string> items;
  for (const auto& [name, value] : facts) {
    // A fact that was observed is left out even when its value is bad; only Unknown counts here.
    if (value == Tristate::Unknown && !IsNotApplicable(observed, name)) items.emplace_back(name);
  }
  return items;
}

namespace {

base::json::Value Fact(Tristate value) { return std::string(tristate::String(value)); }

// The zero time keeps its fixed text.
base::json::Value ObservedAtText(base::TimePoint at) { return base::FormatRFC3339NanoLocal(at); }

}  // namespace

// The keys are spelled out below instead of using the kItem constants, so renaming an item means
// changing both.
base::json::Object ToJson(const ObservedState& observed) {
  namespace json = base::json;
  json::Array errors;
  for (const auto& error : observed.Errors) {
    errors.emplace_back(json::Object().Add("item", error.Item).Add("err", error.Err));
  }
  json::Object out;
  out.Add("observed_at", ObservedAtText(observed.ObservedAt))
      .AddOmitEmpty("capture_interface", observed.CaptureInterface)
      .Add("capture_ok", Fact(observed.CaptureOK))
      .Add("barrier_present", Fact(observed.BarrierPresent))
      .AddOmitEmpty("dns_servers", json::ArrayOf(observed.DNSServers))
      .Add("dns_managed", Fact(observed.DNSManaged))
      .Add("core_socket", Fact(observed.CoreSocket))
      .Add("tunnel_healthy", Fact(observed.TunnelHealthy))
      .Add("direct_egress", Fact(observed.DirectEgressOK))
      .AddOmitEmpty("errors", std::move(errors))
      .AddOmitEmpty("not_applicable", json::ArrayOf(observed.NotApplicable));
  return out;
}

}  // namespace trelm::observe
