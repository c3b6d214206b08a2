// Package-internal: one relayed TCP connection.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/container/static_vector.hpp>
#include <cstring>

#include "tun/engine_internal.h"
#include "tun/pbuf_queue.h"

namespace trelm::tun {

// Upstream bytes the wait of an idle flow takes into the flow itself: a short answer
// whole, the first bytes of a longer one.
inline constexpr std::size_t kFirstDownBytes = 64;

// Most pieces of one write upstream: as many as one writev of the reactor takes.
inline constexpr std::size_t kUpWritePieces = 64;
using UpPieces = boost::container::static_vector<asio::const_buffer, kUpWritePieces>;

// tcp_recved for any number of bytes at once, with at most one window update: the stack's
// own takes 16 bits and may announce each part in a bare acknowledgement of its own, each of
// which the system then handles on the engine's thread. Below the stack's threshold the
// update rides on the next segment, as tcp_recved's would.
inline void OpenWindow(tcp_pcb* pcb, std::size_t n) {
  const std::size_t opened = std::min<std::size_t>(std::size_t{pcb->rcv_wnd} + n, TCP_WND_MAX(pcb));
  pcb->rcv_wnd = static_cast<tcpwnd_size_t>(opened);
  if (tcp_update_rcv_ann_wnd(pcb) >= TCP_WND_UPDATE_THRESHOLD) {
    tcp_ack_now(pcb);
    tcp_output(pcb);
  }
}

// One relayed TCP connection: the stack's side (pcb) and the upstream socket.
struct TcpFlow : std::enable_shared_from_this<TcpFlow> {
  TcpFlow(Engine::Impl& impl, tcp_pcb* local)
      : engine(impl), pcb(local), initial_timer(impl.io), idle_timer(impl.io) {}

  Engine::Impl& engine;
  tcp_pcb* pcb;
  route::Meta meta;
  // The initial-read wait, then the wake-up of a dial the loop finishes (its bound).
  asio::steady_timer initial_timer;
  asio::steady_timer idle_timer;
  Clock::time_point last = Clock::now();
  std::optional<asio::posix::stream_descriptor> upstream;
  // What the connection behind `upstream` is told; dropped when the flow ends.
  std::unique_ptr<UpstreamHooks> hooks;
  bool counted = false;
  // kSettingUp: `upstream` only watches the setup's socket, which stays the setup's.
  enum class DialPhase { kNotStarted, kDialing, kSettingUp, kConnected };
  DialPhase dial_phase = DialPhase::kNotStarted;
  // Numbers the setup's waits, so a wake-up of a wait already superseded is ignored.
  std::uint32_t setup_wait = 0;
  // Received from the application and not yet written upstream (not yet acknowledged to
  // the stack's window either, so a slow upstream slows the application down).
  PbufQueue pending;
  bool client_fin = false;
  // A write upstream is under way, straight from the chains at the front of `pending`,
  // which stay there until it is done.
  bool writing_up = false;
  bool up_closed = false;
  // Read from upstream, not yet taken by the stack; held only while such bytes exist.
  RelayBuffer down_buffer;
  std::size_t down_length = 0;
  std::size_t down_offset = 0;
  bool reading_down = false;
  // The last read filled the relay buffer: upstream may have more at once.
  bool down_full = false;
  // Where the wait for upstream's next bytes reads them.
  std::array<std::uint8_t, kFirstDownBytes> first_down;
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
    ArmIdle();
    if (engine.settings.dials_at_accept && engine.settings.dials_at_accept(meta)) {
      StartDial();
      return;
    }
    initial_timer.expires_after(kInitialReadWait);
    initial_timer.async_wait(
        InFlowMemory([self = shared_from_this()](boost::system::error_code ec) {
          if (!ec) self->StartDial();
        }));
  }

