// Real traffic as evidence: connections through the tunnel report data coming back, failed
// dials and first writes left unanswered or closed without an answer, and the steady probe is paced by a replaceable
// interval with those reports waking it early.
#include <mutex>
#include <optional>

#include "tunnel/tunnel.h"

namespace trelm::tunnel {
namespace {

constexpr std::int64_t kOneSecondNanos = 1'000'000'000;
constexpr base::Duration kOneDay = std::chrono::hours(24);

bool IsUDP(std::string_view network) { return network.starts_with("udp"); }

}  // namespace

namespace detail {

// A connection through the tunnel that reports what its traffic shows.
class observedConn final : public socks5::Conn {
 public:
  observedConn(std::shared_ptr<Tunnel> t, std::unique_ptr<socks5::Conn> conn, bool tcp)
      : state_(std::make_shared<State>(std::move(t))), conn_(std::move(conn)), tcp_(tcp) {}

  ~observedConn() override { MarkClosed(); }

  base::Result<std::size_t> Read(std::span<std::byte> buffer) override {
    auto n = conn_->Read(buffer);
    if (n && *n > 0) Answered();
    return n;
  }

  base::Result<std::size_t> Write(std::span<const std::byte> data) override {
    if (!data.empty()) Sending();
    return conn_->Write(data);
  }

  // The same evidence when an event loop moves the bytes on the released socket.
  int ReleaseFd() override { return conn_->ReleaseFd(); }
  int ReadableFd() const override { return conn_->ReadableFd(); }
  hostnet::PendingSetup* Setup() override { return conn_->Setup(); }
  void NoteRead(std::size_t n) override {
    conn_->NoteRead(n);
    if (n > 0) Answered();
  }
  void NoteWritten(std::size_t n) override {
    conn_->NoteWritten(n);
    if (n > 0) Sending();
  }

  base::Status Close() override {
    MarkClosed();
    return conn_->Close();
  }

  std::string LocalAddr() const override { return conn_->LocalAddr(); }
  std::string RemoteAddr() const override { return conn_->RemoteAddr(); }
  base::Status SetDeadline(Deadline d) override { return conn_->SetDeadline(d); }
  base::Status SetReadDeadline(Deadline d) override { return conn_->SetReadDeadline(d); }
  base::Status SetWriteDeadline(Deadline d) override { return conn_->SetWriteDeadline(d); }

 private:
  // Shared with the stall timer, which may fire after the connection is gone.
  struct State {
    explicit State(std::shared_ptr<Tunnel> tunnel) : t(std::move(tunnel)) {}
    std::shared_ptr<Tunnel> t;
    std::atomic<bool> got{false};
    std::mutex mu;
    bool armed = false;
    std::int64_t armed_at = 0;
    bool closed = false;
    bool failed = false;  // this connection's one failure is counted
    base::Timer timer;
  };

  void Answered() {
    state_->got.store(true);
    state_->t->noteAlive();
  }

  void Sending() {
    if (tcp_ && !state_->got.load()) Arm();
  }

  // The first write not answered within the stall time counts as one failure of real
  // traffic; any byte read before then cancels the suspicion.
  void Arm() {
    std::lock_guard lock(state_->mu);
    if (state_->armed || state_->closed) return;
    state_->armed = true;
    state_->armed_at = state_->t->NowNanos();
    state_->timer = state_->t->clock_.AfterFunc(
        state_->t->stall_after_, [weak = std::weak_ptr<State>(state_)] {
          auto state = weak.lock();
          if (!state) return;
          std::int64_t armed_at;
          {
            std::lock_guard lock(state->mu);
            if (state->closed || state->got.load() || state->failed) return;
            state->failed = true;
            armed_at = state->armed_at;
          }
          state->t->noteFailure(armed_at);
        });
  }

  // Closed after a write with no byte back counts as the connection's one failure too: a proxy
  // core whose server is gone accepts the CONNECT and closes at once, before any stall.
  void MarkClosed() {
    std::optional<std::int64_t> unanswered_since;
    {
      std::lock_guard lock(state_->mu);
      if (state_->closed) return;
      state_->closed = true;
      state_->timer.Stop();
      if (state_->armed && !state_->got.load() && !state_->failed) {
        state_->failed = true;
        unanswered_since = state_->armed_at;
      }
    }
    if (unanswered_since) state_->t->noteFailure(*unanswered_since);
  }

