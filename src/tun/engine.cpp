#include "tun/engine.h"

#include <sys/socket.h>
#include <unistd.h>

#include <utility>

#include <bitset>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <atomic>
#include <map>
#include <tuple>

#include "base/log.h"
#include "tun/event_loop_impl.h"

extern "C" {
#include "lwip/init.h"
#include "lwip/ip.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/tcp.h"
#include "lwip/timeouts.h"
#include "lwip/udp.h"
}

// lwIP's clock, in milliseconds.
extern "C" u32_t sys_now(void) {
  using namespace std::chrono;
  return static_cast<u32_t>(
      duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

namespace trelm::tun {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// lwIP's TCP timer period.
constexpr auto kTimerInterval = std::chrono::milliseconds(250);
constexpr std::uint8_t kTcpSynFlag = 0x02;
constexpr std::uint8_t kTcpAckFlag = 0x10;
// Connections in the handshake at once; further new connections are dropped (the
// application's SYN is retransmitted later).
constexpr int kMaxHandshakes = 2048;

bool TooManyHandshakes() {
  int in_handshake = 0;
  for (tcp_pcb* pcb = tcp_active_pcbs; pcb != nullptr; pcb = pcb->next) {
    if (pcb->state == SYN_RCVD && ++in_handshake >= kMaxHandshakes) return true;
  }
  return false;
}
constexpr std::uint8_t kProtocolTcp = 6;
constexpr std::uint8_t kProtocolUdp = 17;

base::IPAddr AddrOf(const ip_addr_t& addr) {
  if (IP_GET_TYPE(&addr) == IPADDR_TYPE_V6) {
    std::array<std::uint8_t, 16> bytes;
    std::memcpy(bytes.data(), ip_2_ip6(&addr)->addr, 16);
    return base::IPAddr::From16(bytes);
  }
  std::array<std::uint8_t, 4> bytes;
  std::memcpy(bytes.data(), &ip_2_ip4(&addr)->addr, 4);
  return base::IPAddr::From4(bytes);
}

}  // namespace

struct TcpFlow;
struct UdpFlow;
struct DnsTcpFlow;

// A UDP flow: the application's address and port and the destination it sent to.
using UdpKey = std::tuple<std::string, std::uint16_t, std::string, std::uint16_t>;

struct Engine::Impl : std::enable_shared_from_this<Engine::Impl> {
  Impl(LinkEndpoint& link, DialFunc dial_func, std::uint32_t link_mtu)
      : endpoint(link),
        io(IoContext(link.loop())),
        dial(std::move(dial_func)),
        mtu(link_mtu),
        timer(io),
        pool(kDialThreads),
        dial_context(base::WithCancel(base::Context::Background())) {}

  LinkEndpoint& endpoint;
  asio::io_context& io;
  DialFunc dial;
  std::uint32_t mtu;
  EngineSettings settings;
  netif nif{};
  asio::steady_timer timer;
  asio::thread_pool pool;
  base::CancelableContext dial_context;
  std::bitset<65536> listening;
  std::vector<tcp_pcb*> listeners;
  std::unordered_map<TcpFlow*, std::shared_ptr<TcpFlow>> flows;
  std::unordered_map<DnsTcpFlow*, std::shared_ptr<DnsTcpFlow>> dns_flows;
  std::bitset<65536> udp_listening;
  std::vector<udp_pcb*> udp_listeners;
  std::map<UdpKey, std::shared_ptr<UdpFlow>> udp_flows;
  std::atomic<std::int64_t> udp_open{0};
  std::atomic<std::int64_t> udp_limit_logged{0};
  std::vector<std::uint8_t> scratch;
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

  base::Status Start();
  void UdpListenOn(std::uint16_t port);
  void UdpReceived(udp_pcb* pcb, pbuf* p, const ip_addr_t& src, std::uint16_t src_port);
  bool AcquireUdpFlow();
  void SendUdp(udp_pcb* pcb, std::span<const std::uint8_t> data, const ip_addr_t& to,
               std::uint16_t to_port, const ip_addr_t& from);
  void Input(std::span<const std::uint8_t> packet, NetworkProtocol protocol);
  void ListenOn(std::uint16_t port);
  void Tick();
  void Shutdown();
  err_t Send(pbuf* p);
};

// One relayed TCP connection: the stack's side (pcb) and the upstream socket.
struct TcpFlow : std::enable_shared_from_this<TcpFlow> {
  TcpFlow(Engine::Impl& impl, tcp_pcb* local)
      : engine(impl), pcb(local), initial_timer(impl.io), idle_timer(impl.io) {}

  Engine::Impl& engine;
  tcp_pcb* pcb;
  route::Meta meta;
  asio::steady_timer initial_timer;
  asio::steady_timer idle_timer;
  Clock::time_point last = Clock::now();
  std::optional<asio::posix::stream_descriptor> upstream;
  bool counted = false;
  bool dial_started = false;
  // Received from the application and not yet written upstream (not yet acknowledged to
  // the stack's window either, so a slow upstream slows the application down).
  // One chain per delivery: a chain's length field is 16 bits, the window is larger.
  std::deque<pbuf*> pending;
  bool client_fin = false;
  bool writing_up = false;
  bool up_closed = false;
  std::vector<std::uint8_t> up_buffer;
  // Read from upstream, not yet taken by the stack.
  std::vector<std::uint8_t> down_buffer;
  std::size_t down_length = 0;
  std::size_t down_offset = 0;
  bool reading_down = false;
  bool upstream_eof = false;
  bool down_closed = false;
  bool finished = false;
  bool aborted = false;

  void Accepted() {
    tcp_arg(pcb, this);
    tcp_recv(pcb, &TcpFlow::OnRecv);
    tcp_sent(pcb, &TcpFlow::OnSent);
    tcp_err(pcb, &TcpFlow::OnError);
    tcp_nagle_disable(pcb);
    initial_timer.expires_after(kInitialReadWait);
    initial_timer.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (!ec) self->StartDial();
    });
    ArmIdle();
  }

  // Callbacks keep the flow alive while they run (ending it drops the engine's reference)
  // and tell the stack when they reset the connection themselves.
  static err_t OnRecv(void* arg, tcp_pcb*, pbuf* p, err_t) {
    auto* flow = static_cast<TcpFlow*>(arg);
    const auto keep = flow->shared_from_this();
    if (p == nullptr) {
      flow->client_fin = true;
    } else {
      flow->pending.push_back(p);
    }
    flow->Touch();
    flow->StartDial();
    flow->PumpUp();
    return flow->aborted ? ERR_ABRT : ERR_OK;
  }

  static err_t OnSent(void* arg, tcp_pcb*, u16_t) {
    auto* flow = static_cast<TcpFlow*>(arg);
    const auto keep = flow->shared_from_this();
    flow->Touch();
    flow->PumpDown();
    return flow->aborted ? ERR_ABRT : ERR_OK;
  }

  static void OnError(void* arg, err_t) {
    auto* flow = static_cast<TcpFlow*>(arg);
    const auto keep = flow->shared_from_this();
    flow->pcb = nullptr;  // already freed by the stack
    flow->Finish(false);
  }

  void Touch() { last = Clock::now(); }

  std::size_t CopyPending(std::uint8_t* out, std::size_t max) const {
    std::size_t done = 0;
    for (pbuf* chain : pending) {
      if (done == max) break;
      const auto take = static_cast<u16_t>(std::min<std::size_t>(chain->tot_len, max - done));
      done += pbuf_copy_partial(chain, out + done, take, 0);
    }
    return done;
  }

  void ConsumePending(std::size_t n) {
    while (n > 0 && !pending.empty()) {
      pbuf* chain = pending.front();
      if (n >= chain->tot_len) {
        n -= chain->tot_len;
        pbuf_free(chain);
        pending.pop_front();
      } else {
        pending.front() = pbuf_free_header(chain, static_cast<u16_t>(n));
        n = 0;
      }
    }
  }

  void ArmIdle() {
    idle_timer.expires_at(last + engine.Idle());
    idle_timer.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (ec || self->finished) return;
      if (Clock::now() >= self->last + self->engine.Idle()) {
        self->Finish(false);
      } else {
        self->ArmIdle();
      }
    });
  }

  // Dials once: on the first data, on the application's end of stream, or when the
  // initial-read wait is over.
  void StartDial() {
    if (dial_started || finished) return;
    dial_started = true;
    initial_timer.cancel();
    std::vector<std::byte> initial;
    initial.resize(kInitialReadBytes);
    initial.resize(CopyPending(reinterpret_cast<std::uint8_t*>(initial.data()), initial.size()));
    asio::post(engine.pool, [self = shared_from_this(), ctx = engine.dial_context.ctx,
                             initial = std::move(initial)] {
      auto dialed = self->engine.dial(ctx, self->meta, initial);
      asio::post(self->engine.io, [self, dialed = std::move(dialed)] { self->Dialed(dialed); });
    });
  }

  void Dialed(const base::Result<int>& dialed) {
    if (!dialed) {
      Finish(false);
      return;
    }
    if (finished) {
      ::close(*dialed);
      return;
    }
    boost::system::error_code ec;
    upstream.emplace(engine.io);
    upstream->assign(*dialed, ec);
    if (ec) {
      ::close(*dialed);
      upstream.reset();
      Finish(false);
      return;
    }
    upstream->non_blocking(true, ec);
    if (engine.settings.stats) engine.settings.stats->ConnOpen();
    counted = true;
    PumpUp();
    PumpDown();
  }

  void PumpUp() {
    if (!upstream || writing_up || finished) return;
    if (pending.empty()) {
      if (client_fin && !up_closed) {
        up_closed = true;
        ::shutdown(upstream->native_handle(), SHUT_WR);
        MaybeDone();
      }
      return;
    }
    up_buffer.resize(kTcpBufferSize);
    const std::size_t n = CopyPending(up_buffer.data(), up_buffer.size());
    up_buffer.resize(n);
    writing_up = true;
    asio::async_write(*upstream, asio::buffer(up_buffer),
                      [self = shared_from_this(), n](boost::system::error_code ec, std::size_t) {
                        self->writing_up = false;
                        if (self->finished) return;
                        if (ec) {
                          self->Finish(false);
                          return;
                        }
                        self->Wrote(n);
                      });
  }

  void Wrote(std::size_t n) {
    ConsumePending(n);
    if (pcb != nullptr) tcp_recved(pcb, static_cast<u16_t>(n));
    Touch();
    if (engine.settings.stats) engine.settings.stats->AddUp(static_cast<std::int64_t>(n));
    if (engine.settings.bytes) {
      engine.settings.bytes->AddUp(meta.SrcPort, false, static_cast<std::int64_t>(n));
    }
    PumpUp();
  }

  void PumpDown() {
    if (!upstream || finished || pcb == nullptr || down_closed) return;
    if (down_offset < down_length) {
      WriteDown();
      if (down_offset < down_length) return;  // waits for the stack to send some
    }
    if (upstream_eof) {
      down_closed = true;
      tcp_shutdown(pcb, 0, 1);
      MaybeDone();
      return;
    }
    if (reading_down) return;
    down_buffer.resize(kTcpBufferSize);
    reading_down = true;
    upstream->async_read_some(
        asio::buffer(down_buffer),
        [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
          self->reading_down = false;
          if (self->finished) return;
          if (ec == asio::error::eof) {
            self->upstream_eof = true;
          } else if (ec) {
            self->Finish(false);
            return;
          }
          self->down_length = n;
          self->down_offset = 0;
          self->Touch();
          self->PumpDown();
        });
  }

  void WriteDown() {
    while (down_offset < down_length && pcb != nullptr) {
      const std::size_t room = std::min<std::size_t>(tcp_sndbuf(pcb), 0xffff);
      const std::size_t chunk = std::min(room, down_length - down_offset);
      if (chunk == 0 || tcp_sndqueuelen(pcb) >= TCP_SND_QUEUELEN) break;
      if (tcp_write(pcb, down_buffer.data() + down_offset, static_cast<u16_t>(chunk),
                    TCP_WRITE_FLAG_COPY) != ERR_OK) {
        break;
      }
      down_offset += chunk;
      if (engine.settings.stats) {
        engine.settings.stats->AddDown(static_cast<std::int64_t>(chunk));
      }
      if (engine.settings.bytes) {
        engine.settings.bytes->AddDown(meta.SrcPort, false, static_cast<std::int64_t>(chunk));
      }
    }
    if (pcb != nullptr) tcp_output(pcb);
  }

  void MaybeDone() {
    if (up_closed && down_closed) Finish(true);
  }

  // Ends the flow: a graceful close when both directions finished, otherwise a reset.
  void Finish(bool graceful) {
    if (finished) return;
    finished = true;
    initial_timer.cancel();
    idle_timer.cancel();
    if (pcb != nullptr) {
      tcp_arg(pcb, nullptr);
      tcp_recv(pcb, nullptr);
      tcp_sent(pcb, nullptr);
      tcp_err(pcb, nullptr);
      if (!graceful || tcp_close(pcb) != ERR_OK) {
        tcp_abort(pcb);
        aborted = true;
      }
      pcb = nullptr;
    }
    for (pbuf* chain : pending) pbuf_free(chain);
    pending.clear();
    if (upstream) {
      boost::system::error_code ignored;
      upstream->close(ignored);
    }
    if (counted && engine.settings.stats) engine.settings.stats->ConnClose();
    counted = false;
    engine.flows.erase(this);
  }
};


