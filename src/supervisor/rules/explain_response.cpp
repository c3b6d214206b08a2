/*
 * Writes the explain reply as JSON and reads such JSON back into the same structs. Writing adds
 * the keys in a fixed order and leaves some out when empty; reading takes the two path objects
 * first, then the plain fields, and gives up with the first error. Both directions spell the key
 * names out separately, so a renamed key has to change in both.
 */
#include "supervisor/rules/explain_response.h"

#include <utility>

#include "base/json_reader.h"
#include "supervisor/rules/outcome_reader.h"

namespace trelm::supervisor {

namespace json = base::json;

namespace {

// A key that is not there is a success and leaves `out` untouched, so a path without counts stays
// apart from one with zero counts. A key that is there must hold a readable outcome, or the whole
// path fails.
base::Status ReadOptionalOutcome(const json::Fields& fields, std::string_view key,
                                 std::optional<stats::RuleOutcome>& out) {
  if (!fields.Has(key)) return base::Ok();
  auto object = fields.Object(key, "RuleOutcome");
  if (!object) return base::Fail(object.error());
  auto outcome = detail::readRuleOutcome(*object);
  if (!outcome) return base::Fail(outcome.error());
  out = std::move(*outcome);
  return base::Ok();
}

base::Result<ExplainPath> ReadPath(const json::Fields& parent, std::string_view key) {
  auto fields = parent.Object(key, "ExplainPath");
  if (!fields) return base::Fail(fields.error());
  ExplainPath path;
  // Every read in the braced list runs, from left to right, before the loop looks at the first
  // result. The error returned is therefore that of the earliest failing key in this order, and
  // the partly filled path is dropped.
  for (auto read : {fields->Read("effective", path.Effective),
                    fields->Read("decision", path.Decision), fields->Read("source", path.Source),
                    fields->Read("rule", path.Rule), fields->Read("blocked_by", path.BlockedBy),
                    fields->Read("egress", path.Egress),
                    ReadOptionalOutcome(*fields, "run", path.Run),
                    ReadOptionalOutcome(*fields, "history", path.History)}) {
    if (!read) return base::Fail(read.error());
  }
  return path;
}

}  // namespace

// "source" is written even when empty, as it is for a path that no rule decided.
json::Object ToJson(const ExplainPath& path) {
  json::Object object;
  object.Add("effective", path.Effective);
  object.Add("decision", path.Decision);
  object.Add("source", path.Source);
  object.AddOmitEmpty("rule", path.Rule);
  object.AddOmitEmpty("blocked_by", path.BlockedBy);
  object.AddOmitEmpty("egress", path.Egress);
  if (path.Run) object.Add("run", stats::ToJson(*path.Run));
  if (path.History) object.Add("history", stats::ToJson(*path.History));
  return object;
}

// The three flags are written even when false, so "history_overflowed" is there without a rule
// history, while a window of 0 seconds and an empty version list are left out.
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
  object.AddOmitEmpty("history_window_seconds", response.HistoryWindowSeconds);
  object.AddOmitEmpty("history_versions", json::ArrayOf(response.HistoryVersions));
  object.Add("history_overflowed", response.HistoryOverflowed);
  return object;
}

base::Result<ExplainResponse> ParseExplainResponse(std::string_view json_text) {
  auto tree = json::Parse(json_text);
  if (!tree) return base::Fail(tree.error());
  auto fields = json::Fields::Of(*tree, "ExplainResponse");
  if (!fields) return base::Fail(fields.error());
  ExplainResponse response;
  // Both paths have to read well before either is moved into the response, and a fault in them is
  // reported ahead of one in "target".
  auto tcp = ReadPath(*fields, "tcp");
  if (!tcp) return base::Fail(tcp.error());
  auto udp = ReadPath(*fields, "udp");
  if (!udp) return base::Fail(udp.error());
  response.TCP = std::move(*tcp);
  response.UDP = std::move(*udp);
  const json::Fields& f = *fields;
  // A new field of ExplainResponse needs a read here as well as a line in ToJson; otherwise a
  // reply read back no longer equals the one written.
  for (auto read : {f.Read("target", response.Target), f.Read("domain", response.Domain),
                    f.Read("ip", response.IP), f.Read("fake_ip_resolved", response.FakeIPResolved),
                    f.Read("tunnel_health", response.TunnelHealth),
                    f.Read("udp_transport_health", response.UDPTransportHealth),
                    f.Read("router_missing", response.RouterMissing),
                    f.Read("history_window_seconds", response.HistoryWindowSeconds),
                    f.Read("history_versions", response.HistoryVersions),
                    f.Read("history_overflowed", response.HistoryOverflowed)}) {
    if (!read) return base::Fail(read.error());
  }
  return response;
}

}  // namespace trelm::supervisor