  std::shared_ptr<State> state_;
  std::unique_ptr<socks5::Conn> conn_;
  const bool tcp_;
};

class observedDialer final : public socks5::ContextDialer {
 public:
  observedDialer(std::shared_ptr<Tunnel> t, std::shared_ptr<socks5::ContextDialer> d)
      : t_(std::move(t)), d_(std::move(d)) {}

  base::Result<std::unique_ptr<socks5::Conn>> DialContext(
      const base::Context& ctx, std::string_view network,
      std::string_view address) const override {
    const std::int64_t began = t_->NowNanos();
    t_->noteDialing(began);
    auto conn = d_->DialContext(ctx, network, address);
    if (!conn) {
      // A dial abandoned by its caller says nothing about the tunnel.
      if (!ctx.Done()) t_->noteFailure(began);
      return conn;
    }
    return std::make_unique<observedConn>(t_, std::move(*conn), !IsUDP(network));
  }

  bool DialsWithoutBlocking(std::string_view network) const override {
    return d_->DialsWithoutBlocking(network);
  }

  // The same evidence for a dial the caller's loop finishes: its failure counts when it
  // comes; an abandoned one says nothing.
  base::Result<std::unique_ptr<socks5::Conn>> StartDial(
      std::string_view network, std::string_view address) const override {
    const std::int64_t began = t_->NowNanos();
    auto conn = d_->StartDial(network, address);
    if (!conn) {
      if (!base::Is(conn.error(), socks5::ErrWouldBlock)) t_->noteFailure(began);
      return conn;
    }
    t_->noteDialing(began);
    if (auto* setup = (*conn)->Setup()) {
      setup->WhenFailed([t = t_, began](const base::Error&) { t->noteFailure(began); });
    }
    return std::make_unique<observedConn>(t_, std::move(*conn), !IsUDP(network));
  }

 private:
  std::shared_ptr<Tunnel> t_;
  std::shared_ptr<socks5::ContextDialer> d_;
};

}  // namespace detail

std::shared_ptr<socks5::ContextDialer> Tunnel::Observe(std::shared_ptr<socks5::ContextDialer> d) {
  if (!d) return nullptr;
  return std::make_shared<detail::observedDialer>(shared_from_this(), std::move(d));
}

void Tunnel::SetProbeEvery(ProbeEvery every) {
  if (!every) return;
  every_p_.Store(std::make_shared<const ProbeEvery>(std::move(every)));
}

void Tunnel::SetLegacyProbing() { legacy_ = true; }

base::Duration Tunnel::CurrentProbeEvery() const { return (*every_p_.Load())(); }

base::Duration Tunnel::ProbeInterval() const {
  return legacy_ ? interval_ : CurrentProbeEvery();
}

base::Duration Tunnel::nextProbeDelay(int failures) const {
  if (legacy_) return interval_;
  if (failures > 0) return retry_;
  const base::Duration every = CurrentProbeEvery();
  return every > base::Duration::zero() ? every : kOneDay;
}

std::int64_t Tunnel::NowNanos() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.Now().time_since_epoch())
      .count();
}

std::int64_t Tunnel::EvidenceOfLife() const {
  return std::max(last_alive_.load(), last_probe_ok_.load());
}

void Tunnel::noteAlive() {
  if (legacy_) return;
  const std::int64_t now = NowNanos();
  // Moves at most once a second: one clock read and one load per read with data.
  if (now - last_alive_.load() > kOneSecondNanos - 1) last_alive_.store(now);
}

void Tunnel::noteFailure(std::int64_t began_nanos) {
  if (legacy_) return;
  // A failure that began before the last evidence of life is stale.
  if (EvidenceOfLife() >= began_nanos) return;
  const std::int64_t now = NowNanos();
  last_fail_.store(now);
  if (now - last_probe_ok_.load() >= suspect_hold_.count()) Nudge();
}

void Tunnel::noteDialing(std::int64_t began_nanos) {
  if (legacy_) return;
  const base::Duration idle_limit = std::max(CurrentProbeEvery(), wake_after_);
  if (began_nanos - EvidenceOfLife() >= idle_limit.count()) Nudge();
}

}  // namespace trelm::tunnel