// One UDP flow relayed to a connected datagram socket upstream. Replies leave through the
// port's listener, from the address the application sent to.
struct UdpFlow : std::enable_shared_from_this<UdpFlow> {
  // Datagrams kept while the dial is under way.
  static constexpr std::size_t kWaitingLimit = 64;

  UdpFlow(Engine::Impl& impl, udp_pcb* listener, UdpKey flow_key)
      : engine(impl), pcb(listener), key(std::move(flow_key)), idle_timer(impl.io) {}

  Engine::Impl& engine;
  udp_pcb* pcb;
  UdpKey key;
  ip_addr_t app_addr{};
  std::uint16_t app_port = 0;
  ip_addr_t destination{};
  route::Meta meta;
  std::optional<asio::posix::stream_descriptor> upstream;
  std::deque<std::vector<std::uint8_t>> waiting;
  std::vector<std::uint8_t> down_buffer = std::vector<std::uint8_t>(kUdpBufferSize);
  asio::steady_timer idle_timer;
  Clock::time_point last = Clock::now();
  bool replied = false;
  bool assured = false;
  bool counted = false;
  bool finished = false;

  // Until the application has sent again after a first reply, a silent flow ends early.
  std::chrono::nanoseconds Limit() const {
    const auto idle = engine.Idle();
    const auto unreplied = engine.UnrepliedIdle();
    return (!assured && unreplied < idle) ? unreplied : idle;
  }

