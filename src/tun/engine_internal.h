// Package-internal: the engine's state and the lwIP side shared by its flow types. Only the
// engine's .cpp files include this (it brings in lwIP and Asio).
#pragma once

#include <unistd.h>

#include <utility>

#include <atomic>
#include <bitset>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <tuple>
#include <unordered_map>

#include "tun/engine.h"
#include "tun/flow_memory.h"
#include "tun/relay_buffers.h"
#include "tun/event_loop_impl.h"
#include "tun/handshake_gate.h"
#include "tun/reactor_records.h"
#include "tun/reassembly_watch.h"
#include "tun/trim_schedule.h"
#include "tun/worker_pool.h"

extern "C" {
#include "lwip/init.h"
#include "lwip/ip.h"
#include "lwip/ip4_frag.h"
#include "lwip/ip6_frag.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/tcp.h"
#include "lwip/timeouts.h"
#include "lwip/udp.h"
}

namespace trelm::tun {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

inline base::IPAddr AddrOf(const ip_addr_t& addr) {
  if (IP_GET_TYPE(&addr) == IPADDR_TYPE_V6) {
    std::array<std::uint8_t, 16> bytes;
    std::memcpy(bytes.data(), ip_2_ip6(&addr)->addr, 16);
    return base::IPAddr::From16(bytes);
  }
  std::array<std::uint8_t, 4> bytes;
  std::memcpy(bytes.data(), &ip_2_ip4(&addr)->addr, 4);
  return base::IPAddr::From4(bytes);
}

// The engine's timer period, lwIP's TCP timer's.
inline constexpr auto kTickInterval = std::chrono::milliseconds(TCP_TMR_INTERVAL);

// Freed memory goes back at most once per interval, and waits while new flows keep coming
// at most the longest deferral.
inline constexpr auto kTrimInterval = std::chrono::seconds(1);
inline constexpr auto kLongestTrimDeferral = std::chrono::seconds(10);

// Connections in the handshake at once; further new connections are dropped (the
// application's SYN is retransmitted later).
inline constexpr int kMaxHandshakes = 2048;

struct TcpFlow;
struct UdpFlow;
struct DnsTcpFlow;

// A flow, with its operations below, lives in the flow regions (tun/flow_memory.h).
template <typename Flow, typename... Args>
std::shared_ptr<Flow> MakeFlow(Args&&... args) {
  return std::allocate_shared<Flow>(FlowAllocator<Flow>(), std::forward<Args>(args)...);
}

// Asio allocates each pending operation with its handler's allocator.
template <typename Handler>
auto InFlowMemory(Handler handler) {
  return asio::bind_allocator(FlowAllocator<void>(), std::move(handler));
}

template <typename Flow>
using FlowsBy = std::unordered_map<Flow*, std::shared_ptr<Flow>, std::hash<Flow*>,
                                   std::equal_to<Flow*>,
                                   FlowAllocator<std::pair<Flow* const, std::shared_ptr<Flow>>>>;

// A UDP flow: the application's address and port and the destination it sent to.
using UdpKey = std::tuple<std::string, std::uint16_t, std::string, std::uint16_t>;

struct Engine::Impl : std::enable_shared_from_this<Engine::Impl> {
  Impl(LinkEndpoint& link, DialFunc dial_func, std::uint32_t link_mtu)
      : endpoint(link),
        io(IoContext(link.loop())),
        dial(std::move(dial_func)),
        mtu(link_mtu),
        timer(io),
        pool(kDialThreads, kWorkerIdleLimit),
        dns_pool(kDnsThreads, kWorkerIdleLimit),
        dial_context(base::WithCancel(base::Context::Background())) {}

