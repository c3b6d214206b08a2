// Package-internal: DNS over TCP answered by the responder.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <array>

#include "tun/engine_internal.h"
#include "tun/pbuf_queue.h"

namespace trelm::tun {

// DNS over TCP on port 53: length-framed queries answered by the responder, one at a time.
// Bytes are acknowledged to the stack only once their query is taken, so a client that
// sends faster than it is answered fills one receive window and then waits. A client that
// half-closes after its queries still gets every answer before the connection closes.
struct DnsTcpFlow : std::enable_shared_from_this<DnsTcpFlow> {
  static constexpr auto kReadWait = std::chrono::seconds(10);

  enum class Phase : std::uint8_t { kReading, kAnswering, kDone };

  DnsTcpFlow(Engine::Impl& impl, tcp_pcb* local) : engine(impl), pcb(local), deadline(impl.io) {}

  Engine::Impl& engine;
  tcp_pcb* pcb;
  Phase phase = Phase::kReading;
  // The client sent its end of stream; no more queries will come.
  bool client_done = false;
  bool aborted = false;
  // Received, not yet taken as a query.
  PbufQueue received;
  asio::steady_timer deadline;

  void Accepted() {
    tcp_arg(pcb, this);
    tcp_recv(pcb, &DnsTcpFlow::OnRecv);
    tcp_err(pcb, &DnsTcpFlow::OnError);
    tcp_nagle_disable(pcb);
    ArmDeadline();
  }

  void ArmDeadline() {
    deadline.expires_after(kReadWait);
    deadline.async_wait(InFlowMemory([self = shared_from_this()](boost::system::error_code ec) {
      if (!ec && self->phase == Phase::kReading) self->Finish();
    }));
  }

  static err_t OnRecv(void* arg, tcp_pcb*, pbuf* p, err_t) {
    auto* flow = static_cast<DnsTcpFlow*>(arg);
    const auto keep = flow->shared_from_this();
    if (p == nullptr) {
      flow->client_done = true;
    } else {
      flow->received.Push(p);
    }
    flow->Next();
    return flow->aborted ? ERR_ABRT : ERR_OK;
  }

  static void OnError(void* arg, err_t) {
    auto* flow = static_cast<DnsTcpFlow*>(arg);
    const auto keep = flow->shared_from_this();
    flow->pcb = nullptr;
    flow->Finish();
  }

  // Takes the next whole query, if one has arrived; with none and the client done, ends.
  void Next() {
    if (phase != Phase::kReading) return;
    std::array<std::uint8_t, 2> prefix{};
    received.CopyFront(prefix.data(), prefix.size());
    const std::size_t length = std::size_t{prefix[0]} << 8 | prefix[1];
    if (received.Bytes() < prefix.size() + length) {
      if (client_done) Finish();
      return;
    }
    received.Consume(prefix.size());
    std::vector<std::uint8_t> query(length);
    received.CopyFront(query.data(), length);
    received.Consume(length);
    Acknowledge(prefix.size() + length);
    phase = Phase::kAnswering;
    const bool queued = engine.AnswerDns(
        std::move(query), [self = shared_from_this()](auto answer) { self->Answered(answer); });
    if (!queued) Finish();
  }

  void Acknowledge(std::size_t n) {
    while (n > 0 && pcb != nullptr) {
      const auto part = static_cast<u16_t>(std::min<std::size_t>(n, 0xffff));
      tcp_recved(pcb, part);
      n -= part;
    }
  }

  void Answered(const base::Result<std::vector<std::uint8_t>>& answer) {
    if (phase == Phase::kDone) return;
    phase = Phase::kReading;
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

  // Closes after whatever answers are queued (the stack sends them before its FIN).
  void Finish() {
    if (phase == Phase::kDone) return;
    phase = Phase::kDone;
    deadline.cancel();
    received.Clear();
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

}  // namespace trelm::tun