  void ArmIdle() {
    idle_timer.expires_at(last + Limit());
    idle_timer.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (ec || self->finished) return;
      if (Clock::now() >= self->last + self->Limit()) {
        self->Finish();
      } else {
        self->ArmIdle();
      }
    });
  }

  void Start() {
    ArmIdle();
    asio::post(engine.pool, [self = shared_from_this(), ctx = engine.dial_context.ctx] {
      auto dialed = self->engine.dial(ctx, self->meta, {});
      asio::post(self->engine.io, [self, dialed = std::move(dialed)] { self->Dialed(dialed); });
    });
  }

  void FromApp(std::span<const std::uint8_t> datagram) {
    if (replied) assured = true;
    last = Clock::now();
    if (!upstream) {
      if (waiting.size() < kWaitingLimit) waiting.emplace_back(datagram.begin(), datagram.end());
      return;
    }
    SendUp(datagram);
  }

  void SendUp(std::span<const std::uint8_t> datagram) {
    const ssize_t sent =
        ::send(upstream->native_handle(), datagram.data(), datagram.size(), MSG_DONTWAIT);
    if (sent <= 0) return;  // a datagram the socket cannot take now is lost, as on a wire
    if (engine.settings.stats) engine.settings.stats->AddUp(sent);
    if (engine.settings.bytes) engine.settings.bytes->AddUp(meta.SrcPort, true, sent);
  }

  void Dialed(const base::Result<int>& dialed) {
    if (!dialed) {
      Finish();
      return;
    }
    if (finished) {
      ::close(*dialed);
      return;
    }
    boost::system::error_code ec;
    upstream.emplace(engine.io);
    upstream->assign(*dialed, ec);
    if (ec) {
      ::close(*dialed);
      upstream.reset();
      Finish();
      return;
    }
    upstream->non_blocking(true, ec);
    if (engine.settings.stats) engine.settings.stats->ConnOpen();
    counted = true;
    for (const auto& datagram : waiting) SendUp(datagram);
    waiting.clear();
    ReadDown();
  }

  void ReadDown() {
    upstream->async_read_some(
        asio::buffer(down_buffer),
        [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
          if (self->finished) return;
          if (ec) {
            self->Finish();
            return;
          }
          self->replied = true;
          self->last = Clock::now();
          self->engine.SendUdp(self->pcb, std::span(self->down_buffer).first(n),
                               self->app_addr, self->app_port, self->destination);
          const auto moved = static_cast<std::int64_t>(n);
          if (self->engine.settings.stats) self->engine.settings.stats->AddDown(moved);
          if (self->engine.settings.bytes) {
            self->engine.settings.bytes->AddDown(self->meta.SrcPort, true, moved);
          }
          self->ReadDown();
        });
  }

  void Finish() {
    if (finished) return;
    finished = true;
    idle_timer.cancel();
    if (upstream) {
      boost::system::error_code ignored;
      upstream->close(ignored);
    }
    if (counted && engine.settings.stats) engine.settings.stats->ConnClose();
    counted = false;
    engine.udp_open.fetch_sub(1);
    engine.udp_flows.erase(key);
  }
};

