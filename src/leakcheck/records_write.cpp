// The records' JSON as the page server and the collector write them: field order,
// omissions, interface kinds as numbers and tristates as strings.
#include "base/json_writer.h"
#include "leakcheck/records.h"
#include "leakcheck/report.h"

namespace trelm::leakcheck {
namespace json = base::json;

namespace {

std::string Encoded(const json::Value& value) {
  // Only floats can fail to encode, and these records hold none.
  return json::Encode(value).value_or("");
}

// An empty list turns into null. What that means is up to the caller: AddOmitEmpty leaves the key
// out, while Add keeps it with a null value, as for srflx and host_candidates.
json::Value Strings(const std::vector<std::string>& items) { return json::NullIfEmpty(json::ArrayOf(items)); }

// With all three fields empty the result is an empty object. LocalFactsJSON adds it with Add, so
// the key is there even then, and ReadInterfaceRef has an object to open.
json::Object InterfaceRefJSON(const InterfaceRef& ref) {
  json::Object out;
  out.AddOmitEmpty("name", ref.Name).AddOmitEmpty("display", ref.Display).AddOmitEmpty("err", ref.Err);
  return out;
}

json::Object RouteJSON(const RouteEntry& r) {
  json::Object out;
  out.Add("destination", r.Destination).Add("interface", r.Interface);
  out.AddOmitEmpty("flags", r.Flags)
      .AddOmitEmpty("blocking", r.Blocking)
      .AddOmitEmpty("scoped", r.Scoped)
      .AddOmitEmpty("on_link", r.OnLink);
  return out;
}

json::Object ProbeJSON(const ReachProbe& p) {
  json::Object out;
  // MarshalJSON returns text that already carries its quotes, such as "refused" with the quote
  // marks included. It goes in as raw JSON because adding it as a string would quote it a second
  // time.
  out.Add("target_id", p.TargetID).Add("path", p.Path).Add("state", json::RawJson::Of(MarshalJSON(p.State)).value());
  out.AddOmitEmpty("detail", p.Detail);
  return out;
}

// Walks the std::map in key order, so equal maps give the same text. An empty map becomes a null
// value, which lets AddOmitEmpty drop the key; an entry whose own value is empty still keeps its
// key.
template <typename T, typename ToValue>
json::Value MapOf(const std::map<std::string, T>& items, ToValue to_value) {
  json::Object out = json::Map();
  for (const auto& [key, item] : items) out.Add(key, to_value(item));
  return out.empty() ? json::Value() : json::Value(std::move(out));
}

}  // namespace

std::string LocalFactsJSON(const LocalFacts& l) {
  json::Object out;
  // These three are present in every record, the tristate included when it is Unknown, and it is
  // written as a quoted string that ReadTristate takes back.
  out.Add("default_route_v4", InterfaceRefJSON(l.DefaultRouteV4))
      .Add("default_route_v6", InterfaceRefJSON(l.DefaultRouteV6))
      .Add("ipv6_default_present", json::RawJson::Of(tristate::MarshalJSON(l.IPv6DefaultPresent)).value());
  // Lists and maps pass through Strings, MapOf or NullIfEmpty so that empty ones are left out like
  // empty texts. Interface kinds are cast to their number, the form ReadKinds expects. The order
  // of the calls sets the order of the fields.
  out.AddOmitEmpty("probe_route_v4", l.ProbeRouteV4)
      .AddOmitEmpty("probe_route_v6", l.ProbeRouteV6)
      .AddOmitEmpty("dns_servers", Strings(l.DNSServers))
      .AddOmitEmpty("dns_server_egress", MapOf(l.DNSServerEgress, [](const std::string& s) { return json::Value(s); }))
      .AddOmitEmpty("dns_err", l.DNSErr)
      .AddOmitEmpty("system_timezone", l.SystemTimezone)
      .AddOmitEmpty("system_languages", Strings(l.SystemLanguages))
      .AddOmitEmpty("trelm_tun_interface", l.TRELMTunInterface)
      .AddOmitEmpty("trelm_protection", l.TRELMProtection)
      .AddOmitEmpty("trelm_udp_mode", l.TRELMUDPMode)
      .AddOmitEmpty("trelm_udp_transport", l.TRELMUDPTransport)
      .AddOmitEmpty("trelm_dns", l.TRELMDNS)
      .AddOmitEmpty("overlay_tenants", Strings(l.OverlayTenants))
      .AddOmitEmpty("interface_kinds",
                    MapOf(l.InterfaceKinds, [](InterfaceKind k) { return json::Value(static_cast<uint8_t>(k)); }))
      .AddOmitEmpty("interface_addrs", MapOf(l.InterfaceAddrs, Strings))
      .AddOmitEmpty("routes", json::NullIfEmpty(json::ArrayOf(l.Routes, RouteJSON)))
      .AddOmitEmpty("routes_err", l.RoutesErr)
      .AddOmitEmpty("reach_probes", json::NullIfEmpty(json::ArrayOf(l.ReachProbes, ProbeJSON)));
  return Encoded(out);
}

std::string BrowserReportJSON(const BrowserReport& b) {
  json::Object out;
  // Written even when empty, so a probe without a result still shows its key, beside the error
  // field where it has one.
  out.Add("user_agent", b.UserAgent)
      .Add("exit_v4", b.ExitV4)
      .Add("exit_v4_err", b.ExitV4Err)
      .Add("exit_v6", b.ExitV6)
      .Add("exit_v6_err", b.ExitV6Err)
      .Add("srflx", Strings(b.SRFLX))
      .Add("host_candidates", Strings(b.HostCandidates))
      .Add("exit_country", b.ExitCountry)
      .Add("trace_exit_v4", b.TraceExitV4)
      .Add("trace_err", b.TraceErr)
      .Add("timezone", b.Timezone)
      .Add("canvas_a", b.CanvasA)
      .Add("canvas_b", b.CanvasB);
  // Only these five are left out when empty.
  out.AddOmitEmpty("languages", Strings(b.Languages))
      .AddOmitEmpty("screen", b.Screen)
      .AddOmitEmpty("hardware_concurrency", b.HardwareConcurrency)
      .AddOmitEmpty("device_memory", b.DeviceMemory)
      .AddOmitEmpty("webgl_renderer", b.WebGLRenderer);
  // Kept apart from the other unconditional fields because its place in the field order is last,
  // after the optional ones.
  out.Add("stun_err", b.STUNErr);
  return Encoded(out);
}

}  // namespace trelm::leakcheck
