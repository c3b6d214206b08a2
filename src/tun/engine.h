// The packet engine: a user-space TCP/IP stack on the utun link endpoint that terminates
// every TCP connection and UDP flow the machine sends into the tunnel and hands each one to
// the per-flow dialer, then relays bytes both ways until both sides are done or the flow
// idles out. DNS on port 53 (any address) is answered by the DNS responder instead.
// Everything runs on the endpoint's event loop, dials that can start without blocking
// included (LoopDialFunc); only the blocking ones run on a small pool of dial threads,
// started as dials wait for them, so a flow costs buffers, not a thread.
//
// lwIP keeps its state in globals: one Engine per process.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "route/decision.h"
#include "tun/device_endpoint.h"
#include "tun/upstream.h"

namespace trelm::tun {

// Dials the upstream side of one flow (UDP when meta.UDP); the engine owns what it returns
// from then on. `initial` holds the first bytes the application sent (at most 4096,
// possibly none) for sniffing; the engine sends them upstream itself. Called on a dial
// thread, possibly many at once.
using DialFunc = std::function<base::Result<Upstream>(
    const base::Context& ctx, const route::Meta& meta, std::span<const std::byte> initial)>;

// Starts the upstream dial of one TCP flow on the loop thread, without blocking: the
// Upstream it returns at once may carry a setup (UpstreamSetup) the loop finishes.
// nullopt, before anything was counted or recorded, when this flow's dial needs blocking
// work (a name to resolve, a dialer that cannot start on a loop); the DialFunc then dials
// it on a dial thread.
using LoopDialFunc = std::function<std::optional<base::Result<Upstream>>(
    const route::Meta& meta, std::span<const std::byte> initial)>;

// Connection and byte counters of the status report; called on the loop thread.
class ConnCounter {
 public:
  virtual ~ConnCounter() = default;
  virtual void ConnOpen() = 0;
  virtual void ConnClose() = 0;
  virtual void AddUp(std::int64_t n) = 0;
  virtual void AddDown(std::int64_t n) = 0;
};

// Per-application byte attribution, keyed by the application's source port.
class ByteAttributor {
 public:
  virtual ~ByteAttributor() = default;
  virtual void AddUp(std::uint16_t src_port, bool udp, std::int64_t n) = 0;
  virtual void AddDown(std::uint16_t src_port, bool udp, std::int64_t n) = 0;
};

// Answers one DNS query (port 53, UDP or TCP, any address); an error means no answer.
// Called on a dial thread, possibly many at once.
using DNSResponder =
    std::function<base::Result<std::vector<std::uint8_t>>(std::span<const std::uint8_t> query)>;

// Whether a TCP flow's dial needs nothing from the application's first bytes (its name is
// known from its destination alone); called on the loop thread as the stack accepts the flow.
using DialsAtAccept = std::function<bool(const route::Meta& meta)>;

struct EngineSettings;
using Option = std::function<void(EngineSettings&)>;

struct EngineSettings {
  ConnCounter* stats = nullptr;
  ByteAttributor* bytes = nullptr;
  DNSResponder dns;
  LoopDialFunc loop_dial;
  // Flows it accepts dial as the handshake completes, with no initial bytes, so the dial
  // overlaps the application's first write instead of following it; the others wait for
  // their first bytes (or kInitialReadWait) as before.
  DialsAtAccept dials_at_accept;
  // 0 or negative means 300 s.
  std::chrono::nanoseconds idle_timeout{0};
  // Idle limit of a UDP flow not yet assured; 0 or negative means 30 s.
  std::chrono::nanoseconds udp_unreplied_idle{0};
  // Most UDP flows open at once; 0 or negative means 1024.
  std::int64_t udp_flow_limit = 0;
  // Most relayed TCP connections open at once; 0 or negative means kDefaultTcpFlowLimit.
  std::int64_t tcp_flow_limit = 0;
};

// The counters must outlive the engine.
Option WithStats(ConnCounter* counter);
Option WithByteAttribution(ByteAttributor* attributor);
Option WithDNS(DNSResponder responder);
Option WithLoopDial(LoopDialFunc dial);
Option WithDialAtAccept(DialsAtAccept known);

inline constexpr std::size_t kInitialReadBytes = 4096;
inline constexpr auto kInitialReadWait = std::chrono::milliseconds(500);
inline constexpr std::size_t kTcpBufferSize = 61440;
// Relay buffers kept for the next flow once no flow needs them.
inline constexpr std::size_t kPooledRelayBuffers = 64;
inline constexpr std::size_t kUdpBufferSize = 9216;
inline constexpr std::size_t kDnsBufferSize = 4096;
inline constexpr std::uint16_t kDnsPort = 53;
inline constexpr std::int64_t kDefaultUdpFlowLimit = 1024;
inline constexpr auto kDefaultUdpUnrepliedIdle = std::chrono::seconds(30);
inline constexpr auto kDefaultIdleTimeout = std::chrono::seconds(300);
inline constexpr std::size_t kDialThreads = 16;
// The dial and DNS threads start only when work waits for them, and end after this long
// with none, so an idle engine holds none of them.
inline constexpr auto kWorkerIdleLimit = std::chrono::seconds(1);

// The engine's memory ceiling. What the user-space stack allocates (connections, segments,
// packet buffers) never passes kStackMemoryCeiling: past it a packet is dropped and the
// peer retransmits. Relayed TCP connections stop at the flow limit (a new one is reset),
// UDP flows at theirs; DNS over TCP keeps at most kMaxDnsTcpFlows connections and holds at
// most one receive window of unanswered bytes each, in the stack's own buffers. Datagrams of
// UDP flows whose dial is pending wait up to kUdpWaitingBytesPerFlow per flow and
// kUdpWaitingBytesTotal in all.
inline constexpr std::size_t kStackMemoryCeiling = std::size_t{256} << 20;
inline constexpr std::int64_t kDefaultTcpFlowLimit = 4096;
inline constexpr std::size_t kMaxDnsTcpFlows = 256;
inline constexpr std::size_t kUdpWaitingBytesPerFlow = 64 * 1024;
inline constexpr std::size_t kUdpWaitingBytesTotal = std::size_t{4} << 20;
// DNS answers have threads of their own, so slow forwards never hold up dials; queries
// beyond the queue are dropped (the client asks again).
inline constexpr std::size_t kDnsThreads = 8;
inline constexpr std::size_t kDnsQueueLimit = 256;

class Engine {
 public:
  // Builds the stack on `endpoint` and accepts flows at once. The endpoint must outlive the
  // engine.
  static base::Result<std::unique_ptr<Engine>> New(LinkEndpoint& endpoint, DialFunc dialer,
                                                   std::uint32_t mtu,
                                                   std::vector<Option> options = {});
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Closes the stack: every flow ends (local side reset, upstream closed). Always succeeds;
  // later calls do nothing.
  base::Status Close();

  struct Impl;

 private:
  explicit Engine(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace trelm::tun
