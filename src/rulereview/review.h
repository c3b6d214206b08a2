// The rule review: reads the user's own direct and proxy domain rules and says, for each
// rule that deserves a remark, why. A pure function of its input: it reads no file and
// talks to no process, so any thread may call it.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json_value.h"
#include "route/domain_set.h"

namespace trelm::rulereview {

enum class Class : uint8_t {
  RiskyDirect = 0,               // under a platform where anyone can register a subdomain
  ShadowedByUserRule = 1,        // a broader rule of the same list already covers it
  OverriddenByOppositeKind = 2,  // a direct rule a proxy rule covers; never takes effect
  ShadowedByBuiltinList = 3,     // the built-in China domain list already matches it
  Dead = 4,                      // never matched a connection in the cumulative history
};

// "risky_direct", "shadowed_by_user_rule", "overridden_by_opposite_kind",
// "shadowed_by_builtin_list", "dead"; any other value "risky_direct".
std::string_view String(Class value);
// The reverse for a name: an unknown name, "risky_direct" included, is class 0.
Class ClassNamed(std::string_view name);

inline constexpr std::string_view kRiskyDirectSummary =
    "a public cloud storage / CDN / open-subdomain platform — anyone can register a subdomain under it; keeping "
    "it on the direct allowlist means an attacker can use one subdomain to expose your real IP "
    "(de-anonymization). Prefer allowlisting only top-level domains the brand itself controls.";

// The rule set that decided (such as "user_direct") and the rule as the Core counted it.
struct RuleKey {
  std::string Source;
  std::string Rule;
  auto operator<=>(const RuleKey&) const = default;
};

struct RuleCounts {
  std::int64_t Attempts = 0;
  std::int64_t Failures = 0;
  bool operator==(const RuleCounts&) const = default;
};

using RuleHistory = std::map<RuleKey, RuleCounts>;

struct Input {
  std::vector<std::string> Direct;  // the user's direct rules as written
  std::vector<std::string> Proxy;   // the user's proxy rules as written
  bool GlobalProxy = false;         // global mode: the built-in China list does not apply
  std::optional<route::DomainSet> China;  // none: not available
  std::string ChinaSkipReason;            // why China is none; empty for the built-in reason
  std::string ChinaSource;                // where the China list came from, for display
  std::optional<RuleHistory> History;     // the Core's counts across restarts; none: no history
  std::chrono::seconds HistoryUptime{0};
  std::int64_t HistoryDecisions = 0;
  int HistoryVersions = 0;
  bool HistoryOverflowed = false;  // some rules went uncounted at some point
  std::string HistorySkipReason;   // why History is none; empty for the built-in reason
  bool ChinaFallback = false;      // China is the carried snapshot, not the Core's own list
};

struct Finding {
  std::string Kind;  // "direct" or "proxy": the list the rule lives in
  std::string Rule;  // as written
  rulereview::Class Class = rulereview::Class::RiskyDirect;
  std::string Summary;
  std::string CoveredBy;  // the covering rule as written in its list; may be empty

  bool operator==(const Finding&) const = default;
};

struct Report {
  std::vector<Finding> Findings;
  int RiskyCount = 0;  // findings of class RiskyDirect (or of an unknown class value)
  int ShadowedByUserCount = 0;
  int OverriddenCount = 0;
  int ShadowedByBuiltinCount = 0;
  bool BuiltinListChecked = false;
  std::string BuiltinSkipReason;
  std::string BuiltinListSource;
  int DeadCount = 0;
  bool DeadChecked = false;
  std::string DeadSkipReason;
  int DeadVersionsSpanned = 0;
  bool BuiltinListFallback = false;

  bool operator==(const Report&) const = default;
};

// Reviews the domain rules. Blank entries, IP addresses and CIDR blocks are not domain
// rules and are skipped; entries equal after normalising (trimmed, lower-cased, one
// leading "*." and one trailing dot dropped) count once, as the first one written.
// Findings, in order: risky direct rules, direct and then proxy rules covered by a broader
// rule of their own list, direct rules a proxy rule covers, rules the China list decides
// (unless in global mode or without a list), and rules the history never saw match (only
// over at least 14 days and 20,000 decisions). Never fails.
Report Review(const Input& input);

// "%d days" at 24 hours or more, else "%d hours", both cut toward zero.
std::string roundDays(std::chrono::seconds duration);

// The report as the Guardian's rules listing carries it, keys in the order of the record.
base::json::Object ToJson(const Report& report);
// The reverse; a class that is not a JSON string is refused.
base::Result<Report> ParseReport(std::string_view json_text);

}  // namespace trelm::rulereview