  LinkEndpoint& endpoint;
  asio::io_context& io;
  DialFunc dial;
  std::uint32_t mtu;
  EngineSettings settings;
  netif nif{};
  asio::steady_timer timer;
  WorkerPool pool;
  WorkerPool dns_pool;
  // Queries posted to dns_pool and not yet answered.
  std::atomic<std::size_t> dns_queued{0};
  base::CancelableContext dial_context;
  HandshakeGate handshakes{kMaxHandshakes};
  std::bitset<65536> listening;
  std::vector<tcp_pcb*> listeners;
  FlowsBy<TcpFlow> flows;
  FlowsBy<DnsTcpFlow> dns_flows;
  std::bitset<65536> udp_listening;
  std::vector<udp_pcb*> udp_listeners;
  std::map<UdpKey, std::shared_ptr<UdpFlow>> udp_flows;
  std::atomic<std::int64_t> udp_open{0};
  std::atomic<std::int64_t> udp_limit_logged{0};
  // Bytes of datagrams held by UDP flows whose dial is pending.
  std::size_t udp_waiting_bytes = 0;
  std::vector<std::uint8_t> scratch;
  RelayBufferPool relay_buffers{kTcpBufferSize, kPooledRelayBuffers};
  // Flows open and connections in the stack at the last tick; fewer now means memory to
  // hand back.
  std::size_t flows_at_last_tick = 0;
  std::size_t connections_at_last_tick = 0;
  // Flows opened since the last tick.
  bool flows_opened = false;
  TrimSchedule trims{kTrimInterval, kLongestTrimDeferral};
  // Both reassembly timers of the stack run at IP_TMR_INTERVAL.
  ReassemblyWatch reassembly{kTickInterval, std::chrono::milliseconds(IP_TMR_INTERVAL)};
  // A tick is scheduled; false while nothing needs one (the next packet schedules it).
  bool ticking = false;
  bool closed = false;

  std::chrono::nanoseconds Idle() const {
    return settings.idle_timeout.count() > 0 ? settings.idle_timeout
                                             : std::chrono::nanoseconds(kDefaultIdleTimeout);
  }

  std::chrono::nanoseconds UnrepliedIdle() const {
    return settings.udp_unreplied_idle.count() > 0
               ? settings.udp_unreplied_idle
               : std::chrono::nanoseconds(kDefaultUdpUnrepliedIdle);
  }
  std::int64_t UdpFlowLimit() const {
    return settings.udp_flow_limit > 0 ? settings.udp_flow_limit : kDefaultUdpFlowLimit;
  }
  std::int64_t TcpFlowLimit() const {
    return settings.tcp_flow_limit > 0 ? settings.tcp_flow_limit : kDefaultTcpFlowLimit;
  }
  bool TooManyHandshakes() { return !handshakes.Admit(); }
  // Before a TCP or UDP flow opens: each watches one upstream descriptor.
  void CoverUpstreamRecords() { CoverReactorRecords(io, flows.size() + udp_flows.size() + 1); }

  using Answered = std::function<void(base::Result<std::vector<std::uint8_t>>)>;
  // Answers `query` on the DNS threads and hands the answer to `answered` on the loop;
  // false (and nothing called) when the DNS queue is full.
  bool AnswerDns(std::vector<std::uint8_t> query, Answered answered);

  base::Status Start();
  void UdpListenOn(std::uint16_t port);
  void UdpReceived(udp_pcb* pcb, pbuf* p, const ip_addr_t& src, std::uint16_t src_port);
  bool AcquireUdpFlow();
  void SendUdp(udp_pcb* pcb, std::span<const std::uint8_t> data, const ip_addr_t& to,
               std::uint16_t to_port, const ip_addr_t& from);
  void Input(std::span<const std::uint8_t> packet, NetworkProtocol protocol);
  void ListenOn(std::uint16_t port);
  void Tick();
  void ScheduleTick();
  void WakeTicks();
  bool NeedsTicks() const;
  void WatchFragments(std::span<const std::uint8_t> packet, NetworkProtocol protocol);
  void ReturnFreedMemory();
  void Shutdown();
  // Ends every open flow of a kind (engine_tcp.cpp, engine_udp.cpp).
  void FinishTcpFlows();
  void FinishUdpFlows();
  err_t Send(pbuf* p);
};

// Takes a dialled descriptor into the flow's upstream, non-blocking; closes it and answers
// false when the loop cannot take it (or there is none).
inline bool AdoptDialed(std::optional<asio::posix::stream_descriptor>& upstream,
                        asio::io_context& io, int fd) {
  if (fd < 0) return false;
  boost::system::error_code ec;
  upstream.emplace(io);
  upstream->assign(fd, ec);
  if (!ec) {
    upstream->non_blocking(true, ec);
    return true;
  }
  ::close(fd);
  upstream.reset();
  return false;
}

}  // namespace trelm::tun
