// Package-internal: one relayed UDP flow.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include "tun/engine_internal.h"

namespace trelm::tun {

// One UDP flow relayed to a connected datagram socket upstream. Replies leave through the
// port's listener, from the address the application sent to.
struct UdpFlow : std::enable_shared_from_this<UdpFlow> {
  // Datagrams kept while the dial is under way (their bytes are bounded too).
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
  std::unique_ptr<UpstreamHooks> hooks;
  // An upstream that frames its own datagrams, and the wait on its readable descriptor
  // (which stays the peer's).
  std::unique_ptr<DatagramPeer> peer;
  std::optional<asio::posix::stream_descriptor> peer_wait;
  std::deque<std::vector<std::uint8_t>, FlowAllocator<std::vector<std::uint8_t>>> waiting;
  std::size_t waiting_bytes = 0;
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
    idle_timer.async_wait(InFlowMemory([self = shared_from_this()](boost::system::error_code ec) {
      if (ec || self->finished) return;
      if (Clock::now() >= self->last + self->Limit()) {
        self->Finish();
      } else {
        self->ArmIdle();
      }
    }));
  }

  void Start() {
    ArmIdle();
    asio::post(engine.pool, InFlowMemory([self = shared_from_this(),
                                          ctx = engine.dial_context.ctx] {
      auto dialed = self->engine.dial(ctx, self->meta, {});
      asio::post(self->engine.io, InFlowMemory([self, dialed = std::move(dialed)]() mutable {
        self->Dialed(dialed);
      }));
    }));
  }

  bool Connected() const { return upstream || peer; }

  // What does not fit is lost, as on a wire.
  void Wait(std::span<const std::uint8_t> datagram) {
    const std::size_t size = datagram.size();
    if (waiting.size() >= kWaitingLimit || waiting_bytes + size > kUdpWaitingBytesPerFlow ||
        engine.udp_waiting_bytes + size > kUdpWaitingBytesTotal) {
      return;
    }
    waiting.emplace_back(datagram.begin(), datagram.end());
    waiting_bytes += size;
    engine.udp_waiting_bytes += size;
  }

  void DropWaiting() {
    engine.udp_waiting_bytes -= waiting_bytes;
    waiting_bytes = 0;
    waiting.clear();
  }

  void FromApp(std::span<const std::uint8_t> datagram) {
    if (replied) assured = true;
    last = Clock::now();
    if (!Connected()) {
      Wait(datagram);
      return;
    }
    SendUp(datagram);
  }

  // A datagram the upstream cannot take now is lost, as on a wire.
  void SendUp(std::span<const std::uint8_t> datagram) {
    if (finished) return;
    if (peer) {
      auto sent = peer->Send(std::as_bytes(datagram));
      if (!sent) {
        Finish();
        return;
      }
      if (*sent) CountUp(static_cast<std::int64_t>(datagram.size()));
      return;
    }
    const ssize_t sent =
        ::send(upstream->native_handle(), datagram.data(), datagram.size(), MSG_DONTWAIT);
    if (sent <= 0) return;
    if (hooks) hooks->Sent(static_cast<std::size_t>(sent));
    CountUp(sent);
  }

  void CountUp(std::int64_t n) {
    if (engine.settings.stats) engine.settings.stats->AddUp(n);
    if (engine.settings.bytes) engine.settings.bytes->AddUp(meta.SrcPort, true, n);
  }

  // A flow that ended meanwhile drops the upstream, which closes it.
  void Dialed(base::Result<Upstream>& dialed) {
    if (!dialed || finished || !Adopt(*dialed)) {
      Finish();
      return;
    }
    if (engine.settings.stats) engine.settings.stats->ConnOpen();
    counted = true;
    const auto held = std::exchange(waiting, {});
    DropWaiting();
    for (const auto& datagram : held) SendUp(datagram);
    if (!finished) ReadDown();
  }

  bool Adopt(Upstream& dialed) {
    peer = dialed.TakePeer();
    if (!peer) {
      hooks = dialed.TakeHooks();
      return AdoptDialed(upstream, engine.io, dialed.TakeFd());
    }
    boost::system::error_code ec;
    peer_wait.emplace(engine.io);
    peer_wait->assign(peer->ReadableFd(), ec);
    if (ec) peer_wait.reset();
    return peer_wait.has_value();
  }

  void ReadDown() {
    if (peer) {
      WaitForPeer();
      return;
    }
    upstream->async_read_some(
        asio::buffer(down_buffer),
        InFlowMemory([self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
          if (self->finished) return;
          if (ec) {
            self->Finish();
            return;
          }
          if (n > 0 && self->hooks) self->hooks->Received(n);
          self->ToApp(n);
          self->ReadDown();
        }));
  }

  // Datagrams taken per wake-up, so one busy peer cannot hold the loop.
  static constexpr int kPeerReadsPerWake = 16;

  void WaitForPeer() {
    peer_wait->async_wait(
        asio::posix::descriptor_base::wait_read,
        InFlowMemory([self = shared_from_this()](boost::system::error_code ec) {
          if (self->finished) return;
          if (ec) {
            self->Finish();
            return;
          }
          for (int i = 0; i < kPeerReadsPerWake; ++i) {
            auto got = self->peer->TryReceive(std::as_writable_bytes(std::span(self->down_buffer)));
            if (!got) {
              self->Finish();
              return;
            }
            if (!*got) break;
            self->ToApp(**got);
          }
          self->WaitForPeer();
        }));
  }

  // Counted before it leaves: once the application has the datagram, its bytes are in the
  // counters and the per-application records.
  void ToApp(std::size_t n) {
    replied = true;
    last = Clock::now();
    const auto moved = static_cast<std::int64_t>(n);
    if (engine.settings.stats) engine.settings.stats->AddDown(moved);
    if (engine.settings.bytes) engine.settings.bytes->AddDown(meta.SrcPort, true, moved);
    engine.SendUdp(pcb, std::span(down_buffer).first(n), app_addr, app_port, destination);
  }

  void Finish() {
    if (finished) return;
    finished = true;
    idle_timer.cancel();
    DropWaiting();
    if (upstream) {
      boost::system::error_code ignored;
      upstream->close(ignored);
    }
    if (peer_wait) {
      boost::system::error_code ignored;
      peer_wait->cancel(ignored);
      peer_wait->release();  // the descriptor is the peer's to close
    }
    peer.reset();
    hooks.reset();
    if (counted && engine.settings.stats) engine.settings.stats->ConnClose();
    counted = false;
    engine.udp_open.fetch_sub(1);
    const UdpKey gone = key;  // the map's entry may hold the last reference to this flow
    engine.udp_flows.erase(gone);
  }
};

}  // namespace trelm::tun
