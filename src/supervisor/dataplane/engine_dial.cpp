/*
 * Turns what the per-flow dialer returns into something the engine's event loop can drive. Both
 * dial functions pass the application's first bytes on as text and end in AdoptConn, which tries
 * three forms in order: a connection still in setup, a socket that can be released, and a datagram
 * connection that can at least be waited on. In each form the connection object moves into the
 * upstream, and its destructor there closes it.
 */
#include "supervisor/dataplane/engine_dial.h"

#include <string_view>

#include "base/host_port.h"

namespace trelm::supervisor {
namespace {

// The switch has no default, so a compiler can point out an enumerator added later and not handled
// here.
tun::UpstreamSetup::Need NeedOf(hostnet::PendingSetup::Need need) {
  switch (need) {
    case hostnet::PendingSetup::Need::kReadable:
      return tun::UpstreamSetup::Need::kReadable;
    case hostnet::PendingSetup::Need::kWritable:
      return tun::UpstreamSetup::Need::kWritable;
    case hostnet::PendingSetup::Need::kDone:
      break;
  }
  return tun::UpstreamSetup::Need::kDone;
}

// The connection behind an adopted socket, told what the loop moved; dropped (and so
// closed) when the flow ends. A connection still being set up is finished by the loop
// through it first.
class ConnHooks final : public tun::UpstreamHooks, private tun::UpstreamSetup {
 public:
  explicit ConnHooks(std::unique_ptr<hostnet::Conn> conn) : conn_(std::move(conn)) {}
  // Runs even after the socket was released, because the close also triggers the effects of the
  // wrappers around the connection.
  ~ConnHooks() override { (void)conn_->Close(); }
  void Received(std::size_t n) override { conn_->NoteRead(n); }
  void Sent(std::size_t n) override { conn_->NoteWritten(n); }
  // Asks the connection on each call, so the answer turns null once the setup is gone. The setup
  // base is private, which makes this the way for the engine to reach it.
  tun::UpstreamSetup* Setup() override { return conn_->Setup() ? this : nullptr; }

 private:
  base::Result<Step> Advance() override {
    hostnet::PendingSetup* setup = conn_->Setup();
    // A setup that has already gone counts as done, with no descriptor to wait on.
    if (setup == nullptr) return Step{Need::kDone, -1, {}};
    auto step = setup->Advance();
    if (!step) return base::Fail(step.error());
    return Step{NeedOf(step->need), step->fd, step->wake};
  }
  int TakeFd() override { return conn_->ReleaseFd(); }

 private:
  std::unique_ptr<hostnet::Conn> conn_;
};

// A datagram connection used without blocking: every read and write finds its deadline
// already passed, so it returns at once with what is there.
class ConnDatagrams final : public tun::DatagramPeer {
 public:
  ConnDatagrams(std::unique_ptr<hostnet::Conn> conn, int readable_fd)
      : conn_(std::move(conn)), readable_fd_(readable_fd) {
    (void)conn_->SetDeadline(base::Clock::TimePoint{});
  }
  ~ConnDatagrams() override { (void)conn_->Close(); }

  int ReadableFd() const override { return readable_fd_; }

  base::Result<std::optional<std::size_t>> TryReceive(std::span<std::byte> buffer) override {
    auto got = conn_->Read(buffer);
    if (got) return std::optional<std::size_t>(*got);
    // A timeout only means that nothing is waiting, so it becomes an empty optional. That keeps it
    // apart from a read of zero bytes, which arrives as a value.
    if (base::Is(got.error(), hostnet::ErrIOTimeout)) return std::optional<std::size_t>();
    return base::Fail(got.error());
  }

  base::Result<bool> Send(std::span<const std::byte> datagram) override {
    auto sent = conn_->Write(datagram);
    if (sent) return true;
    // A timeout here means the datagram was not taken; the caller gets false, and an error is kept
    // for real failures.
    if (base::Is(sent.error(), hostnet::ErrIOTimeout)) return false;
    return base::Fail(sent.error());
  }

 private:
  std::unique_ptr<hostnet::Conn> conn_;
  int readable_fd_;
};

// Wraps the sentinel behind the address, so the message names the flow's destination and base::Is
// still finds the cause.
base::Error NoSocket(const route::Meta& meta) {
  return base::Errorf("dial {}: {}",
                      base::JoinHostPort(meta.IP.String(), std::to_string(meta.Port)),
                      base::Error(ErrNoSocketToAdopt));
}

}  // namespace

base::Result<tun::Upstream> AdoptConn(std::unique_ptr<hostnet::Conn> conn,
                                      const route::Meta& meta) {
  // Must come before ReleaseFd: a connection in setup still works on its socket, which the loop
  // takes through TakeFd later.
  if (conn->Setup() != nullptr) return tun::Upstream(std::make_unique<ConnHooks>(std::move(conn)));
  const int fd = conn->ReleaseFd();
  if (fd >= 0) return tun::Upstream(fd, std::make_unique<ConnHooks>(std::move(conn)));
  // Read before the connection is moved away below. This descriptor is only lent for waiting and
  // still belongs to the connection, and a stream that offers nothing more is refused.
  const int readable = conn->ReadableFd();
  if (meta.UDP && readable >= 0) {
    return tun::Upstream(std::make_unique<ConnDatagrams>(std::move(conn), readable));
  }
  (void)conn->Close();
  return base::Fail(NoSocket(meta));
}

tun::DialFunc EngineDial(std::shared_ptr<dialer::Dialer> dialer) {
  return [dialer = std::move(dialer)](const base::Context& ctx, const route::Meta& meta,
                                      std::span<const std::byte> initial)
             -> base::Result<tun::Upstream> {
    // A view of the caller's bytes without a copy, valid only as long as they are.
    const std::string_view sniffed(reinterpret_cast<const char*>(initial.data()),
                                   initial.size());
    auto conn = dialer->DialWithInitial(ctx, meta, sniffed);
    if (!conn) return base::Fail(conn.error());
    return AdoptConn(std::move(*conn), meta);
  };
}

tun::LoopDialFunc EngineLoopDial(std::shared_ptr<dialer::Dialer> dialer) {
  return [dialer = std::move(dialer)](const route::Meta& meta,
                                      std::span<const std::byte> initial)
             -> std::optional<base::Result<tun::Upstream>> {
    const std::string_view sniffed(reinterpret_cast<const char*>(initial.data()),
                                   initial.size());
    auto started = dialer->StartDialWithInitial(meta, sniffed);
    // The two layers mean different things. An empty optional says the dial could not be started
    // here, so the engine uses the other dial function; an error inside it is the flow's final
    // result and is returned as such.
    if (!started) return std::nullopt;
    if (!*started) return base::Result<tun::Upstream>(base::Fail(started->error()));
    return AdoptConn(std::move(**started), meta);
  };
}

tun::DialsAtAccept EngineDialsAtAccept(std::shared_ptr<dialer::Dialer> dialer) {
  return [dialer = std::move(dialer)](const route::Meta& meta) { return dialer->KnowsNameOf(meta); };
}

}  // namespace trelm::supervisor