// DNS over TCP on port 53: length-framed queries answered by the responder, one at a time.
struct DnsTcpFlow : std::enable_shared_from_this<DnsTcpFlow> {
  static constexpr auto kReadWait = std::chrono::seconds(10);

  DnsTcpFlow(Engine::Impl& impl, tcp_pcb* local) : engine(impl), pcb(local), deadline(impl.io) {}

  Engine::Impl& engine;
  tcp_pcb* pcb;
  std::vector<std::uint8_t> received;
  asio::steady_timer deadline;
  bool answering = false;
  bool finished = false;
  bool aborted = false;

  void Accepted() {
    tcp_arg(pcb, this);
    tcp_recv(pcb, &DnsTcpFlow::OnRecv);
    tcp_err(pcb, &DnsTcpFlow::OnError);
    tcp_nagle_disable(pcb);
    ArmDeadline();
  }

  void ArmDeadline() {
    deadline.expires_after(kReadWait);
    deadline.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (!ec && !self->answering) self->Finish();
    });
  }

  static err_t OnRecv(void* arg, tcp_pcb* pcb, pbuf* p, err_t) {
    auto* flow = static_cast<DnsTcpFlow*>(arg);
    const auto keep = flow->shared_from_this();
    if (p == nullptr) {
      flow->Finish();
      return flow->aborted ? ERR_ABRT : ERR_OK;
    }
    const std::size_t old = flow->received.size();
    flow->received.resize(old + p->tot_len);
    pbuf_copy_partial(p, flow->received.data() + old, p->tot_len, 0);
    tcp_recved(pcb, p->tot_len);
    pbuf_free(p);
    flow->Next();
    return ERR_OK;
  }

  static void OnError(void* arg, err_t) {
    auto* flow = static_cast<DnsTcpFlow*>(arg);
    const auto keep = flow->shared_from_this();
    flow->pcb = nullptr;
    flow->Finish();
  }

  void Next() {
    if (answering || finished || received.size() < 2) return;
    const std::size_t length = std::size_t{received[0]} << 8 | received[1];
    if (received.size() < 2 + length) return;
    std::vector<std::uint8_t> query(received.begin() + 2, received.begin() + 2 + length);
    received.erase(received.begin(), received.begin() + 2 + length);
    answering = true;
    asio::post(engine.pool, [self = shared_from_this(), query = std::move(query)] {
      auto answer = self->engine.settings.dns(query);
      asio::post(self->engine.io, [self, answer = std::move(answer)] { self->Answered(answer); });
    });
  }

  void Answered(const base::Result<std::vector<std::uint8_t>>& answer) {
    answering = false;
    if (finished) return;
    if (!answer || answer->size() > 0xffff || pcb == nullptr) {
      Finish();
      return;
    }
    std::vector<std::uint8_t> framed(2 + answer->size());
    framed[0] = static_cast<std::uint8_t>(answer->size() >> 8);
    framed[1] = static_cast<std::uint8_t>(answer->size());
    std::copy(answer->begin(), answer->end(), framed.begin() + 2);
    if (tcp_write(pcb, framed.data(), static_cast<u16_t>(std::min<std::size_t>(framed.size(),
                                                                                0xffff)),
                  TCP_WRITE_FLAG_COPY) != ERR_OK ||
        (framed.size() > 0xffff &&
         tcp_write(pcb, framed.data() + 0xffff, static_cast<u16_t>(framed.size() - 0xffff),
                   TCP_WRITE_FLAG_COPY) != ERR_OK)) {
      Finish();
      return;
    }
    tcp_output(pcb);
    ArmDeadline();
    Next();
  }

  void Finish() {
    if (finished) return;
    finished = true;
    deadline.cancel();
    if (pcb != nullptr) {
      tcp_arg(pcb, nullptr);
      tcp_recv(pcb, nullptr);
      tcp_err(pcb, nullptr);
      if (tcp_close(pcb) != ERR_OK) {
        tcp_abort(pcb);
        aborted = true;
      }
      pcb = nullptr;
    }
    engine.dns_flows.erase(this);
  }
};

