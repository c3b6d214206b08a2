/*
 * Builds the explain reply from its structs: the response writer calls the path writer once for
 * TCP and once for UDP, and the order of the Add calls is the order of the keys.
 */
#include "coreapi/explain_json.h"

#include "stats/rule_outcome.h"

namespace trelm::coreapi {

namespace json = base::json;

json::Object ToJson(const ExplainPath& path) {
  json::Object object;
  object.Add("effective", path.Effective);
  object.Add("decision", path.Decision);
  object.Add("source", path.Source);
  object.AddOmitEmpty("rule", path.Rule);
  object.AddOmitEmpty("blocked_by", path.BlockedBy);
  object.AddOmitEmpty("egress", path.Egress);
  // Tests presence, not content: an outcome that is set but holds only zeros is still written.
  if (path.Run) object.Add("run", stats::ToJson(*path.Run));
  if (path.History) object.Add("history", stats::ToJson(*path.History));
  return object;
}

json::Object ToJson(const ExplainResponse& response) {
  json::Object object;
  object.Add("target", response.Target);
  object.AddOmitEmpty("domain", response.Domain);
  object.AddOmitEmpty("ip", response.IP);
  object.Add("fake_ip_resolved", response.FakeIPResolved);
  object.Add("tcp", ToJson(response.TCP));
  object.Add("udp", ToJson(response.UDP));
  object.Add("tunnel_health", response.TunnelHealth);
  object.Add("udp_transport_health", response.UDPTransportHealth);
  object.Add("router_missing", response.RouterMissing);
  // A window of 0 is left out, whereas history_overflowed is written even when false.
  object.AddOmitEmpty("history_window_seconds", response.HistoryWindowSeconds);
  object.AddOmitEmpty("history_versions", json::ArrayOf(response.HistoryVersions));
  object.Add("history_overflowed", response.HistoryOverflowed);
  return object;
}

}  // namespace trelm::coreapi
