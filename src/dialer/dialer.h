// The per-flow dialer: recovers a flow's domain, lets the rules decide, and dials direct,
// through the tunnel, through a named egress, or refuses the flow. Everything that can
// change while flows run (router, transports, egresses, server predicate) is read through
// atomic pointers; each flow reads each of them once.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/atomic_shared_ptr.h"
#include "base/context.h"
#include "base/error.h"
#include "base/ip_addr.h"
#include "dialer/explain.h"
#include "dialer/interfaces.h"
#include "fakeip/pool.h"
#include "route/router.h"
#include "splitdns/set.h"

namespace trelm::dialer {

// The error of every refused flow, whatever refused it (kill switch, block decision, the
// "block" UDP mode, an unwired egress); the counters tell the reasons apart.
inline const base::Sentinel ErrBlocked{"blocked by killswitch"};

// One proxy core's SOCKS5 client and its health (absent: health unknown).
struct Transport {
  std::shared_ptr<const ContextDialer> Proxy;
  std::function<bool()> Healthy;
};

using ServerPredicate = std::function<bool(const base::IPAddr&)>;
using EgressMap = std::map<std::string, std::shared_ptr<const ContextDialer>, std::less<>>;

class Dialer {
 public:
  // Set before the engine starts; never changed afterwards.
  std::shared_ptr<fakeip::Pool> Fake;
  std::shared_ptr<const dialer::Resolver> Resolver;
  std::shared_ptr<const ContextDialer> Direct;
  bool Killswitch = false;
  std::shared_ptr<DecisionCounter> Stats;
  std::shared_ptr<dialer::AppRecorder> AppRecorder;
  // "proxy", "block" or "direct-realtime"; anything else behaves as "block".
  std::string UDPMode;
  std::shared_ptr<const splitdns::Set> SplitDirect;

  base::Result<std::unique_ptr<Conn>> Dial(const base::Context& ctx, const route::Meta& meta);
  // `initial` is what the engine already read from the client; it is only sniffed for a
  // name, never sent.
  base::Result<std::unique_ptr<Conn>> DialWithInitial(const base::Context& ctx,
                                                      const route::Meta& meta,
                                                      std::string_view initial);

  // The same dial started on an event loop without blocking (ContextDialer::StartDial):
  // a TCP connection whose Setup the loop finishes, or nullopt, before anything was counted
  // or recorded, when the flow needs blocking work (UDP, a name to resolve, a dialer that
  // cannot start on a loop) and must be dialled with DialWithInitial instead.
  std::optional<base::Result<std::unique_ptr<Conn>>> StartDialWithInitial(
      const route::Meta& meta, std::string_view initial);

  // Whether a TCP flow's name is known without its first bytes (given, or a fake address
  // the pool holds): its dial sniffs nothing, so it may start before the application writes.
  bool KnowsNameOf(const route::Meta& meta) const;

  // What a flow would do now, without dialling, counting, recording or logging.
  Outcome Explain(const route::Meta& meta) const;

  void SetRouter(std::shared_ptr<const route::Router> router);
  void SetTransportGeneration(std::shared_ptr<const Transport> main,
                              std::shared_ptr<const Transport> udp);
  // Replace one half of the pair, keeping the other even against concurrent calls.
  void SetTransport(std::shared_ptr<const Transport> main);
  void SetUDPTransport(std::shared_ptr<const Transport> udp);
  // Copies the map; the caller may change its own afterwards.
  void SetEgresses(const EgressMap& egresses);
  void SetServerAddresses(ServerPredicate is_server);

 private:
  struct TransportGeneration {
    std::shared_ptr<const Transport> main;
    std::shared_ptr<const Transport> udp;
  };
  struct Flow;

  base::Result<std::unique_ptr<Conn>> DialFlowWithInitial(const base::Context& ctx, Flow& flow,
                                                          std::string_view initial);
  base::Result<std::unique_ptr<Conn>> DialFlow(const base::Context& ctx, Flow& flow);
  base::Result<std::unique_ptr<Conn>> Connect(const base::Context& ctx, const Flow& flow,
                                              const ContextDialer& via,
                                              const std::string& target, bool direct,
                                              std::string_view source, std::string_view rule);
  base::Result<std::unique_ptr<Conn>> DialTCP(const base::Context& ctx, Flow& flow);
  base::Result<std::unique_ptr<Conn>> DialUDP(const base::Context& ctx, Flow& flow);
  base::Result<std::unique_ptr<Conn>> DialUDPByRule(const base::Context& ctx, Flow& flow,
                                                    const route::Explanation& rule);
  base::Result<std::unique_ptr<Conn>> DialUDPByMode(const base::Context& ctx, Flow& flow);
  base::Result<std::unique_ptr<Conn>> DialVia(const base::Context& ctx, Flow& flow,
                                              std::string_view source, std::string_view name,
                                              const std::string& target);
  base::Result<std::unique_ptr<Conn>> DialServerDirect(const base::Context& ctx, Flow& flow);
  base::Result<std::unique_ptr<Conn>> Refuse(Flow& flow, std::string_view source,
                                             std::string_view rule, bool udp_blocked);
  base::Result<base::IPAddr> ResolveDomain(const base::Context& ctx, const std::string& domain);

  void RecordApp(Flow& flow, std::string_view path, std::string_view source,
                 std::string_view rule);
  void RecordFailure(bool direct, std::string_view source, std::string_view rule,
                     const base::Error& err);
  void CountUDPCounterfactual(const Flow& flow, route::Source source);

  bool KillswitchBlocks(const Transport& transport) const;
  bool IsServerAddress(const base::IPAddr& addr) const;
  route::Explanation DecideTCP(const route::Router& router, const route::Meta& meta) const;
  std::shared_ptr<const TransportGeneration> LoadTransports() const;

  base::AtomicSharedPtr<const route::Router> router_;
  base::AtomicSharedPtr<const TransportGeneration> transports_;
  base::AtomicSharedPtr<const EgressMap> egresses_;
  std::atomic<bool> leak_warned_{false};
  base::AtomicSharedPtr<const ServerPredicate> server_address_;
};

}  // namespace trelm::dialer