namespace {

void OnUdpRecv(void* arg, udp_pcb* pcb, pbuf* p, const ip_addr_t* addr, u16_t port) {
  static_cast<Engine::Impl*>(arg)->UdpReceived(pcb, p, *addr, port);
}

}  // namespace

void Engine::Impl::UdpListenOn(std::uint16_t port) {
  if (udp_listening.test(port)) return;
  udp_pcb* pcb = udp_new_ip_type(IPADDR_TYPE_ANY);
  if (pcb == nullptr) return;
  if (udp_bind(pcb, IP_ANY_TYPE, port) != ERR_OK) {
    udp_remove(pcb);
    return;
  }
  udp_recv(pcb, OnUdpRecv, this);
  udp_listening.set(port);
  udp_listeners.push_back(pcb);
}

void Engine::Impl::SendUdp(udp_pcb* pcb, std::span<const std::uint8_t> data,
                           const ip_addr_t& to, std::uint16_t to_port, const ip_addr_t& from) {
  if (closed || data.size() > 0xffff) return;
  pbuf* p = pbuf_alloc(PBUF_TRANSPORT, static_cast<u16_t>(data.size()), PBUF_RAM);
  if (p == nullptr) return;
  pbuf_take(p, data.data(), static_cast<u16_t>(data.size()));
  udp_sendto_if_src(pcb, p, &to, to_port, &nif, &from);
  pbuf_free(p);
}

