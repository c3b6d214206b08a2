/*
 * Settles a flow by asking rule sets in a fixed order, where the first set that matches wins,
 * however narrow a later rule may be. Explain picks the path: a non-empty domain is settled by the
 * domain sets alone, otherwise a valid address goes to ExplainIP. Decide and DecideIP run the same
 * walk and keep just the decision, so they cannot disagree with the explanation. Address answers
 * other than egress carry no rule text; AddressRuleText looks it up afterwards from the source and
 * the address.
 */
#include "route/router.h"

namespace trelm::route {
namespace {

std::optional<std::string> RuleOf(const std::shared_ptr<const DomainSet>& set,
                                  std::string_view domain) {
  if (!set) return std::nullopt;
  return set->MatchRule(domain);
}

bool Holds(const std::shared_ptr<const CIDRSet>& set, const base::IPAddr& addr) {
  return set && set->Contains(addr);
}

Explanation Answer(Decision decision, Source source, std::string rule = {}) {
  return {.decision = decision, .reason = {.Source = source, .Rule = std::move(rule)}};
}

}  // namespace

Explanation Router::Explain(const Meta& meta) const {
  if (!meta.Domain.empty()) {
    // A name decides alone: the address behind it is never looked at.
    const std::string_view domain = meta.Domain;
    // Proxy is asked before direct, so with "example.com" as proxy and "a.example.com" as direct,
    // a.example.com still goes to the tunnel.
    if (auto rule = RuleOf(UserProxy, domain)) return Answer(Decision::Proxy, Source::UserProxy, *rule);
    if (auto rule = RuleOf(UserDirect, domain)) return Answer(Decision::Direct, Source::UserDirect, *rule);
    if (auto rule = RuleOf(SharedProxy, domain)) return Answer(Decision::Proxy, Source::SharedProxy, *rule);
    if (auto rule = RuleOf(SharedDirect, domain)) return Answer(Decision::Direct, Source::SharedDirect, *rule);
    if (!GlobalProxy && ChinaDomain && ChinaDomain->Match(domain)) {
      return Answer(Decision::Direct, Source::ChinaDomain);
    }
    return Answer(Decision::Proxy, Source::Default);
  }
  if (meta.IP.IsValid()) return ExplainIP(meta.IP);
  return Answer(Decision::Proxy, Source::Default);
}

Explanation Router::ExplainIP(const base::IPAddr& addr) const {
  if (UserEgress) {
    if (auto egress = UserEgress->Lookup(addr)) return Answer(Decision::Via, Source::UserEgress, *egress);
  }
  if (Holds(UserProxyIP, addr)) return Answer(Decision::Proxy, Source::UserProxyIP);
  if (Holds(UserDirectIP, addr)) return Answer(Decision::Direct, Source::UserDirectIP);
  // Sits between the user's and the shared blocks: a user rule can move a private address, a
  // shared rule cannot.
  if (Holds(PrivateDirect, addr)) return Answer(Decision::Direct, Source::Private);
  if (Holds(SharedProxyIP, addr)) return Answer(Decision::Proxy, Source::SharedProxyIP);
  if (Holds(SharedDirectIP, addr)) return Answer(Decision::Direct, Source::SharedDirectIP);
  if (!GlobalProxy && Holds(ChinaCIDR, addr)) return Answer(Decision::Direct, Source::ChinaCIDR);
  return Answer(Decision::Proxy, Source::Default);
}

Decision Router::Decide(const Meta& meta) const { return Explain(meta).decision; }

Decision Router::DecideIP(const base::IPAddr& addr) const { return ExplainIP(addr).decision; }

std::string Router::EgressFor(const base::IPAddr& addr) const {
  if (!UserEgress) return {};
  return UserEgress->Lookup(addr).value_or("");
}

std::string Router::AddressRuleText(Source source, const base::IPAddr& addr) const {
  // Points at the member, which avoids copying the shared_ptr. It stays null for a source without
  // address rules, such as Private or Default.
  const std::shared_ptr<const CIDRSet>* set = nullptr;
  if (source == Source::UserProxyIP) set = &UserProxyIP;
  if (source == Source::UserDirectIP) set = &UserDirectIP;
  if (source == Source::SharedProxyIP) set = &SharedProxyIP;
  if (source == Source::SharedDirectIP) set = &SharedDirectIP;
  if (set == nullptr || !*set) return {};
  auto prefix = (*set)->Match(addr);
  return prefix ? prefix->String() : std::string();
}

std::string EgressFor(const Router* router, const base::IPAddr& addr) {
  return router ? router->EgressFor(addr) : std::string();
}

}  // namespace trelm::route
