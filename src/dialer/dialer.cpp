/*
 * Carries one network flow from its address to a connection or a refusal. An entry point fills a
 * Flow, loads the router and both transports into it, recovers a missing domain from the
 * fake-address pool or the client's first bytes, and passes it down: server addresses first, then
 * the TCP rules, or for UDP the explicit rules and after them the UDP mode. Checks that may hand a
 * flow back to a blocking dial run before it is counted, and an attempt is counted and recorded
 * before its dial. The recorded slot travels back up in the Flow, where the connection is wrapped
 * or the slot closed.
 */
#include "dialer/dialer.h"

#include <string>
#include <utility>

#include "base/host_port.h"
#include "base/log.h"
#include "base/quote.h"
#include "dialer/tracked_conn.h"
#include "dialer/udp_rules.h"
#include "dialfail/dialfail.h"
#include "sniff/sniff.h"

namespace trelm::dialer {

using ConnResult = base::Result<std::unique_ptr<Conn>>;

// State of one dial, owned by the entry point's stack frame. Its shared pointers keep the router
// and transports it started with alive while setters swap in new ones, so a decision and the dial
// that follows it use the same set.
struct Dialer::Flow {
  // A copy of the caller's value, because a recovered domain is written into it.
  route::Meta meta;
  // True when the domain was read from the client's own bytes. Such a name may pick a rule, but a
  // TCP flow still goes to the address the client asked for.
  bool sniffed = false;
  std::shared_ptr<const route::Router> router;
  std::shared_ptr<const Transport> main;
  std::shared_ptr<const Transport> udp;
  // Id from the app recorder; 0 means nothing has been recorded yet. RecordApp sets it, and
  // DialFlowWithInitial uses it to close the record.
  std::uint64_t slot = 0;
  // Dialled on an event loop: nothing may block (StartDialWithInitial).
  bool on_loop = false;