bool Engine::Impl::AcquireUdpFlow() {
  const std::int64_t limit = UdpFlowLimit();
  if (udp_open.fetch_add(1) + 1 <= limit) return true;
  udp_open.fetch_sub(1);
  const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  std::int64_t logged = udp_limit_logged.load();
  const bool due = logged == 0 || now - logged >= std::chrono::nanoseconds(std::chrono::minutes(1)).count();
  if (due && udp_limit_logged.compare_exchange_strong(logged, now)) {
    base::Log("tun: {} UDP flows are open at once; new UDP flows are dropped until some end "
              "(this keeps the machine's own UDP ports from running out)",
              limit);
  }
  return false;
}

void Engine::Impl::UdpReceived(udp_pcb* pcb, pbuf* p, const ip_addr_t& src,
                               std::uint16_t src_port) {
  const ip_addr_t destination = *ip_current_dest_addr();
  std::vector<std::uint8_t> datagram(p->tot_len);
  pbuf_copy_partial(p, datagram.data(), p->tot_len, 0);
  pbuf_free(p);
  if (closed) return;
  if (pcb->local_port == kDnsPort && settings.dns) {
    asio::post(pool, [self = shared_from_this(), pcb, src, src_port, destination,
                      query = std::move(datagram)] {
      auto answer = self->settings.dns(query);
      if (!answer) return;  // no answer; the application asks again
      asio::post(self->io, [self, pcb, src, src_port, destination,
                            answer = std::move(*answer)] {
        self->SendUdp(pcb, answer, src, src_port, destination);
      });
    });
    return;
  }
  UdpKey key{AddrOf(src).String(), src_port, AddrOf(destination).String(), pcb->local_port};
  if (auto found = udp_flows.find(key); found != udp_flows.end()) {
    found->second->FromApp(datagram);
    return;
  }
  if (!AcquireUdpFlow()) return;
  auto flow = std::make_shared<UdpFlow>(*this, pcb, key);
  ip_addr_copy(flow->app_addr, src);
  flow->app_port = src_port;
  ip_addr_copy(flow->destination, destination);
  flow->meta.IP = AddrOf(destination);
  flow->meta.Port = pcb->local_port;
  flow->meta.SrcPort = src_port;
  flow->meta.UDP = true;
  udp_flows.emplace(key, flow);
  flow->Start();
  flow->FromApp(datagram);
}

