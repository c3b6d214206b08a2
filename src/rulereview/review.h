// The rule review: reads the user's own direct and proxy domain rules and says, for each
// rule that deserves a remark, why. A pure function of its input: it reads no file and
// talks to no process, so any thread may call it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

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

inline constexpr std::string_view kRiskyDirectSummary =
    "a public cloud storage / CDN / open-subdomain platform — anyone can register a subdomain under it; keeping "
    "it on the direct allowlist means an attacker can use one subdomain to expose your real IP "
    "(de-anonymization). Prefer allowlisting only top-level domains the brand itself controls.";

struct Input {
  std::vector<std::string> Direct;  // the user's direct rules as written
  std::vector<std::string> Proxy;   // the user's proxy rules as written
  bool GlobalProxy = false;         // global mode: the built-in China list does not apply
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
};

// The review as the Guardian's rules listing writes it ("findings" with "kind", "rule",
// "class", "summary", "covered_by"; "risky_count"); an unknown class is refused.
base::Result<Report> ParseReport(std::string_view json_text);

// Reviews the domain rules. Blank entries, IP addresses and CIDR blocks are not domain
// rules and are skipped; entries equal after normalising (trimmed, lower-cased, one
// leading "*." and one trailing dot dropped) count once, as the first one written. The
// findings: one RiskyDirect per direct rule under a public hosting platform, in list
// order. Never fails.
Report Review(const Input& input);

}  // namespace trelm::rulereview
