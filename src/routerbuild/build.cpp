/*
 * Turns the configured rule lists into the sets a router asks. The egress blocks come first,
 * because their error is the one that stops the build. User and shared rules then go through Split
 * separately, which merges the entries of all rules of a list into four lists in their written
 * order, and Domains and Blocks wrap each list in a shared constant set.
 */
#include "routerbuild/build.h"

#include <memory>
#include <utility>

#include "base/strings.h"
#include "policy/pattern.h"

namespace trelm::routerbuild {
namespace {

struct SplitRules {
  std::vector<std::string> direct;
  std::vector<std::string> proxy;
  std::vector<std::string> direct_ip;
  std::vector<std::string> proxy_ip;
};

// An address entry goes to the address list as its prefix text; any other entry to
// the domain list as written.
void SplitEntries(const std::vector<std::string>& entries, std::vector<std::string>& domains,
                  std::vector<std::string>& addresses) {
  for (const std::string& entry : entries) {
    if (auto prefix = policy::RuleCIDR(entry)) {
      addresses.push_back(prefix->String());
    } else {
      domains.push_back(entry);
    }
  }
}

SplitRules Split(const std::vector<config::Rule>& rules) {
  SplitRules split;
  for (const config::Rule& rule : rules) {
    SplitEntries(rule.direct, split.direct, split.direct_ip);
    SplitEntries(rule.proxy, split.proxy, split.proxy_ip);
  }
  return split;
}

std::vector<std::pair<std::string, std::string>> EgressPairs(const std::vector<config::Rule>& rules) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const config::Rule& rule : rules) {
    const std::string_view via = base::TrimSpace(rule.via);
    // A `via` of spaces alone counts as none, and the rule's blocks are then ignored.
    if (via.empty()) continue;
    for (const std::string& cidr : rule.cidr) {
      // One pair for each block, so several blocks or rules may share a name. Trimming makes "
      // office " and "office" the same egress.
      pairs.emplace_back(std::string(via), std::string(base::TrimSpace(cidr)));
    }
  }
  return pairs;
}

std::shared_ptr<const route::DomainSet> Domains(const std::vector<std::string>& patterns) {
  return std::make_shared<const route::DomainSet>(route::NewDomainSet(patterns));
}

std::shared_ptr<const route::CIDRSet> Blocks(const std::vector<std::string>& lines) {
  return std::make_shared<const route::CIDRSet>(route::NewCIDRSet(lines));
}

}  // namespace

base::Result<route::Router> Build(const config::Config& config,
                                  const std::vector<std::string>& china_domains,
                                  const std::vector<std::string>& china_cidrs) {
  // Takes the user's rules alone: a `via` in a shared rule has no effect here.
  auto egress = route::NewEgressSet(EgressPairs(config.rules));
  if (!egress) return base::Fail(egress.error());

  const SplitRules user = Split(config.rules);
  const SplitRules shared = Split(config.SharedRules);
  const std::vector<std::string> private_cidrs(route::DefaultPrivateCIDRs.begin(),
                                               route::DefaultPrivateCIDRs.end());
  // An empty list still gives a non-null set, so a router built here has no absent sets.
  return route::Router{
      .UserDirect = Domains(user.direct),
      .UserProxy = Domains(user.proxy),
      .UserEgress = std::make_shared<const route::EgressSet>(*std::move(egress)),
      .UserDirectIP = Blocks(user.direct_ip),
      .UserProxyIP = Blocks(user.proxy_ip),
      .SharedDirect = Domains(shared.direct),
      .SharedProxy = Domains(shared.proxy),
      .SharedDirectIP = Blocks(shared.direct_ip),
      .SharedProxyIP = Blocks(shared.proxy_ip),
      .PrivateDirect = Blocks(private_cidrs),
      .ChinaDomain = Domains(china_domains),
      .ChinaCIDR = Blocks(china_cidrs),
  };
}

}  // namespace trelm::routerbuild