namespace {

err_t OnAccept(void* arg, tcp_pcb* pcb, err_t err) {
  auto* engine = static_cast<Engine::Impl*>(arg);
  if (err != ERR_OK || pcb == nullptr || engine->closed) return ERR_VAL;
  if (pcb->local_port == kDnsPort && engine->settings.dns) {
    auto flow = std::make_shared<DnsTcpFlow>(*engine, pcb);
    engine->dns_flows.emplace(flow.get(), flow);
    flow->Accepted();
    return ERR_OK;
  }
  auto flow = std::make_shared<TcpFlow>(*engine, pcb);
  flow->meta.IP = AddrOf(pcb->local_ip);
  flow->meta.Port = pcb->local_port;
  flow->meta.SrcPort = pcb->remote_port;
  engine->flows.emplace(flow.get(), flow);
  flow->Accepted();
  return ERR_OK;
}

err_t NetifOutput4(netif* nif, pbuf* p, const ip4_addr_t*) {
  return static_cast<Engine::Impl*>(nif->state)->Send(p);
}

err_t NetifOutput6(netif* nif, pbuf* p, const ip6_addr_t*) {
  return static_cast<Engine::Impl*>(nif->state)->Send(p);
}

err_t NetifInit(netif* nif) {
  auto* engine = static_cast<Engine::Impl*>(nif->state);
  nif->name[0] = 't';
  nif->name[1] = 'u';
  nif->mtu = static_cast<u16_t>(engine->mtu);
  nif->output = NetifOutput4;
  nif->output_ip6 = NetifOutput6;
  return ERR_OK;
}

}  // namespace

err_t Engine::Impl::Send(pbuf* p) {
  scratch.resize(p->tot_len);
  pbuf_copy_partial(p, scratch.data(), p->tot_len, 0);
  // A full queue drops the packet; the stack retransmits.
  endpoint.WritePacket(scratch);
  return ERR_OK;
}

base::Status Engine::Impl::Start() {
  static std::once_flag lwip_ready;
  std::call_once(lwip_ready, [] { lwip_init(); });
  ip4_addr_t addr, mask, gateway;
  IP4_ADDR(&addr, 10, 0, 0, 1);
  IP4_ADDR(&mask, 0, 0, 0, 0);
  IP4_ADDR(&gateway, 0, 0, 0, 0);
  if (netif_add(&nif, &addr, &mask, &gateway, this, NetifInit, ip_input) == nullptr) {
    return base::Fail(base::Errorf("create NIC: {}", "netif_add failed"));
  }
  // The IPv6 address is rewritten per packet like the IPv4 one; its state stays valid.
  nif.ip6_addr_state[0] = IP6_ADDR_PREFERRED;
  IP_SET_TYPE_VAL(nif.ip6_addr[0], IPADDR_TYPE_V6);
  netif_set_default(&nif);
  netif_set_link_up(&nif);
  netif_set_up(&nif);
  endpoint.Attach([this](std::span<const std::uint8_t> packet, NetworkProtocol protocol) {
    Input(packet, protocol);
  });
  Tick();
  return base::Ok();
}

void Engine::Impl::Tick() {
  sys_check_timeouts();
  timer.expires_after(kTimerInterval);
  timer.async_wait([self = shared_from_this()](boost::system::error_code ec) {
    if (!ec && !self->closed) self->Tick();
  });
}

void Engine::Impl::ListenOn(std::uint16_t port) {
  if (listening.test(port)) return;
  tcp_pcb* pcb = tcp_new_ip_type(IPADDR_TYPE_ANY);
  if (pcb == nullptr) return;
  if (tcp_bind(pcb, IP_ANY_TYPE, port) != ERR_OK) {
    tcp_abort(pcb);
    return;
  }
  tcp_pcb* listener = tcp_listen_with_backlog(pcb, TCP_DEFAULT_LISTEN_BACKLOG);
  if (listener == nullptr) {
    tcp_abort(pcb);
    return;
  }
  tcp_arg(listener, this);
  tcp_accept(listener, OnAccept);
  listening.set(port);
  listeners.push_back(listener);
}

