/*
 * Turns a plan for the forward chain into nftables rules, either as argument lists that insert
 * them or as rule texts. Both plans walk the LAN interfaces and, for each one, the server
 * endpoints, whose match() yields nothing for an unusable endpoint so that it is skipped without
 * an error. FirewallPlan builds its two forms separately, so a change to one must be repeated in
 * the other. GuardPlan derives its argument lists from its texts, because there the order of the
 * rules decides the verdict.
 */
#include "gateway/firewall_plan.h"

#include <utility>

#include "base/strings.h"

namespace trelm::gateway {
namespace {

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// Family and name come in one string, so "inet fw4" becomes the two arguments "inet" and "fw4".
std::vector<std::string> tableToks(const std::string& table) {
  std::vector<std::string> out;
  for (auto tok : base::Fields(table)) out.emplace_back(tok);
  return out;
}

// An "insert rule" without a position puts the rule at the head of the chain, so of several run in
// order the last one ends up first.
Args insertRule(const std::string& table, const std::string& chain) {
  Args out = {"insert", "rule"};
  for (auto& tok : tableToks(table)) out.push_back(std::move(tok));
  out.push_back(chain);
  return out;
}

void append(Args& to, std::initializer_list<std::string> toks) { to.insert(to.end(), toks); }

std::string endpointRule(const std::string& iface, const std::vector<std::string>& match,
                         const std::string& comment) {
  return "iifname " + quoted(iface) + " " + base::JoinStrings(match, " ") + " accept comment " +
         quoted(comment);
}

}  // namespace

// The address is parsed and printed again, so the rule carries the parser's spelling rather than
// the caller's text.
std::optional<std::vector<std::string>> ServerEndpoint::match() const {
  auto addr = base::ParseAddr(Addr);
  if (!addr || !addr->Is4()) return std::nullopt;
  if (Port < 1 || Port > 65535) return std::nullopt;
  if (Proto != "tcp" && Proto != "udp") return std::nullopt;
  return std::vector<std::string>{"ip", "daddr", addr->String(), Proto, "dport",
                                  std::to_string(Port)};
}

FirewallPlan DefaultFirewallPlan(std::string tunDev, std::vector<std::string> lanIfaces,
                                 std::vector<ServerEndpoint> endpoints) {
  return FirewallPlan{.Table = "inet fw4",
                      .Chain = "forward",
                      .LANIfaces = std::move(lanIfaces),
                      .TunDev = std::move(tunDev),
                      .Comment = "trelmr",
                      .ServerEndpoints = std::move(endpoints)};
}

std::vector<Args> FirewallPlan::InstallRules() const {
  const std::string cmt = quoted(Comment);
  std::vector<Args> out;
  for (const auto& iface : LANIfaces) {
    Args drop6 = insertRule(Table, Chain);
    append(drop6, {"iifname", iface, "meta", "nfproto", "ipv6", "drop", "comment", cmt});
    out.push_back(std::move(drop6));
    Args tun = insertRule(Table, Chain);
    append(tun, {"iifname", iface, "meta", "nfproto", "ipv4", "oifname", TunDev, "accept",
                 "comment", cmt});
    out.push_back(std::move(tun));
    for (const auto& endpoint : ServerEndpoints) {
      auto match = endpoint.match();
      if (!match) continue;
      Args rule = insertRule(Table, Chain);
      append(rule, {"iifname", iface});
      rule.insert(rule.end(), match->begin(), match->end());
      append(rule, {"accept", "comment", cmt});
      out.push_back(std::move(rule));
    }
  }
  return out;
}

std::vector<std::string> FirewallPlan::IncludeRules() const {
  const std::string qc = quoted(Comment);
  std::vector<std::string> out;
  for (const auto& iface : LANIfaces) {
    const std::string qi = quoted(iface);
    out.push_back("iifname " + qi + " meta nfproto ipv6 drop comment " + qc);
    out.push_back("iifname " + qi + " meta nfproto ipv4 oifname " + quoted(TunDev) +
                  " accept comment " + qc);
    for (const auto& endpoint : ServerEndpoints) {
      if (auto match = endpoint.match()) out.push_back(endpointRule(iface, *match, Comment));
    }
  }
  return out;
}

// The accepts must stand before the interface's IPv4 drop, because the first matching verdict ends
// the chain. One interface with two allowed prefixes and one usable endpoint gives four texts: the
// IPv6 drop, one accept for both prefixes, the endpoint's accept and the IPv4 drop.
std::vector<std::string> GuardPlan::IncludeRules() const {
  const std::string qc = quoted(Comment);
  std::vector<std::string> allowed;
  for (const auto& prefix : Allow) allowed.push_back(prefix.String());
  std::vector<std::string> out;
  for (const auto& iface : LANIfaces) {
    const std::string qi = quoted(iface);
    out.push_back("iifname " + qi + " meta nfproto ipv6 drop comment " + qc);
    // An empty list would leave a set without elements in the rule, so the rule is left out and
    // only the endpoints' accepts remain.
    if (!allowed.empty()) {
      out.push_back("iifname " + qi + " ip daddr { " + base::JoinStrings(allowed, ", ") +
                    " } accept comment " + qc);
    }
    for (const auto& endpoint : ServerEndpoints) {
      if (auto match = endpoint.match()) out.push_back(endpointRule(iface, *match, Comment));
    }
    out.push_back("iifname " + qi + " meta nfproto ipv4 drop comment " + qc);
  }
  return out;
}

std::vector<Args> GuardPlan::InstallRules() const {
  const auto texts = IncludeRules();
  std::vector<Args> out;
  for (auto it = texts.rbegin(); it != texts.rend(); ++it) {
    Args rule = insertRule(Table, Chain);
    for (auto tok : base::Fields(*it)) rule.emplace_back(tok);
    out.push_back(std::move(rule));
  }
  return out;
}

}  // namespace trelm::gateway
