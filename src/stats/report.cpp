/*
 * Writes the status report as a JSON object and reads it back from text. Writing adds one key
 * after another, so the order of the calls is the order in the document. Reading parses the text
 * into a tree, takes the lists of objects first and the plain fields after them, and stops at the
 * first error, so a caller gets a whole report or none. The key names are spelled out separately
 * for each direction, so a new field has to be added to both.
 */
#include "stats/report.h"

#include "base/json_reader.h"

namespace trelm::stats {

namespace json = base::json;

namespace {

// Keeps the order of the outcomes. An empty list gives an empty array, which the caller then drops
// together with its key.
json::Array Outcomes(const std::vector<RuleOutcome>& outcomes) {
  json::Array out;
  for (const RuleOutcome& outcome : outcomes) out.emplace_back(ToJson(outcome));
  return out;
}

std::string TimeText(base::TimePoint t) { return base::FormatRFC3339NanoLocal(t); }

}  // namespace

std::string UDPNoteFor(std::string_view udp_mode) {
  if (udp_mode == "proxy") return "non-DNS UDP relayed through trelm tunnel";
  if (udp_mode == "direct-realtime") return "non-DNS UDP direct; may expose real network path";
  // Every other mode ends up here, the empty string included.
  return "non-DNS UDP blocked; WebRTC/Google Meet may stutter";
}

json::Object ToJson(const RuleHistorySnapshot& history) {
  json::Object object;
  object.AddOmitEmpty("rules", Outcomes(history.Rules));
  object.Add("uptime_seconds", history.UptimeSeconds);
  object.Add("decisions", history.Decisions);
  object.AddOmitEmpty("versions", json::ArrayOf(history.Versions));
  // Add writes the key even when the value is false, while AddOmitEmpty below leaves out an empty
  // skip_reason.
  object.Add("overflowed", history.Overflowed);
  object.Add("updated_at", TimeText(history.UpdatedAt));
  object.AddOmitEmpty("skip_reason", history.SkipReason);
  return object;
}

json::Object ToJson(const Report& report) {
  json::Object object;
  // Comes first because the inherited counters open the document, at the top level and not in an
  // object of their own.
  AddSnapshotFields(object, report);
  // Presence decides, not content: a history full of zeros is still written.
  if (report.RuleHistory) object.Add("rule_history", ToJson(*report.RuleHistory));
  object.Add("server", report.Server);
  object.AddOmitEmpty("transport_digest", report.TransportDigest);
  object.Add("socks_addr", report.SocksAddr);
  object.Add("tunnel_healthy", report.TunnelHealthy);
  object.Add("latency_ms", report.LatencyMS);
  object.AddOmitEmpty("latency_recent_ms", json::ArrayOf(report.LatencyRecentMS));
  object.AddOmitEmpty("latency_recent_span_s", report.LatencyRecentSpanS);
  // A peak of zero drops this key, but peak_at is still written, as 0001-01-01T00:00:00Z for the
  // zero time.
  object.AddOmitEmpty("peak_bps", report.PeakBPS);
  object.Add("peak_at", TimeText(report.PeakAt));
  object.Add("restarts", report.Restarts);
  object.AddOmitEmpty("mode", report.Mode);
  object.Add("udp_mode", report.UDPMode);
  object.AddOmitEmpty("udp_note", report.UDPNote);
  object.AddOmitEmpty("mutation_state", report.MutationState);
  object.AddOmitEmpty("transport", report.Transport);
  object.AddOmitEmpty("transports", json::ArrayOf(report.Transports));
  object.AddOmitEmpty("udp_transport", report.UDPTransport);
  json::Array warnings;
  for (const Warning& warning : report.Warnings) warnings.emplace_back(ToJson(warning));
  object.AddOmitEmpty("warnings", std::move(warnings));
  object.AddOmitEmpty("config_path", report.ConfigPath);
  return object;
}

namespace {

// Fails as a whole when one item is bad, so the caller never gets a shortened list.
base::Result<std::vector<RuleOutcome>> ReadOutcomes(const json::Fields& fields,
                                                    std::string_view key) {
  auto items = fields.Objects(key, "RuleOutcome");
  if (!items) return base::Fail(items.error());
  std::vector<RuleOutcome> out;
  for (const json::Fields& item : *items) {
    RuleOutcome outcome;
    // FailureKinds uses std::less<> and so is a different type from this plain map; the counts are
    // read here and copied over below.
    std::map<std::string, std::int64_t> kinds;
    // The braced list runs all its reads, from left to right, before the loop looks at the first
    // result. The error returned is therefore that of the earliest failing key in the list.
    for (auto read : {item.Read("source", outcome.Source), item.Read("rule", outcome.Rule),
                      item.Read("attempts", outcome.Attempts),
                      item.Read("failures", outcome.Failures), item.Read("failure_kinds", kinds)}) {
      if (!read) return base::Fail(read.error());
    }
    outcome.FailureKinds.insert(kinds.begin(), kinds.end());
    out.push_back(std::move(outcome));
  }
  return out;
}

// Works like ReadOutcomes, with one more level: a warning can hold a list of apps, and an error in
// one app fails the whole report.
base::Result<std::vector<Warning>> ReadWarnings(const json::Fields& fields) {
  auto items = fields.Objects("warnings", "Warning");
  if (!items) return base::Fail(items.error());
  std::vector<Warning> out;
  for (const json::Fields& item : *items) {
    Warning w;
    for (auto read : {item.Read("name", w.Name), item.Read("severity", w.Severity),
                      item.Read("detail", w.Detail), item.Read("hint", w.Hint),
                      item.Read("apps", w.Apps), item.Read("count", w.Count),
                      item.Read("workers", w.Workers)}) {
      if (!read) return base::Fail(read.error());
    }
    // app_details holds objects, so it needs its own loop, unlike the plain values read above.
    auto apps = item.Objects("app_details", "BypassingApp");
    if (!apps) return base::Fail(apps.error());
    for (const json::Fields& app_fields : *apps) {
      BypassingApp app;
      // A missing uid leaves app.UID without a value, which differs from uid 0.
      for (auto read : {app_fields.Read("name", app.Name), app_fields.Read("bundle", app.Bundle),
                        app_fields.Read("connections", app.Connections),
                        app_fields.Read("outside_since", app.OutsideSince),
                        app_fields.Read("uid", app.UID)}) {
        if (!read) return base::Fail(read.error());
      }
      w.AppDetails.push_back(std::move(app));
    }
    out.push_back(std::move(w));
  }
  return out;
}

// Leaves RuleHistory unset when the key is missing, so an absent history reads back as absent and
// not as one full of zeros.
base::Status ReadHistory(const json::Fields& fields, Report& report) {
  if (!fields.Has("rule_history")) return base::Ok();
  auto history_fields = fields.Object("rule_history", "RuleHistorySnapshot");
  if (!history_fields) return base::Fail(history_fields.error());
  // Filled on the side and moved into the report only after every read has succeeded, so an error
  // leaves the report's history as it was.
  RuleHistorySnapshot history;
  auto rules = ReadOutcomes(*history_fields, "rules");
  if (!rules) return base::Fail(rules.error());
  history.Rules = std::move(*rules);
  for (auto read : {history_fields->Read("uptime_seconds", history.UptimeSeconds),
                    history_fields->Read("decisions", history.Decisions),
                    history_fields->Read("versions", history.Versions),
                    history_fields->Read("overflowed", history.Overflowed),
                    history_fields->ReadTime("updated_at", history.UpdatedAt),
                    history_fields->Read("skip_reason", history.SkipReason)}) {
    if (!read) return read;
  }
  report.RuleHistory = std::move(history);
  return base::Ok();
}

}  // namespace

// An error from any stage, be it the parser, the top-level object or a single field, is passed on
// to the caller, and the partly filled report is dropped.
base::Result<Report> ParseReport(std::string_view json_text) {
  auto tree = json::Parse(json_text);
  if (!tree) return base::Fail(tree.error());
  auto fields = json::Fields::Of(*tree, "Report");
  if (!fields) return base::Fail(fields.error());
  Report r;
  auto rules = ReadOutcomes(*fields, "rules");
  if (!rules) return base::Fail(rules.error());
  r.Rules = std::move(*rules);
  auto warnings = ReadWarnings(*fields);
  if (!warnings) return base::Fail(warnings.error());
  r.Warnings = std::move(*warnings);
  const json::Fields& f = *fields;
  // ReadHistory returns a status like the plain reads and can stand among them. It runs in its
  // place in the list even if an earlier read has failed, since the results are checked only
  // afterwards.
  for (auto read :
       {f.Read("active", r.Active), f.Read("proxy", r.Proxy), f.Read("direct", r.Direct),
        f.Read("blocked", r.Blocked), f.Read("udp_blocked", r.UDPBlocked),
        f.Read("direct_failed", r.DirectFailed), f.Read("proxy_failed", r.ProxyFailed),
        f.Read("bytes_up", r.BytesUp), f.Read("bytes_down", r.BytesDown), ReadHistory(f, r),
        f.Read("server", r.Server), f.Read("transport_digest", r.TransportDigest),
        f.Read("socks_addr", r.SocksAddr), f.Read("tunnel_healthy", r.TunnelHealthy),
        f.Read("latency_ms", r.LatencyMS), f.Read("latency_recent_ms", r.LatencyRecentMS),
        f.Read("latency_recent_span_s", r.LatencyRecentSpanS), f.Read("peak_bps", r.PeakBPS),
        f.ReadTime("peak_at", r.PeakAt), f.Read("restarts", r.Restarts),
        f.Read("mode", r.Mode), f.Read("udp_mode", r.UDPMode), f.Read("udp_note", r.UDPNote),
        f.Read("mutation_state", r.MutationState), f.Read("transport", r.Transport),
        f.Read("transports", r.Transports), f.Read("udp_transport", r.UDPTransport),
        f.Read("config_path", r.ConfigPath)}) {
    if (!read) return base::Fail(read.error());
  }
  return r;
}

}  // namespace trelm::stats
