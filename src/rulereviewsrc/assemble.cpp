/*
 * Gathers what the rule review needs into one Input: the rules and global flag from the
 * configuration, the per-rule counts from the Core's status, and the China domain list from disk
 * or from an embedded copy. Assemble drives the other functions. A source that cannot be read does
 * not stop it; the reason is stored in the input instead, so the review can say why a class was
 * not checked.
 */
#include "rulereviewsrc/assemble.h"

#include <fmt/format.h>

#include "base/file.h"
#include "base/strings.h"
#include "provision/provision.h"

namespace trelm::rulereviewsrc {
namespace {

constexpr std::string_view kDefaultDataDir = "/var/lib/trelm";

void FillChina(rulereview::Input& input, const config::Config& config, std::string_view embedded_china) {
  const bool configured = !config.lists.china_domain.empty();
  const std::string path = configured ? config.lists.china_domain
                                      : provision::ChinaDomainPath(config.data_dir.empty() ? kDefaultDataDir
                                                                                           : config.data_dir);
  auto bytes = base::ReadFileLimited(path, kMaxChinaListBytes);
  // Only a failed read leads to the fallback below. A file that reads well but holds no patterns
  // still counts as the list.
  if (bytes) {
    input.China = route::NewDomainSet(chinaDomainPatterns(*bytes));
    input.ChinaSource = configured ? fmt::format("你在 lists.china_domain 指的列表({})", path)
                                   : fmt::format("Core 当前实际使用的 china 列表({})", path);
    return;
  }
  const std::string err = bytes.error().message();
  if (configured) {
    // The user asked for this list: never compare against another one in its place.
    input.ChinaSkipReason =
        fmt::format("你在 lists.china_domain 指了自己的列表({}),读不到({}),这一类没有比对", path, err);
  } else if (!embedded_china.empty()) {
    // The flag and the source text tell the reader that the comparison may not reflect the list
    // the Core uses.
    input.China = route::NewDomainSet(chinaDomainPatterns(embedded_china));
    input.ChinaFallback = true;
    input.ChinaSource = fmt::format(
        "内嵌快照(读不到 Core 实际使用的列表 {}:{},已回落,可能与 Core 此刻用的不一致)", path, err);
  } else {
    input.ChinaSkipReason =
        fmt::format("Core 实际使用的列表({})读不到({}),也没有内嵌快照可回落,这一类没有比对", path, err);
  }
}

}  // namespace

// Only a "#" at the start of a trimmed line marks a comment; one later in the line stays part of
// the pattern. The patterns are copies, so they outlive the bytes they came from.
std::vector<std::string> chinaDomainPatterns(std::string_view bytes) {
  std::vector<std::string> patterns;
  for (std::string_view line : base::Split(bytes, "\n")) {
    line = base::TrimSpace(line);
    if (line.empty() || line.starts_with('#')) continue;
    patterns.emplace_back(line);
  }
  return patterns;
}

// Each early return leaves History empty and gives its own reason.
CoreHistory CoreRuleHistory(const StatusFetcher& fetch_status) {
  auto report = fetch_status();
  if (!report) {
    return {.SkipReason = fmt::format("Core 没在跑或控制面读不到({}),没有累计历史", report.error().message())};
  }
  if (!report->RuleHistory) return {.SkipReason = "这一版 Core 没有发布累计历史"};
  const stats::RuleHistorySnapshot& snapshot = *report->RuleHistory;
  // A reason given by the Core wins over any rules the snapshot also carries.
  if (!snapshot.SkipReason.empty()) return {.SkipReason = snapshot.SkipReason};
  rulereview::RuleHistory history;
  for (const stats::RuleOutcome& outcome : snapshot.Rules) {
    // Entries with the same source and rule are added up, so attempts of 2 and 3 become 5.
    rulereview::RuleCounts& counts = history[{outcome.Source, outcome.Rule}];
    counts.Attempts += outcome.Attempts;
    counts.Failures += outcome.Failures;
  }
  return {.History = std::move(history),
          .Uptime = std::chrono::seconds(snapshot.UptimeSeconds),
          .Decisions = snapshot.Decisions,
          .Versions = static_cast<int>(snapshot.Versions.size()),
          .Overflowed = snapshot.Overflowed,
          .SkipReason = ""};
}

rulereview::Input Assemble(const config::Config& config, std::string_view embedded_china,
                           const StatusFetcher& fetch_status) {
  rulereview::Input input;
  input.GlobalProxy = config.global;
  // CoreRuleHistory calls the fetcher unconditionally, so an empty one must be caught here.
  if (!fetch_status) {
    input.HistorySkipReason = "这条路径没有读 Core 的累计历史";
  } else {
    CoreHistory history = CoreRuleHistory(fetch_status);
    input.History = std::move(history.History);
    input.HistoryUptime = history.Uptime;
    input.HistoryDecisions = history.Decisions;
    input.HistoryVersions = history.Versions;
    input.HistoryOverflowed = history.Overflowed;
    input.HistorySkipReason = std::move(history.SkipReason);
  }
  // The written order is kept because the review reports the first spelling among duplicates.
  for (const config::Rule& rule : config.rules) {
    input.Direct.insert(input.Direct.end(), rule.direct.begin(), rule.direct.end());
    input.Proxy.insert(input.Proxy.end(), rule.proxy.begin(), rule.proxy.end());
  }
  FillChina(input, config, embedded_china);
  return input;
}

}  // namespace trelm::rulereviewsrc