  std::string_view network() const { return meta.UDP ? "udp" : "tcp"; }
  std::string IPText() const { return meta.IP.String(); }
  // JoinHostPort brackets IPv6 hosts: 2001:db8::1 with port 443 gives "[2001:db8::1]:443".
  std::string Target(const std::string& host) const {
    return base::JoinHostPort(host, std::to_string(meta.Port));
  }
  // Proxy and egress dials name the flow by its domain, unless it was only sniffed.
  std::string DialHost() const {
    return meta.Domain.empty() || sniffed ? IPText() : meta.Domain;
  }
  // UDP dials through a proxy name the flow by any domain it has.
  std::string DomainOrIP() const { return meta.Domain.empty() ? IPText() : meta.Domain; }
};

namespace {

// Used where no main transport is set. It has neither proxy nor health function, so an active kill
// switch blocks it, and without the kill switch the missing proxy still leads to a refusal.
const Transport kNoTransport;

std::string SourceName(route::Source source) { return std::string(route::String(source)); }

// A free function over the counter alone, so that a setup failing after the dial returned can use
// it without the Dialer. The error is reduced to a short kind, such as "refused" or "timeout",
// before it is counted.
void CountFailure(DecisionCounter& stats, bool direct, std::string_view source,
                  std::string_view rule, const base::Error& err) {
  if (direct) {
    stats.DirectFailed();
  } else {
    stats.ProxyFailed();
  }
  stats.RuleFailure(source, rule, dialfail::Classify(err));
}

}  // namespace

ConnResult Dialer::Dial(const base::Context& ctx, const route::Meta& meta) {
  return DialWithInitial(ctx, meta, {});
}

ConnResult Dialer::DialWithInitial(const base::Context& ctx, const route::Meta& meta,
                                   std::string_view initial) {
  Flow flow;
  flow.meta = meta;
  return DialFlowWithInitial(ctx, flow, initial);
}

std::optional<ConnResult> Dialer::StartDialWithInitial(const route::Meta& meta,
                                                       std::string_view initial) {
  Flow flow;
  flow.meta = meta;
  flow.on_loop = true;
  auto result = DialFlowWithInitial(base::Context::Background(), flow, initial);
  // Only an unrecorded flow may be handed back. Once slot is set the result stands, even if it is
  // ErrWouldBlock, since a second dial would record the same flow twice.
  if (!result && flow.slot == 0 && base::Is(result.error(), ErrWouldBlock)) return std::nullopt;
  return result;
}

bool Dialer::KnowsNameOf(const route::Meta& meta) const {
  // UDP answers false even for an address the pool holds, because UDP is never started early on a
  // loop.
  if (meta.UDP) return false;
  return !meta.Domain.empty() || (Fake && Fake->Domain(meta.IP).has_value());
}

ConnResult Dialer::DialFlowWithInitial(const base::Context& ctx, Flow& flow,
                                       std::string_view initial) {
  flow.router = router_.Load();
  const auto pair = LoadTransports();
  flow.main = pair->main;
  flow.udp = pair->udp;
  // Name recovery runs only with a pool and without a given domain. The pool is asked first, so
  // client bytes are sniffed only when the address has no name there.
  if (flow.meta.Domain.empty() && Fake) {
    if (auto domain = Fake->Domain(flow.meta.IP)) {
      flow.meta.Domain = std::move(*domain);
    } else if (auto sniffed = sniff::SniffDomain(initial); !sniffed.empty()) {
      flow.meta.Domain = std::move(sniffed);
      flow.sniffed = true;
      base::LogDebug("domain sniffed: ip={} domain={} port={} udp={}", flow.IPText(),
                     base::Quote(flow.meta.Domain), flow.meta.Port, flow.meta.UDP);
    } else if (flow.meta.IP.Is4()) {
      base::LogDebug("fake-ip miss: ip={} port={} udp={}", flow.IPText(), flow.meta.Port,
                     flow.meta.UDP);
    }
  }
  auto result = DialFlow(ctx, flow);
  if (!AppRecorder || flow.slot == 0) return result;
  // From here the flow has a record that must be closed exactly once: below if the dial failed,
  // otherwise by the wrapper when the connection closes.
  const std::uint64_t id = flow.slot;
  if (!result || !*result) {
    AppRecorder->ConnClosed(id);
    return result;
  }
  // The callback holds its own reference to the recorder, so a connection may outlive the Dialer
  // and still report its end.
  auto recorder = AppRecorder;
  return std::unique_ptr<Conn>(std::make_unique<detail::AppTrackedConn>(
      std::move(*result), [recorder, id] { recorder->ConnClosed(id); }));
}

ConnResult Dialer::DialFlow(const base::Context& ctx, Flow& flow) {
  // Must come before the server check and the rules: UDP dials have no non-blocking start, and at
  // this point nothing has been counted or recorded.
  if (flow.on_loop && flow.meta.UDP) return base::Fail(ErrWouldBlock);
  // Server addresses bypass the rules, the router check and the kill switch. Otherwise a proxy
  // rule could send traffic meant for the proxy server into the tunnel that depends on it.
  if (IsServerAddress(flow.meta.IP)) return DialServerDirect(ctx, flow);
  if (flow.meta.UDP) return DialUDP(ctx, flow);
  return DialTCP(ctx, flow);
}

route::Explanation Dialer::DecideTCP(const route::Router& router,
                                     const route::Meta& meta) const {
  if (meta.IP.IsValid()) {
    if (auto egress = router.EgressFor(meta.IP); !egress.empty()) {
      // The egress name takes the rule's place in the reason; DialVia later uses it as the key
      // into the egress map.
      return {route::Decision::Via, {route::Source::UserEgress, std::move(egress)}};
    }
  }
  // Only flows without a domain are matched against the split DNS addresses; a known name leaves
  // the decision to the router.
  if (meta.Domain.empty() && SplitDirect && SplitDirect->Contains(meta.IP)) {
    return {route::Decision::Direct, {route::Source::SplitDNS, ""}};
  }
  return router.Explain(meta);
}

ConnResult Dialer::DialTCP(const base::Context& ctx, Flow& flow) {
  // Without a router nothing may be decided; the Core installs one before any flow.
  if (!flow.router) return Refuse(flow, "default", "", false);
  const route::Router& router = *flow.router;
  route::Explanation decided = DecideTCP(router, flow.meta);
  if (flow.sniffed && decided.reason.Source == route::Source::Default &&
      flow.meta.IP.IsValid()) {
    decided = router.ExplainIP(flow.meta.IP);
  }
  std::optional<base::IPAddr> resolved;
  if (decided.decision == route::Decision::NeedResolve) {
    if (flow.on_loop) return base::Fail(ErrWouldBlock);
    if (auto ip = ResolveDomain(ctx, flow.meta.Domain)) {
      // The address is kept in resolved so that a direct dial goes to the very address the rules
      // judged, without a second lookup that could answer differently.
      decided = router.ExplainIP(*ip);
      resolved = *ip;
    } else {
      // If the lookup fails, the flow falls back to the tunnel under the default source, where a
      // name that was not sniffed is sent unresolved.
      decided = {route::Decision::Proxy, {route::Source::Default, ""}};
    }
  }
  const std::string source = SourceName(decided.reason.Source);
  // A reference into decided, so decided must not be assigned again below this point.
  const std::string& rule = decided.reason.Rule;

  switch (decided.decision) {
    case route::Decision::Direct: {
      // A lookup is still due only for a name that was neither sniffed nor resolved during the
      // decision. On a loop that, or a dialer that may block, hands the flow back before the
      // counters move.
      const bool needs_lookup = !flow.meta.Domain.empty() && !flow.sniffed && !resolved;
      if (flow.on_loop && (needs_lookup || !Direct->DialsWithoutBlocking("tcp"))) {
        return base::Fail(ErrWouldBlock);
      }
      if (Stats) {
        Stats->Direct();
        Stats->RuleAttempt(source, rule);
      }
      RecordApp(flow, "direct", source, rule);
      base::IPAddr ip = flow.meta.IP;
      if (!flow.meta.Domain.empty() && !flow.sniffed) {
        if (resolved) {
          ip = *resolved;
        } else {
          // The lookup runs after the attempt was counted, so a name that does not exist shows up
          // as a failed direct attempt under its rule rather than vanishing.
          auto now = ResolveDomain(ctx, flow.meta.Domain);
          if (!now) {
            RecordFailure(true, source, rule, now.error());
            return base::Fail(now.error());
          }
          ip = *now;
        }
      }
      const std::string target = flow.Target(ip.String());
      base::LogDebug("dial direct: domain={} ip={} target={} udp={}",
                     base::Quote(flow.meta.Domain), flow.IPText(), target, flow.meta.UDP);
      auto conn = Connect(ctx, flow, *Direct, target, true, source, rule);
      if (!conn) {
        base::LogDebug("dial direct failed: target={} err={}", target, conn.error().message());
        RecordFailure(true, source, rule, conn.error());
      }
      return conn;
    }
    case route::Decision::Proxy: {
      // Tested before the loop check: a refusal needs no blocking work, so it can be given on the
      // loop at once.
      if (KillswitchBlocks(*flow.main) || !flow.main->Proxy) {
        return Refuse(flow, source, rule, false);
      }
      if (flow.on_loop && !flow.main->Proxy->DialsWithoutBlocking("tcp")) {
        return base::Fail(ErrWouldBlock);
      }
      if (Stats) {
        Stats->Proxy();
        Stats->RuleAttempt(source, rule);
      }
      RecordApp(flow, "tunnel", source, rule);
      const std::string target = flow.Target(flow.DialHost());
      base::LogDebug("dial proxy: domain={} ip={} target={} udp={}",
                     base::Quote(flow.meta.Domain), flow.IPText(), target, flow.meta.UDP);
      auto conn = Connect(ctx, flow, *flow.main->Proxy, target, false, source, rule);
      if (!conn) {
        base::LogDebug("dial proxy failed: target={} err={}", target, conn.error().message());
        RecordFailure(false, source, rule, conn.error());
      }
      return conn;
    }
    case route::Decision::Via:
      return DialVia(ctx, flow, source, rule, flow.Target(flow.DialHost()));
    default:
      return Refuse(flow, source, rule, false);
  }
}

// Only rules that IsExplicitUDPRule accepts decide a UDP flow. For other answers, or without a
// router, the configured UDP mode decides.
ConnResult Dialer::DialUDP(const base::Context& ctx, Flow& flow) {
  if (flow.router) {
    const route::Explanation answer = flow.router->Explain(flow.meta);
    if (detail::IsExplicitUDPRule(answer.reason.Source)) return DialUDPByRule(ctx, flow, answer);
    CountUDPCounterfactual(flow, answer.reason.Source);
  }
  return DialUDPByMode(ctx, flow);
}

void Dialer::CountUDPCounterfactual(const Flow& flow, route::Source source) {
  if (!Stats) return;
  Stats->RuleAttempt(detail::UDPCounterfactualBucket(flow.meta, source, Fake.get()), "");
}

ConnResult Dialer::DialUDPByRule(const base::Context& ctx, Flow& flow,
                                 const route::Explanation& rule_answer) {
  const std::string source = SourceName(rule_answer.reason.Source);
  const std::string& rule = rule_answer.reason.Rule;
  if (rule_answer.decision == route::Decision::Via) {
    return DialVia(ctx, flow, source, rule, flow.Target(flow.DomainOrIP()));
  }
  if (rule_answer.decision == route::Decision::Direct) {
    if (Stats) {
      Stats->Direct();
      Stats->RuleAttempt(source, rule);
    }
    RecordApp(flow, "direct", source, rule);
    base::IPAddr ip = flow.meta.IP;
    // Any domain is resolved here, and the address in the flow is used only without one. A fake
    // address is thus replaced by a real one before the direct dial.
    if (!flow.meta.Domain.empty()) {
      auto resolved = ResolveDomain(ctx, flow.meta.Domain);
      if (!resolved) {
        RecordFailure(true, source, rule, resolved.error());
        return base::Fail(resolved.error());
      }
      ip = *resolved;
    }
    const std::string target = flow.Target(ip.String());
    base::LogDebug("udp direct by rule: source={} rule={} target={}", source, base::Quote(rule),
                   target);
    auto conn = Direct->DialContext(ctx, "udp", target);
    if (!conn) RecordFailure(true, source, rule, conn.error());
    return conn;
  }
  // The kill switch is asked about the transport chosen here, not about the main one, so a healthy
  // UDP transport keeps working while the main tunnel is down.
  const Transport& transport = detail::PreferredUDPTransport(*flow.main, flow.udp.get());
  if (KillswitchBlocks(transport) || !transport.Proxy) return Refuse(flow, source, rule, true);
  if (Stats) {
    Stats->Proxy();
    Stats->RuleAttempt(source, rule);
  }
  RecordApp(flow, "tunnel", source, rule);
  const std::string target = flow.Target(flow.DomainOrIP());
  base::LogDebug("udp proxy by rule: source={} rule={} target={}", source, base::Quote(rule),
                 target);
  auto conn = transport.Proxy->DialContext(ctx, "udp", target);
  if (!conn) RecordFailure(false, source, rule, conn.error());
  return conn;
}

ConnResult Dialer::DialUDPByMode(const base::Context& ctx, Flow& flow) {
  if (UDPMode == "direct-realtime") {
    const std::string source = "udp_direct_realtime";
    // These flows skip the tunnel, yet the main transport's health gates them, so that with the
    // kill switch on this mode stops sending directly while the tunnel is down.
    if (KillswitchBlocks(*flow.main)) {
      base::LogDebug("udp direct-realtime blocked (killswitch, tunnel down): ip={} port={}",
                     flow.IPText(), flow.meta.Port);
      return Refuse(flow, source, "", true);
    }
    if (Stats) {
      Stats->Direct();
      Stats->RuleAttempt(source, "");
    }
    RecordApp(flow, "direct", source, "");
    base::IPAddr ip = flow.meta.IP;
    if (!flow.meta.Domain.empty()) {
      auto resolved = ResolveDomain(ctx, flow.meta.Domain);
      if (!resolved) {
        RecordFailure(true, source, "", resolved.error());
        return base::Fail(resolved.error());
      }
      ip = *resolved;
    }
    // The exchange succeeds for one flow in the Dialer's lifetime, even when several threads get
    // here together, so the warning is logged once. A flow whose lookup failed returned earlier
    // and does not use it up.
    if (bool expected = false; leak_warned_.compare_exchange_strong(expected, true)) {
      base::Log(
          "⚠ direct-realtime: 所有 UDP(含境外 QUIC/HTTP3)以真实 IP 直连,牺牲匿名换低延迟");
    }
    const std::string target = flow.Target(ip.String());
    base::LogDebug("udp direct-realtime: ip={} target={}", flow.IPText(), target);
    auto conn = Direct->DialContext(ctx, "udp", target);
    if (!conn) RecordFailure(true, source, "", conn.error());
    return conn;
  }
  if (UDPMode == "proxy") {
    // The UDP transport is used only when it reports itself healthy; a missing health function
    // counts as unhealthy. Otherwise the main transport carries the flow, and the
    // "udp_proxy_fallback" source makes that visible in the counters.
    const bool own = flow.udp && flow.udp->Healthy && flow.udp->Healthy();
    const Transport& transport = own ? *flow.udp : *flow.main;
    const std::string source = own ? "udp_proxy" : "udp_proxy_fallback";
    if (KillswitchBlocks(transport) || !transport.Proxy) return Refuse(flow, source, "", true);
    if (Stats) {
      Stats->Proxy();
      Stats->RuleAttempt(source, "");
    }
    RecordApp(flow, "tunnel", source, "");
    const std::string target = flow.Target(flow.DomainOrIP());
    base::LogDebug("udp proxy: ip={} domain={} target={}", flow.IPText(),
                   base::Quote(flow.meta.Domain), target);
    auto conn = transport.Proxy->DialContext(ctx, "udp", target);
    if (!conn) RecordFailure(false, source, "", conn.error());
    return conn;
  }
  base::LogDebug("udp blocked: ip={} domain={} port={}", flow.IPText(),
                 base::Quote(flow.meta.Domain), flow.meta.Port);
  return Refuse(flow, "udp_block", "", true);
}

ConnResult Dialer::DialVia(const base::Context& ctx, Flow& flow, std::string_view source,
                           std::string_view name, const std::string& target) {
  std::shared_ptr<const ContextDialer> egress;
  if (const auto egresses = egresses_.Load()) {
    // The map's transparent comparison finds a string_view without building a string. Copying the
    // pointer keeps the egress usable after the map is replaced.
    if (auto found = egresses->find(name); found != egresses->end()) egress = found->second;
  }
  // An egress that is not wired passes this check on purpose, since refusing it below does not
  // block.
  if (flow.on_loop && egress && !egress->DialsWithoutBlocking(flow.network())) {
    return base::Fail(ErrWouldBlock);
  }
  if (Stats) Stats->RuleAttempt(source, name);
  if (!egress) {
    // Not done through Refuse, because an unwired egress is also counted as a failure of the rule
    // that named it.
    if (Stats) {
      Stats->Blocked();
      Stats->RuleFailure(source, name, dialfail::kEgressUnwired);
    }
    RecordApp(flow, "blocked", source, name);
    base::LogDebug("dial via blocked: egress={} 未接线", base::Quote(name));
    return base::Fail(ErrBlocked);
  }
  if (Stats) Stats->Proxy();
  RecordApp(flow, "tunnel", source, name);
  base::LogDebug("dial via: egress={} target={} udp={}", base::Quote(name), target,
                 flow.meta.UDP);
  auto conn = Connect(ctx, flow, *egress, target, false, source, name);
  if (!conn) {
    base::LogDebug("dial via failed: egress={} target={} err={}", base::Quote(name), target,
                   conn.error().message());
    RecordFailure(false, source, name, conn.error());
  }
  return conn;
}

ConnResult Dialer::DialServerDirect(const base::Context& ctx, Flow& flow) {
  if (flow.on_loop && !Direct->DialsWithoutBlocking(flow.network())) {
    return base::Fail(ErrWouldBlock);
  }
  if (Stats) {
    Stats->Direct();
    Stats->RuleAttempt("server", "");
  }
  RecordApp(flow, "direct", "server", "");
  const std::string target = flow.Target(flow.IPText());
  auto conn = Connect(ctx, flow, *Direct, target, true, "server", "");
  if (!conn) {
    base::LogDebug("dial server direct failed: target={} udp={} err={}", target, flow.meta.UDP,
                   conn.error().message());
    RecordFailure(true, "server", "", conn.error());
  }
  return conn;
}

// Counts no rule attempt, as nothing was tried. It still records the flow, and since the result is
// an error, DialFlowWithInitial closes that record at once.
ConnResult Dialer::Refuse(Flow& flow, std::string_view source, std::string_view rule,
                          bool udp_blocked) {
  if (Stats) {
    Stats->Blocked();
    if (udp_blocked) Stats->UDPBlocked();
  }
  RecordApp(flow, "blocked", source, rule);
  return base::Fail(ErrBlocked);
}

base::Result<base::IPAddr> Dialer::ResolveDomain(const base::Context& ctx,
                                                 const std::string& domain) {
  if (!Resolver) return base::Fail(base::Errorf("resolve {}: no resolver", domain));
  return Resolver->Resolve(ctx, domain);
}

void Dialer::RecordApp(Flow& flow, std::string_view path, std::string_view source,
                       std::string_view rule) {
  if (!AppRecorder) return;
  std::string destination = flow.meta.Domain;
  // The address is recorded only when there is no name. An invalid address leaves the destination
  // empty instead of writing its "invalid IP" text.
  if (destination.empty() && flow.meta.IP.IsValid()) destination = flow.IPText();
  flow.slot = AppRecorder->Record(flow.meta.SrcPort, flow.meta.UDP, path, source, rule,
                                  destination);
}

void Dialer::RecordFailure(bool direct, std::string_view source, std::string_view rule,
                           const base::Error& err) {
  if (Stats) CountFailure(*Stats, direct, source, rule, err);
}

// The TCP dial of a flow by `via`. On a loop it is only started; a failure that comes after
// it returned is counted like one at once.
ConnResult Dialer::Connect(const base::Context& ctx, const Flow& flow, const ContextDialer& via,
                           const std::string& target, bool direct, std::string_view source,
                           std::string_view rule) {
  if (!flow.on_loop) return via.DialContext(ctx, flow.network(), target);
  auto conn = via.StartDial(flow.network(), target);
  // An error at once is returned uncounted, because the callers pass it to RecordFailure
  // themselves; counting it here would count it twice.
  if (!conn || !Stats) return conn;
  if (auto* setup = (*conn)->Setup()) {
    // The callback can run after the dial has returned, when the views' strings are gone, so it
    // owns copies of them and a reference to the counter.
    setup->WhenFailed([stats = Stats, direct, source = std::string(source),
                       rule = std::string(rule)](const base::Error& err) {
      CountFailure(*stats, direct, source, rule, err);
    });
  }
  return conn;
}

// With the kill switch on, unknown health counts as down: a transport without a health function is
// blocked too.
bool Dialer::KillswitchBlocks(const Transport& transport) const {
  return Killswitch && (!transport.Healthy || !transport.Healthy());
}

bool Dialer::IsServerAddress(const base::IPAddr& addr) const {
  if (!addr.IsValid()) return false;
  const auto is_server = server_address_.Load();
  return is_server && *is_server && (*is_server)(addr.Unmap());
}

std::shared_ptr<const Dialer::TransportGeneration> Dialer::LoadTransports() const {
  if (auto pair = transports_.Load()) {
    if (pair->main) return pair;
    return std::make_shared<const TransportGeneration>(
        TransportGeneration{std::shared_ptr<const Transport>(&kNoTransport, [](auto*) {}),
                            pair->udp});
  }
  return std::make_shared<const TransportGeneration>(TransportGeneration{
      std::shared_ptr<const Transport>(&kNoTransport, [](auto*) {}), nullptr});
}

void Dialer::SetRouter(std::shared_ptr<const route::Router> router) {
  router_.Store(std::move(router));
}

// Stores both halves in one swap, so a flow sees either the old pair or the new one and no
// mixture.
void Dialer::SetTransportGeneration(std::shared_ptr<const Transport> main,
                                    std::shared_ptr<const Transport> udp) {
  transports_.Store(std::make_shared<const TransportGeneration>(
      TransportGeneration{std::move(main), std::move(udp)}));
}

void Dialer::SetTransport(std::shared_ptr<const Transport> main) {
  auto current = transports_.Load();
  // The next pair is built anew from current on each pass. If SetUDPTransport got in between, the
  // exchange fails and the retry carries over the new UDP half instead of restoring the old one.
  for (;;) {
    auto next = std::make_shared<const TransportGeneration>(
        TransportGeneration{main, current ? current->udp : nullptr});
    if (transports_.CompareExchange(current, next)) return;
  }
}

void Dialer::SetUDPTransport(std::shared_ptr<const Transport> udp) {
  auto current = transports_.Load();
  // Mirror of the loop in SetTransport, keeping main. With no pair stored yet main stays null, and
  // LoadTransports fills it in when a flow reads it.
  for (;;) {
    auto next = std::make_shared<const TransportGeneration>(
        TransportGeneration{current ? current->main : nullptr, udp});
    if (transports_.CompareExchange(current, next)) return;
  }
}

void Dialer::SetEgresses(const EgressMap& egresses) {
  egresses_.Store(std::make_shared<const EgressMap>(egresses));
}

void Dialer::SetServerAddresses(ServerPredicate is_server) {
  server_address_.Store(std::make_shared<const ServerPredicate>(std::move(is_server)));
}

}  // namespace trelm::dialer