// Stock lwIP accepts only packets for its own address: the interface takes each packet's
// destination as its address just before input, written directly so that no address-change
// handling runs (it would reset the connections of the previous address).
void Engine::Impl::Input(std::span<const std::uint8_t> packet, NetworkProtocol protocol) {
  if (closed) return;
  std::size_t transport = 0;
  std::uint8_t next = 0;
  if (protocol == NetworkProtocol::kIPv4) {
    if (packet.size() < 20) return;
    std::memcpy(&ip_2_ip4(&nif.ip_addr)->addr, packet.data() + 16, 4);
    transport = (packet[0] & 0x0f) * 4u;
    next = packet[9];
  } else {
    if (packet.size() < 40) return;
    std::memcpy(ip_2_ip6(&nif.ip6_addr[0])->addr, packet.data() + 24, 16);
    ip6_addr_clear_zone(ip_2_ip6(&nif.ip6_addr[0]));
    transport = 40;
    next = packet[6];
  }
  if (next == kProtocolUdp && packet.size() >= transport + 8) {
    UdpListenOn(static_cast<std::uint16_t>(packet[transport + 2] << 8 | packet[transport + 3]));
  }
  if (next == kProtocolTcp && packet.size() >= transport + 14 &&
      (packet[transport + 13] & (kTcpSynFlag | kTcpAckFlag)) == kTcpSynFlag) {
    if (TooManyHandshakes()) return;
    ListenOn(static_cast<std::uint16_t>(packet[transport + 2] << 8 | packet[transport + 3]));
  }
  pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(packet.size()), PBUF_RAM);
  if (p == nullptr) return;
  pbuf_take(p, packet.data(), static_cast<u16_t>(packet.size()));
  if (nif.input(p, &nif) != ERR_OK) pbuf_free(p);
}

void Engine::Impl::Shutdown() {
  if (closed) return;
  closed = true;
  dial_context.cancel();
  timer.cancel();
  auto open = flows;
  for (auto& [raw, flow] : open) flow->Finish(false);
  auto open_dns = dns_flows;
  for (auto& [raw, flow] : open_dns) flow->Finish();
  auto open_udp = udp_flows;
  for (auto& [key, flow] : open_udp) flow->Finish();
  for (udp_pcb* listener : udp_listeners) udp_remove(listener);
  udp_listeners.clear();
  udp_listening.reset();
  for (tcp_pcb* listener : listeners) tcp_close(listener);
  listeners.clear();
  // Gracefully closed connections linger in the stack's global lists (closing, time-wait)
  // and would keep their ports from the next engine's listeners.
  while (tcp_active_pcbs != nullptr) tcp_abort(tcp_active_pcbs);
  while (tcp_tw_pcbs != nullptr) tcp_abort(tcp_tw_pcbs);
  listening.reset();
  endpoint.Attach(nullptr);
  netif_remove(&nif);
}

Option WithStats(ConnCounter* counter) {
  return [counter](EngineSettings& settings) { settings.stats = counter; };
}

Option WithByteAttribution(ByteAttributor* attributor) {
  return [attributor](EngineSettings& settings) { settings.bytes = attributor; };
}

Option WithDNS(DNSResponder responder) {
  return [responder = std::move(responder)](EngineSettings& settings) {
    settings.dns = responder;
  };
}

base::Result<std::unique_ptr<Engine>> Engine::New(LinkEndpoint& endpoint, DialFunc dialer,
                                                  std::uint32_t mtu,
                                                  std::vector<Option> options) {
  auto impl = std::make_shared<Impl>(endpoint, std::move(dialer), mtu);
  for (const auto& option : options) option(impl->settings);
  base::Status started;
  endpoint.loop().Run([&] { started = impl->Start(); });
  if (!started) return base::Fail(started.error());
  return std::unique_ptr<Engine>(new Engine(std::move(impl)));
}

Engine::~Engine() { Close(); }

base::Status Engine::Close() {
  if (!impl_) return base::Ok();
  impl_->endpoint.loop().Run([impl = impl_] { impl->Shutdown(); });
  impl_->pool.join();
  // Dials that finished meanwhile have posted their results; they see the engine closed.
  impl_->endpoint.loop().Run([] {});
  impl_.reset();
  return base::Ok();
}

}  // namespace trelm::tun