  // Callbacks keep the flow alive while they run (ending it drops the engine's reference)
  // and tell the stack when they reset the connection themselves.
  static err_t OnRecv(void* arg, tcp_pcb*, pbuf* p, err_t) {
    auto* flow = static_cast<TcpFlow*>(arg);
    const auto keep = flow->shared_from_this();
    if (p == nullptr) {
      flow->client_fin = true;
    } else {
      flow->pending.Push(p);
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

  void ArmIdle() {
    idle_timer.expires_at(last + engine.Idle());
    idle_timer.async_wait(InFlowMemory([self = shared_from_this()](boost::system::error_code ec) {
      if (ec || self->finished) return;
      if (Clock::now() >= self->last + self->engine.Idle()) {
        self->Finish(false);
      } else {
        self->ArmIdle();
      }
    }));
  }

  // Dials once: as the flow is accepted when its dial needs no initial bytes, else on the
  // first data, on the application's end of stream, or when the initial-read wait is over.
  // On the loop where the loop dial can start it, else on a dial thread.
  void StartDial() {
    if (dial_phase != DialPhase::kNotStarted || finished) return;
    dial_phase = DialPhase::kDialing;
    initial_timer.cancel();
    std::vector<std::byte, FlowAllocator<std::byte>> initial;
    initial.resize(kInitialReadBytes);
    initial.resize(
        pending.CopyFront(reinterpret_cast<std::uint8_t*>(initial.data()), initial.size()));
    if (engine.settings.loop_dial) {
      if (auto dialed = engine.settings.loop_dial(meta, initial)) {
        Dialed(*dialed);
        return;
      }
    }
    asio::post(engine.pool, InFlowMemory([self = shared_from_this(),
                                          ctx = engine.dial_context.ctx,
                                          initial = std::move(initial)] {
      auto dialed = self->engine.dial(ctx, self->meta, initial);
      asio::post(self->engine.io, InFlowMemory([self, dialed = std::move(dialed)]() mutable {
        self->Dialed(dialed);
      }));
    }));
  }

  // A flow that ended meanwhile drops the upstream, which closes it.
  void Dialed(base::Result<Upstream>& dialed) {
    if (!dialed || finished) {
      Finish(false);
      return;
    }
    hooks = dialed->TakeHooks();
    if (hooks && hooks->Setup() != nullptr) {
      dial_phase = DialPhase::kSettingUp;
      AdvanceSetup();
      return;
    }
    if (!AdoptDialed(upstream, engine.io, dialed->TakeFd())) {
      Finish(false);
      return;
    }
    Connected();
  }

  void Connected() {
    dial_phase = DialPhase::kConnected;
    SendWithoutDelay();
    if (engine.settings.stats) engine.settings.stats->ConnOpen();
    counted = true;
    PumpUp();
    PumpDown();
  }

  // The stack hands on the application's segments as they come, without Nagle's algorithm;
  // upstream, a small write must not wait either for the acknowledgement of the one before
  // (an upstream that is no TCP socket refuses the option, which changes nothing).
  void SendWithoutDelay() {
    const int on = 1;
    (void)::setsockopt(upstream->native_handle(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }

  // One step of the setup: done, or a wait for its socket bounded by the step's wake-up.
  void AdvanceSetup() {
    UpstreamSetup& setup = *hooks->Setup();
    auto step = setup.Advance();
    if (!step) {
      Finish(false);
      return;
    }
    if (step->need == UpstreamSetup::Need::kDone) {
      initial_timer.cancel();
      // The socket watched so far is mostly the one that carries the flow: kept as it is.
      const int fd = setup.TakeFd();
      if (!upstream || upstream->native_handle() != fd) {
        StopWatchingSetup();
        if (!AdoptDialed(upstream, engine.io, fd)) {
          Finish(false);
          return;
        }
      } else {
        // Told, so that the relay's reads never wait inside the descriptor.
        boost::system::error_code ec;
        upstream->non_blocking(true, ec);
      }
      Connected();
      return;
    }
    if (!WatchSetupSocket(step->fd)) {
      Finish(false);
      return;
    }
    const std::uint32_t wait = ++setup_wait;
    const auto kind = step->need == UpstreamSetup::Need::kReadable
                          ? asio::posix::descriptor_base::wait_read
                          : asio::posix::descriptor_base::wait_write;
    upstream->async_wait(
        kind, InFlowMemory([self = shared_from_this(), wait](boost::system::error_code ec) {
          if (!self->SetupWaiting(wait)) return;
          if (ec) {
            self->Finish(false);
            return;
          }
          self->initial_timer.cancel();
          self->AdvanceSetup();
        }));
    initial_timer.expires_at(step->wake);
    initial_timer.async_wait(
        InFlowMemory([self = shared_from_this(), wait](boost::system::error_code ec) {
          if (ec || !self->SetupWaiting(wait)) return;
          self->upstream->cancel();
          self->AdvanceSetup();
        }));
  }

  bool SetupWaiting(std::uint32_t wait) const {
    return !finished && dial_phase == DialPhase::kSettingUp && wait == setup_wait;
  }

  // Watches `fd` without owning it (a setup may move to a new socket).
  bool WatchSetupSocket(int fd) {
    if (upstream && upstream->native_handle() == fd) return true;
    StopWatchingSetup();
    boost::system::error_code ec;
    upstream.emplace(engine.io);
    upstream->assign(fd, ec);
    if (!ec) return true;
    upstream->release();
    upstream.reset();
    return false;
  }

  void StopWatchingSetup() {
    if (!upstream) return;
    upstream->release();
    upstream.reset();
  }

  void PumpUp() {
    if (dial_phase != DialPhase::kConnected || writing_up || finished) return;
    if (pending.empty()) {
      if (client_fin && !up_closed) {
        up_closed = true;
        ::shutdown(upstream->native_handle(), SHUT_WR);
        MaybeDone();
      }
      return;
    }
    UpPieces pieces;
    GatherPending(pieces);
    writing_up = true;
    upstream->async_write_some(
        pieces, InFlowMemory([self = shared_from_this()](boost::system::error_code ec,
                                                         std::size_t n) {
          self->writing_up = false;
          if (self->finished) return;
          if (ec) {
            self->Finish(false);
            return;
          }
          self->Wrote(n);
        }));
  }

  // Everything the application sent so far goes upstream in one writev, as far as it takes
  // it: the proxy behind pays for every read and wake-up, so it gets few large writes. What
  // one writev takes reopens the window at once, and the rest follows in the next. Bounded
  // by the receive window, which is all `pending` can hold.
  void GatherPending(UpPieces& pieces) const {
    for (pbuf* chain : pending) {
      for (pbuf* q = chain; q != nullptr; q = q->next) {
        if (q->len == 0) continue;
        if (pieces.size() == kUpWritePieces) return;
        pieces.emplace_back(q->payload, q->len);
        if (q->tot_len == q->len) break;  // the chain's last piece
      }
    }
  }

  void Wrote(std::size_t n) {
    pending.Consume(n);
    if (hooks) hooks->Sent(n);
    if (pcb != nullptr) OpenWindow(pcb, n);
    Touch();
    if (engine.settings.stats) engine.settings.stats->AddUp(static_cast<std::int64_t>(n));
    if (engine.settings.bytes) {
      engine.settings.bytes->AddUp(meta.SrcPort, false, static_cast<std::int64_t>(n));
    }
    PumpUp();
  }

  // Moves what upstream has into the stack for as long as the stack takes it. A read that
  // filled the buffer is followed by another at once; after one that did not, upstream is
  // most likely drained, and the flow waits with a read of a few bytes into itself: no relay
  // buffer is held while it waits, and a pending read (unlike a readiness wait) leaves the
  // descriptor's registration with the reactor as it is.
  void PumpDown() {
    while (dial_phase == DialPhase::kConnected && !finished && pcb != nullptr && !down_closed) {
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
      if (!down_full || !ReadDown()) {
        AwaitDown();
        return;
      }
    }
  }

  void AwaitDown() {
    reading_down = true;
    upstream->async_read_some(
        asio::buffer(first_down),
        InFlowMemory([self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
          self->reading_down = false;
          if (self->finished) return;
          if (ec == asio::error::eof) {
            self->upstream_eof = true;
          } else if (ec) {
            self->Finish(false);
            return;
          } else {
            self->TookFirstDown(n);
          }
          self->PumpDown();
        }));
  }

  // The wait's bytes start the relay buffer; when they filled the flow's few, the rest that
  // upstream has follows them.
  void TookFirstDown(std::size_t n) {
    down_buffer = engine.relay_buffers.Take();
    std::memcpy(down_buffer.get(), first_down.data(), n);
    down_length = n;
    down_offset = 0;
    down_full = false;
    if (n == first_down.size()) ReadDownInto(n);
    if (finished) return;
    if (hooks) hooks->Received(down_length);
    Touch();
  }

  // False when upstream has nothing to read yet.
  bool ReadDown() {
    down_buffer = engine.relay_buffers.Take();
    down_length = 0;
    down_offset = 0;
    if (!ReadDownInto(0)) {
      engine.relay_buffers.Give(std::move(down_buffer));
      return false;
    }
    if (finished) return true;
    if (down_length > 0 && hooks) hooks->Received(down_length);
    Touch();
    return true;
  }

  // Reads into the relay buffer from `at` on (the bytes before it already count in
  // down_length); false when upstream had nothing.
  bool ReadDownInto(std::size_t at) {
    boost::system::error_code ec;
    const std::size_t room = engine.relay_buffers.buffer_size() - at;
    const std::size_t n = upstream->read_some(asio::buffer(down_buffer.get() + at, room), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return false;
    if (ec == asio::error::eof) {
      upstream_eof = true;
    } else if (ec) {
      Finish(false);
    }
    down_length += n;
    down_full = n == room;
    return true;
  }

  void WriteDown() {
    while (down_offset < down_length && pcb != nullptr) {
      const std::size_t room = std::min<std::size_t>(tcp_sndbuf(pcb), 0xffff);
      const std::size_t chunk = std::min(room, down_length - down_offset);
      if (chunk == 0 || tcp_sndqueuelen(pcb) >= TCP_SND_QUEUELEN) break;
      if (tcp_write(pcb, down_buffer.get() + down_offset, static_cast<u16_t>(chunk),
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
    if (down_offset == down_length) engine.relay_buffers.Give(std::move(down_buffer));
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
    pending.Clear();
    if (dial_phase == DialPhase::kSettingUp) {
      StopWatchingSetup();  // the setup closes its socket with the hooks
    } else if (upstream) {
      boost::system::error_code ignored;
      upstream->close(ignored);
    }
    hooks.reset();
    if (counted && engine.settings.stats) engine.settings.stats->ConnClose();
    counted = false;
    engine.flows.erase(this);
  }
};

}  // namespace trelm::tun
