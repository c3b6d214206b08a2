// Reading the records leniently (the page and the collector may be newer or older
// than this reader) but never with a value of the wrong type.
#include <nlohmann/json.hpp>

#include "base/json_reader.h"
#include "leakcheck/records.h"
#include "leakcheck/report.h"

namespace trelm::leakcheck {
namespace json = base::json;
using base::Status;
using json::FirstFailure;

namespace {

// The out value is assigned only after the read succeeded, so a failure leaves it as it was. The
// comparison is exact: "true" gives True and "false" gives False, while "True", "yes" or a text
// still empty after the read gives Unknown rather than an error.
Status ReadTristate(const json::Fields& f, std::string_view key, tristate::Tristate& out) {
  std::string text;
  if (auto read = f.Read(key, text); !read) return read;
  out = text == "true"    ? tristate::Tristate::True
        : text == "false" ? tristate::Tristate::False
                          : tristate::Tristate::Unknown;
  return base::Ok();
}

// Inverse of String(ReachState), found by comparing the text with each listed state's own text, so
// the spellings stay in one table. "refused" matches on the second pass; "undetermined" or a word
// this reader does not know matches none and falls through to ReachUndetermined. A new state has
// to be added to this list, or it is read back as undetermined.
ReachState ReachStateFromText(std::string_view text) {
  for (auto state : {ReachState::ReachReachable, ReachState::ReachRefused, ReachState::ReachUnreachable,
                     ReachState::ReachChallenged}) {
    if (String(state) == text) return state;
  }
  return ReachState::ReachUndetermined;
}

base::Result<InterfaceRef> ReadInterfaceRef(const json::Fields& f, std::string_view key) {
  // The nested object is fetched first: without it there is nothing to read the three fields from,
  // and its own error goes back to the caller.
  auto object = f.Object(key, "InterfaceRef");
  if (!object) return base::Fail(object.error());
  InterfaceRef ref;
  return json::Finished(FirstFailure({object->Read("name", ref.Name), object->Read("display", ref.Display),
                                      object->Read("err", ref.Err)}),
                        std::move(ref));
}

base::Result<RouteEntry> ReadRoute(const json::Fields& f) {
  RouteEntry r;
  return json::Finished(
      FirstFailure({f.Read("destination", r.Destination), f.Read("interface", r.Interface), f.Read("flags", r.Flags),
                    f.Read("blocking", r.Blocking), f.Read("scoped", r.Scoped), f.Read("on_link", r.OnLink)}),
      std::move(r));
}

base::Result<ReachProbe> ReadProbe(const json::Fields& f) {
  ReachProbe p;
  std::string state;
  // The state arrives as text and needs converting, so the reads form a statement of their own:
  // the text must be filled before ReachStateFromText looks at it, and p.State must be set before
  // p is moved out. The conversion also runs after a failed read, whose status is still handed to
  // Finished.
  auto read = FirstFailure(
      {f.Read("target_id", p.TargetID), f.Read("path", p.Path), f.Read("state", state), f.Read("detail", p.Detail)});
  p.State = ReachStateFromText(state);
  return json::Finished(read, std::move(p));
}

Status ReadKinds(const json::Fields& f, std::map<std::string, InterfaceKind>& out) {
  // Reading into plain uint8_t values first lets the JSON reader check the type; the enum is made
  // from them afterwards. The cast does not compare a number with the known kinds.
  std::map<std::string, uint8_t> kinds;
  if (auto read = f.Read("interface_kinds", kinds); !read) return read;
  // Cleared only once the read has succeeded, so a failure leaves the old map in place and a
  // success replaces it instead of merging into it.
  out.clear();
  for (const auto& [name, kind] : kinds) out[name] = static_cast<InterfaceKind>(kind);
  return base::Ok();
}

}  // namespace

base::Result<LocalFacts> ParseLocalFacts(std::string_view json_text) {
  // Declared before the fields that are made from it, so it is destroyed after them.
  nlohmann::json tree;
  auto f = json::ParseFields(json_text, "LocalFacts", tree);
  if (!f) return base::Fail(f.error());
  LocalFacts l;
  // These two return a Result with the record inside, not a Status, so they cannot join the list
  // below. They are checked one by one, and an error in the IPv4 reference is returned before the
  // IPv6 one is looked at.
  auto v4 = ReadInterfaceRef(*f, "default_route_v4");
  if (!v4) return base::Fail(v4.error());
  auto v6 = ReadInterfaceRef(*f, "default_route_v6");
  if (!v6) return base::Fail(v6.error());
  l.DefaultRouteV4 = std::move(*v4);
  l.DefaultRouteV6 = std::move(*v6);
  // A braced list is evaluated from left to right and in full before the call, so a failed read
  // does not stop the ones after it. The keys must stay equal to those LocalFactsJSON writes; the
  // compiler cannot notice a key renamed on one side only.
  return json::Finished(
      FirstFailure({ReadTristate(*f, "ipv6_default_present", l.IPv6DefaultPresent),
                    f->Read("probe_route_v4", l.ProbeRouteV4), f->Read("probe_route_v6", l.ProbeRouteV6),
                    f->Read("dns_servers", l.DNSServers), f->Read("dns_server_egress", l.DNSServerEgress),
                    f->Read("dns_err", l.DNSErr), f->Read("system_timezone", l.SystemTimezone),
                    f->Read("system_languages", l.SystemLanguages), f->Read("trelm_tun_interface", l.TRELMTunInterface),
                    f->Read("trelm_protection", l.TRELMProtection), f->Read("trelm_udp_mode", l.TRELMUDPMode),
                    f->Read("trelm_udp_transport", l.TRELMUDPTransport),
                    f->Read("trelm_dns", l.TRELMDNS), f->Read("overlay_tenants", l.OverlayTenants),
                    ReadKinds(*f, l.InterfaceKinds), f->Read("interface_addrs", l.InterfaceAddrs),
                    json::ReadRecords(*f, "routes", "RouteEntry", ReadRoute, l.Routes),
                    f->Read("routes_err", l.RoutesErr),
                    json::ReadRecords(*f, "reach_probes", "ReachProbe", ReadProbe, l.ReachProbes)}),
      std::move(l));
}

base::Result<BrowserReport> ParseBrowserReport(std::string_view json_text) {
  nlohmann::json tree;
  auto f = json::ParseFields(json_text, "BrowserReport", tree);
  if (!f) return base::Fail(f.error());
  BrowserReport b;
  // No field here needs a converter, so one list of reads covers the whole record. Its keys are
  // the ones BrowserReportJSON writes.
  return json::Finished(
      FirstFailure({f->Read("user_agent", b.UserAgent), f->Read("exit_v4", b.ExitV4),
                    f->Read("exit_v4_err", b.ExitV4Err), f->Read("exit_v6", b.ExitV6),
                    f->Read("exit_v6_err", b.ExitV6Err), f->Read("srflx", b.SRFLX),
                    f->Read("host_candidates", b.HostCandidates), f->Read("exit_country", b.ExitCountry),
                    f->Read("trace_exit_v4", b.TraceExitV4), f->Read("trace_err", b.TraceErr),
                    f->Read("timezone", b.Timezone), f->Read("canvas_a", b.CanvasA), f->Read("canvas_b", b.CanvasB),
                    f->Read("languages", b.Languages), f->Read("screen", b.Screen),
                    f->Read("hardware_concurrency", b.HardwareConcurrency), f->Read("device_memory", b.DeviceMemory),
                    f->Read("webgl_renderer", b.WebGLRenderer), f->Read("stun_err", b.STUNErr)}),
      std::move(b));
}

}  // namespace trelm::leakcheck
