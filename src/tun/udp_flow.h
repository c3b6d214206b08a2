// Package-internal: one relayed UDP flow.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include "tun/engine_internal.h"

namespace trelm::tun {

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
    if (!AdoptDialed(upstream, engine.io, *dialed)) {
      Finish();
      return;
    }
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
    const UdpKey gone = key;  // the map's entry may hold the last reference to this flow
    engine.udp_flows.erase(gone);
  }
};

}  // namespace trelm::tun
