#include "supervisor/rules/explain.h"

#include <algorithm>
#include <utility>

#include "base/ip_addr.h"
#include "base/json_reader.h"
#include "base/strings.h"
#include "supervisor/rules/outcome_reader.h"

namespace trelm::supervisor {

namespace json = base::json;

namespace {

constexpr std::uint16_t kDefaultExplainPort = 443;

std::optional<std::uint16_t> PortOf(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  const int value = std::stoi(std::string(text));
  if (value < 1 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

SplitTarget SplitBracketed(std::string_view text) {
  const std::size_t close = text.find(']');
  if (close == std::string_view::npos) return {};
  SplitTarget out{.host = std::string(text.substr(1, close - 1)),
                  .port = kDefaultExplainPort,
                  .found = true};
  const std::string_view rest = text.substr(close + 1);
  if (rest.starts_with(':')) {
    if (auto port = PortOf(rest.substr(1))) out.port = *port;
  }
  return out;
}

std::optional<stats::RuleOutcome> FindOutcome(const std::vector<stats::RuleOutcome>& outcomes,
                                              const std::string& source,
                                              const std::string& rule) {
  const auto found = std::find_if(outcomes.begin(), outcomes.end(), [&](const auto& outcome) {
    return outcome.Source == source && outcome.Rule == rule;
  });
  if (found == outcomes.end()) return std::nullopt;
  return *found;
}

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

SplitTarget splitHostPort(std::string_view text) {
  if (text.starts_with('[')) return SplitBracketed(text);
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  if (text.find(':') != colon) return {};
  const auto port = PortOf(text.substr(colon + 1));
  if (!port) return {};
  return {.host = std::string(text.substr(0, colon)), .port = *port, .found = true};
}

base::Result<route::Meta> ExplainTarget(std::string_view target) {
  const std::string_view text = base::TrimUnicodeSpace(target);
  if (text.empty()) return base::Fail(errEmptyExplainTarget);
  SplitTarget split = splitHostPort(text);
  if (!split.found) split = {.host = std::string(text), .port = kDefaultExplainPort, .found = true};
  route::Meta meta{.Port = split.port};
  if (auto addr = base::ParseAddr(split.host)) {
    meta.IP = *addr;
    return meta;
  }
  std::string_view domain = split.host;
  if (domain.ends_with('.')) domain.remove_suffix(1);
  meta.Domain = base::ToLower(domain);
  return meta;
}

ExplainPath explainPathOf(const dialer::Outcome& outcome, const stats::Report& report) {
  ExplainPath path{
      .Effective = std::string(dialer::String(outcome.Effective)),
      .Decision = std::string(route::String(outcome.Decision)),
      .Source = outcome.Source,
      .Rule = outcome.Reason.Rule,
      .BlockedBy = outcome.BlockedBy,
      .Egress = outcome.Egress,
      .Run = FindOutcome(report.Rules, outcome.Source, outcome.Reason.Rule),
      .History = std::nullopt,
  };
  if (report.RuleHistory) {
    path.History = FindOutcome(report.RuleHistory->Rules, outcome.Source, outcome.Reason.Rule);
  }
  return path;
}

ExplainResponse buildExplainResponse(std::string_view target, const dialer::Outcome& tcp,
                                     const dialer::Outcome& udp, const stats::Report& report) {
  ExplainResponse response{
      .Target = std::string(target),
      .Domain = tcp.Domain,
      .IP = tcp.IP.IsValid() ? tcp.IP.String() : std::string(),
      .FakeIPResolved = tcp.FakeIPResolved,
      .TCP = explainPathOf(tcp, report),
      .UDP = explainPathOf(udp, report),
      .TunnelHealth = std::string(dialer::String(tcp.TunnelHealth)),
      .UDPTransportHealth = std::string(dialer::String(udp.UDPTransportHealth)),
      .RouterMissing = tcp.RouterMissing,
  };
  if (report.RuleHistory) {
    response.HistoryWindowSeconds = report.RuleHistory->UptimeSeconds;
    response.HistoryVersions = report.RuleHistory->Versions;
    response.HistoryOverflowed = report.RuleHistory->Overflowed;
  }
  return response;
}

base::Result<ExplainResponse> explainDestination(std::string_view target,
                                                 const ExplainFunc& explain,
                                                 const ReportFunc& report) {
  auto meta = ExplainTarget(target);
  if (!meta) return base::Fail(meta.error());
  const stats::Report current = report ? report() : stats::Report{};
  const dialer::Outcome tcp = explain(*meta);
  route::Meta as_udp = *meta;
  as_udp.UDP = true;
  const dialer::Outcome udp = explain(as_udp);
  return buildExplainResponse(target, tcp, udp, current);
}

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
  auto tcp = ReadPath(*fields, "tcp");
  if (!tcp) return base::Fail(tcp.error());
  auto udp = ReadPath(*fields, "udp");
  if (!udp) return base::Fail(udp.error());
  response.TCP = std::move(*tcp);
  response.UDP = std::move(*udp);
  const json::Fields& f = *fields;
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
