// The routing-rule patterns users type: a domain (covering the name and all its
// subdomains), a "*." domain (the same coverage), an IP address or a CIDR block. What
// such a pattern may look like, the form written into the configuration, and the
// coverage key that says when two patterns are the same rule.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/ip_addr.h"

namespace trelm::policy {

struct RulePattern {
  // The form written into the configuration: a normalised name (keeping a leading
  // "*."), an address's canonical text, or a block's canonical text with its address
  // bits as typed.
  std::string Text;
  // Two patterns are the same rule when their keys are equal: the name without "*.",
  // or the masked prefix (an address as /32 or /128).
  std::string Key;
  // An address or block rather than a domain.
  bool CIDR = false;

  bool operator==(const RulePattern&) const = default;
};

// The prefix of an address rule: a text without "/" that is an IP address (a zone is
// dropped) gives its full-length prefix, a text with "/" must be address/length and
// stays unmasked (10.1.2.3/8 stays so). Surrounding white space is ignored; anything
// else is no address rule.
std::optional<base::IPPrefix> RuleCIDR(std::string_view text);

// Parses one raw pattern. Domain failures: "rule pattern is empty", the whitespace or
// quotes message, the neither-domain-nor-IP message, and the never-matches message.
base::Result<RulePattern> ParseRulePattern(std::string_view raw);

// The pattern's Text, or the parse error.
base::Result<std::string> ValidateRulePattern(std::string_view raw);

// The coverage key of any text: the masked prefix of an address rule, otherwise the
// normalised name without a leading "*." (also for text that is no valid pattern).
std::string CoverageKey(std::string_view raw);

}  // namespace trelm::policy
