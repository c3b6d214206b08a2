// The routing brain: for one flow, direct, through the tunnel or to a named egress,
// and which rule set said so. A router never changes once built; a change of rules
// builds a new one that its holder swaps in whole (std::shared_ptr<const Router>), so
// any number of threads may query it without locks.
#pragma once

#include <memory>
#include <string>

#include "base/ip_addr.h"
#include "route/cidr_set.h"
#include "route/decision.h"
#include "route/domain_set.h"
#include "route/egress_set.h"

namespace trelm::route {

struct Explanation {
  Decision decision = Decision::Proxy;
  Reason reason;
};

// Every set may be absent (null) and is then skipped.
struct Router {
  std::shared_ptr<const DomainSet> UserDirect;
  std::shared_ptr<const DomainSet> UserProxy;
  std::shared_ptr<const EgressSet> UserEgress;
  std::shared_ptr<const CIDRSet> UserDirectIP;
  std::shared_ptr<const CIDRSet> UserProxyIP;
  std::shared_ptr<const DomainSet> SharedDirect;
  std::shared_ptr<const DomainSet> SharedProxy;
  std::shared_ptr<const CIDRSet> SharedDirectIP;
  std::shared_ptr<const CIDRSet> SharedProxyIP;
  std::shared_ptr<const CIDRSet> PrivateDirect;
  std::shared_ptr<const DomainSet> ChinaDomain;
  std::shared_ptr<const CIDRSet> ChinaCIDR;
  // Skip both China sets: everything not ruled otherwise goes through the tunnel.
  bool GlobalProxy = false;

  // With a domain only the domain rules are consulted (user proxy, user direct, shared
  // proxy, shared direct, China domains, else proxy); without one, a valid address
  // goes to ExplainIP; neither gives proxy by default.
  Explanation Explain(const Meta& meta) const;
  // Egress, user proxy and direct blocks, private ranges, shared proxy and direct
  // blocks, China blocks, else proxy.
  Explanation ExplainIP(const base::IPAddr& addr) const;
  Decision Decide(const Meta& meta) const;
  Decision DecideIP(const base::IPAddr& addr) const;
  // The egress for the address, or empty.
  std::string EgressFor(const base::IPAddr& addr) const;
  // For an answer from an address rule ("user_proxy_ip", "user_direct_ip", "shared_proxy_ip",
  // "shared_direct_ip"): the prefix of that rule set that holds the address, as the rule's text
  // an explanation names; empty otherwise.
  std::string AddressRuleText(Source source, const base::IPAddr& addr) const;
};

// The egress for the address, or empty also when there is no router.
std::string EgressFor(const Router* router, const base::IPAddr& addr);

}  // namespace trelm::route
