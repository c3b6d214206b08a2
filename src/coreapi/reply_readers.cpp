/*
 * Turns JSON reply texts into typed results. Each parser lets ParseFields fill a local tree and a
 * field view over it, reads the members into a fresh local value, and returns either that value or
 * the error of a failed read. FirstFailure condenses the statuses of a group of reads into one, so
 * a half-filled record is dropped with the function's locals and does not reach the caller. Nested
 * objects of the explain reply go through ReadPath, which in turn uses ReadOutcome for the
 * optional parts.
 */
#include "coreapi/reply_readers.h"

#include <map>

#include "base/json_reader.h"

namespace trelm::coreapi {
namespace json = base::json;

namespace {

// An absent key succeeds and leaves `out` as it was, so the caller sees an empty optional. A key
// that is present must hold a readable object, and `out` is assigned after every read has passed.
base::Status ReadOutcome(const json::Fields& path, std::string_view key,
                         std::optional<stats::RuleOutcome>& out) {
  if (!path.Has(key)) return base::Ok();
  auto f = path.Object(key, "RuleOutcome");
  if (!f) return base::Fail(f.error());
  stats::RuleOutcome o;
  // The counts are read into a plain map first and then copied into FailureKinds, which starts
  // empty here.
  std::map<std::string, std::int64_t> kinds;
  if (auto read = json::FirstFailure({f->Read("source", o.Source), f->Read("rule", o.Rule),
                                f->Read("attempts", o.Attempts), f->Read("failures", o.Failures),
                                f->Read("failure_kinds", kinds)});
      !read) {
    return read;
  }
  o.FailureKinds.insert(kinds.begin(), kinds.end());
  out = std::move(o);
  return base::Ok();
}

base::Status ReadPath(const json::Fields& reply, std::string_view key, ExplainPath& out) {
  auto f = reply.Object(key, "ExplainPath");
  if (!f) return base::Fail(f.error());
  // The braced list runs all eight reads, left to right, before FirstFailure looks at them. After
  // a failure `out` may therefore be partly filled, and the caller has to discard it.
  return json::FirstFailure({f->Read("effective", out.Effective), f->Read("decision", out.Decision),
                       f->Read("source", out.Source), f->Read("rule", out.Rule),
                       f->Read("blocked_by", out.BlockedBy), f->Read("egress", out.Egress),
                       ReadOutcome(*f, "run", out.Run), ReadOutcome(*f, "history", out.History)});
}

}  // namespace

base::Result<ExplainResponse> ParseExplain(std::string_view text) {
  nlohmann::json tree;
  auto f = json::ParseFields(text, "reply", tree);
  if (!f) return base::Fail(f.error());
  ExplainResponse r;
  if (auto read = json::FirstFailure(
          {f->Read("target", r.Target), f->Read("domain", r.Domain), f->Read("ip", r.IP),
           f->Read("fake_ip_resolved", r.FakeIPResolved), ReadPath(*f, "tcp", r.TCP),
           ReadPath(*f, "udp", r.UDP), f->Read("tunnel_health", r.TunnelHealth),
           f->Read("udp_transport_health", r.UDPTransportHealth),
           f->Read("router_missing", r.RouterMissing),
           f->Read("history_window_seconds", r.HistoryWindowSeconds),
           f->Read("history_versions", r.HistoryVersions),
           f->Read("history_overflowed", r.HistoryOverflowed)});
      !read) {
    return base::Fail(read.error());
  }
  return r;
}

base::Result<AppTrafficResponse> ParseAppTraffic(std::string_view text) {
  nlohmann::json tree;
  auto f = json::ParseFields(text, "reply", tree);
  if (!f) return base::Fail(f.error());
  AppTrafficResponse r;
  if (auto read = json::FirstFailure({f->Read("subscribed", r.Subscribed), f->Read("error", r.Error),
                                f->Read("window_seconds", r.WindowSeconds)});
      !read) {
    return base::Fail(read.error());
  }
  // The report is handed on as raw JSON. The contains test comes first because operator[] on a
  // mutable tree would insert a null member for a missing key.
  if (tree.contains("report")) r.Report = tree["report"];
  return r;
}

base::Result<std::vector<FanoutCount>> ParseFanout(std::string_view text) {
  nlohmann::json tree;
  auto f = json::ParseFields(text, "reply", tree);
  if (!f) return base::Fail(f.error());
  auto items = f->Objects("counts", "FanoutCount");
  if (!items) return base::Fail(items.error());
  std::vector<FanoutCount> counts;
  // One unreadable row fails the whole reply; the rows gathered before it are dropped.
  for (const auto& item : *items) {
    FanoutCount c;
    if (auto read = json::FirstFailure({item.Read("app_key", c.AppKey), item.Read("app_name", c.AppName),
                                  item.Read("is_background", c.IsBackground),
                                  item.Read("hour_unix", c.HourUnix),
                                  item.Read("distinct_count", c.DistinctCount)});
        !read) {
      return base::Fail(read.error());
    }
    counts.push_back(std::move(c));
  }
  return counts;
}

// A Result that tests true says that the reply was read, not that the flag is set; the flag is its
// value.
base::Result<bool> ParseSafeReconnect(std::string_view text) {
  nlohmann::json tree;
  auto f = json::ParseFields(text, "reply", tree);
  if (!f) return base::Fail(f.error());
  bool safe = false;
  if (auto read = f->Read("safe_reconnect", safe); !read) return base::Fail(read.error());
  return safe;
}

}  // namespace trelm::coreapi
