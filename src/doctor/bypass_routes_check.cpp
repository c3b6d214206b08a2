/*
 * Turns what was found out about trelm's bypass routes into one diagnosis line. The cases are
 * tested in order and the first match returns: no usable fact, stale routes, protection off, and
 * last the normal count.
 */
#include "base/strings.h"
#include "doctor/component_checks.h"

namespace trelm::doctor {
namespace {

Check Bypass(std::string_view status, const Phrase& detail, const Phrase& hint = {}) {
  return Line("bypass_routes", status, detail, hint);
}

}  // namespace

// A missing fact and a fact with an error both give kNotChecked, before Count or Stale is read,
// because their zero values would otherwise pass for a good result.
Check BypassRoutesCheck(const std::optional<BypassRoutesFact>& fact, bool desired_off) {
  if (!fact) return Bypass(kNotChecked, Say("this check did not look at trelm's bypass routes"));
  if (!fact->Err.empty()) return Bypass(kNotChecked, Say("could not check trelm's bypass routes: {0}", fact->Err));
  const std::string stale = base::JoinStrings(fact->Stale, ", ");
  // Must come before the general stale case, whose text about today's gateway and failing
  // connections does not fit while protection is off.
  if (!fact->Stale.empty() && desired_off) {
    return Bypass(kWarn,
                  Say("protection is off, but {0} bypass route(s) trelm installed are still in the routing table: {1}",
                      fact->Stale.size(), stale),
                  Say("turn protection on and off again to remove them, or restart the Mac"));
  }
  if (!fact->Stale.empty()) {
    return Bypass(kWarn,
                  Say("{0} of trelm's bypass routes point at a gateway this network no longer uses (today's is {1}): "
                      "{2}. Connections to those addresses (your server, Tailscale relays) may fail",
                      fact->Stale.size(), fact->Gateway, stale),
                  Say("trelm replaces them the next time it reinstalls its routes; turning protection off and on "
                      "does it now"));
  }
  if (desired_off) return Bypass(kOK, Say("protection is off and none of trelm's bypass routes are left behind"));
  // Stale is empty by now, so the whole count can be reported as using today's gateway.
  if (fact->Count > 0) {
    return Bypass(kOK, Say("trelm's {0} bypass route(s) go through today's gateway ({1})", fact->Count, fact->Gateway));
  }
  return Bypass(kOK, Say("trelm has no bypass routes in the routing table"));
}

}  // namespace trelm::doctor
