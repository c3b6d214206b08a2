#include "policy/pattern.h"

#include <re2/re2.h>

#include "base/quote.h"
#include "base/strings.h"
#include "config/config.h"
#include "route/domain_set.h"

namespace trelm::policy {
namespace {

// Labels of lower-case letters, digits and inner hyphens, each followed by a dot, and a
// last label of at least two letters; optionally led by "*.".
const RE2& DomainPattern() {
  static const RE2 pattern(R"(^(\*\.)?([a-z0-9]([a-z0-9-]*[a-z0-9])?\.)+[a-z]{2,}$)");
  return pattern;
}

std::string_view WithoutWildcard(std::string_view name) {
  if (name.starts_with("*.")) name.remove_prefix(2);
  return name;
}

bool HasBlankOrQuote(std::string_view name) {
  return name.find_first_of(" \t\n\r'\"") != std::string_view::npos;
}

RulePattern AddressPattern(std::string_view raw, const base::IPPrefix& prefix) {
  bool bare_address = base::TrimSpace(raw).find('/') == std::string_view::npos;
  return RulePattern{
      .Text = bare_address ? prefix.Addr().String() : prefix.String(),
      .Key = prefix.Masked().String(),
      .CIDR = true,
  };
}

}  // namespace

std::optional<base::IPPrefix> RuleCIDR(std::string_view text) {
  std::string_view trimmed = base::TrimSpace(text);
  if (trimmed.find('/') == std::string_view::npos) {
    auto addr = base::ParseAddr(trimmed);
    if (!addr) return std::nullopt;
    return base::IPPrefix(addr->WithZone(""), addr->BitLen());
  }
  auto prefix = base::ParsePrefix(trimmed);
  if (!prefix) return std::nullopt;
  return *prefix;
}

base::Result<RulePattern> ParseRulePattern(std::string_view raw) {
  if (auto prefix = RuleCIDR(raw)) return AddressPattern(raw, *prefix);
  std::string name = config::NormalizeHostName(raw);
  if (name.empty()) return base::Fail(base::Error("rule pattern is empty"));
  if (HasBlankOrQuote(name)) {
    return base::Fail(base::Errorf("rule {} contains whitespace or quotes — a domain has neither", base::Quote(raw)));
  }
  if (!RE2::FullMatch(name, DomainPattern())) {
    return base::Fail(base::Errorf("rule {} is neither a domain, a *.domain, nor an IP/CIDR", base::Quote(raw)));
  }
  std::string key(WithoutWildcard(name));
  if (!route::NewDomainSet({name}).Match(key)) {
    return base::Fail(
        base::Errorf("rule {} would never match anything — trelm's matcher does not recognize it", base::Quote(raw)));
  }
  return RulePattern{.Text = name, .Key = key, .CIDR = false};
}

base::Result<std::string> ValidateRulePattern(std::string_view raw) {
  auto pattern = ParseRulePattern(raw);
  if (!pattern) return base::Fail(pattern.error());
  return pattern->Text;
}

std::string CoverageKey(std::string_view raw) {
  if (auto prefix = RuleCIDR(raw)) return prefix->Masked().String();
  return std::string(WithoutWildcard(config::NormalizeHostName(raw)));
}

}  // namespace trelm::policy
