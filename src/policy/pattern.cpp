/*
 * Turns the text of a rule into the form to write and the key to compare by. ParseRulePattern
 * tries RuleCIDR first and treats whatever is no address as a domain, which must pass a shape
 * check and then be recognised by the route matcher. CoverageKey takes the same two paths without
 * the checks, so it also works on text that is no valid pattern.
 */
#include "policy/pattern.h"

#include <algorithm>

#include "base/quote.h"
#include "base/strings.h"
#include "config/config.h"
#include "route/domain_set.h"

namespace trelm::policy {
namespace {

// Strips a single wildcard. "*.*.a.com" keeps "*.a.com", whose "*" then fails as a label.
std::string_view WithoutWildcard(std::string_view name) {
  if (name.starts_with("*.")) name.remove_prefix(2);
  return name;
}

// Accepts ASCII only and ignores the locale, so the bytes of a UTF-8 name are refused.
bool IsLowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Lower-case letters, digits and inner hyphens.
bool IsLabel(std::string_view label) {
  // The empty test must come first, since front() and back() need at least one character.
  if (label.empty() || !IsLowerAlnum(label.front()) || !IsLowerAlnum(label.back())) return false;
  return std::ranges::all_of(label, [](char c) { return IsLowerAlnum(c) || c == '-'; });
}

// Labels each followed by a dot, and a last label of at least two letters; optionally
// led by "*.". Scanned in one pass over the name.
bool IsDomainPattern(std::string_view name) {
  name = WithoutWildcard(name);
  const std::size_t last_dot = name.rfind('.');
  if (last_dot == std::string_view::npos) return false;
  const std::string_view top = name.substr(last_dot + 1);
  if (top.size() < 2 || !std::ranges::all_of(top, [](char c) { return c >= 'a' && c <= 'z'; })) return false;
  std::string_view rest = name.substr(0, last_dot);
  while (true) {
    const std::size_t dot = rest.find('.');
    // On the last label dot is npos, and substr then takes all that is left. For "a-b.example.co"
    // the loop checks "a-b", then "example", and returns.
    if (!IsLabel(rest.substr(0, dot))) return false;
    if (dot == std::string_view::npos) return true;
    rest.remove_prefix(dot + 1);
  }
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
  if (!IsDomainPattern(name)) {
    return base::Fail(base::Errorf("rule {} is neither a domain, a *.domain, nor an IP/CIDR", base::Quote(raw)));
  }
  std::string key(WithoutWildcard(name));
  // Asks the matcher itself, so a pattern it would ignore is refused here instead of being written
  // as a rule without effect.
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
