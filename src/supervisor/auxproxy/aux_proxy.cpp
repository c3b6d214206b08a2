/*
 * Relays TCP connections from a loopback listener to the target that is current when each one
 * arrives. startAuxiliaryProxy checks and binds the address, arms the first accept and starts the
 * loop thread; from then on accept hands sockets to startRelay, which dials through a relay that
 * copies both ways until finish closes it. The loop thread alone touches the relay set and the
 * closing flag once it runs, so neither has a lock. Other threads reach in through the atomic
 * target or, in Close, by posting work and joining the thread.
 */
#include "supervisor/auxproxy/aux_proxy.h"

#include <utility>

#include <boost/asio.hpp>

#include <array>
#include <charconv>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "base/atomic_shared_ptr.h"
#include "base/host_port.h"
#include "base/ip_addr.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/thread.h"
#include "supervisor/lifecycle/start_failure.h"

namespace trelm::supervisor::detail {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// After an accept error that did not come from Close (out of descriptors, ...), the listener
// rests this long before accepting again, so a lasting condition does not spin the loop.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
// A relay holds two of these, 32 KiB, so 1024 open relays take about 32 MiB.
constexpr std::size_t kCopyBuffer = 16 * 1024;

base::Result<tcp::endpoint> endpointOf(const std::string& addr) {
  auto split = base::SplitHostPort(addr);
  if (!split) return base::Fail(split.error());
  auto ip = base::ParseAddr(split->host);
  if (!ip) return base::Fail(ip.error());
  unsigned port = 0;
  const char* end = split->port.data() + split->port.size();
  auto [ptr, err] = std::from_chars(split->port.data(), end, port);
  // from_chars stops at the first non-digit, so "80x" fails on ptr and "70000" on the range check.
  // The cast to unsigned short below therefore cannot cut a port.
  if (split->port.empty() || err != std::errc() || ptr != end || port > 65535) {
    return base::Fail(base::Errorf("address {}: invalid port", addr));
  }
  error_code ec;
  auto address = asio::ip::make_address(ip->String(), ec);
  if (ec) return base::Fail(base::Error(ec.message()));
  return tcp::endpoint(address, static_cast<unsigned short>(port));
}

// The proxy relays for anyone who can reach it, so it may only listen where nothing but
// this machine can.
base::Result<tcp::endpoint> loopbackListenEndpoint(const std::string& listen_addr) {
  const std::string addr(base::TrimSpace(listen_addr));
  auto refused = [&] {
    return base::Fail(taggedStartFailure(
        base::Errorf("the fixed HTTP proxy address {} (http_proxy) is not a loopback address; "
                     "the proxy has no authentication, so only a loopback address such as "
                     "127.0.0.1 can be used",
                     base::Quote(listen_addr)),
        ErrConfig));
  };
  auto split = base::SplitHostPort(addr);
  if (!split) return base::Fail(split.error());
  // The name is mapped by hand, so nothing is looked up; an empty host, as in ":0", is refused
  // below.
  const std::string host = split->host == "localhost" ? "127.0.0.1" : split->host;
  auto ip = base::ParseAddr(host);
  if (!ip || !ip->IsLoopback()) return refused();
  return endpointOf(base::JoinHostPort(host, split->port));
}

base::Error listenError(const std::string& addr, std::string_view op, const error_code& ec) {
  return base::Errorf("listen tcp {}: {}: {}", addr, op, ec.message());
}

}  // namespace

// Everything below runs on the proxy's one event-loop thread, except SetTarget (an atomic
// store), Addr and Close (which posts its work to the loop and joins the thread).
struct auxiliaryHTTPProxy::Impl {
  // One client connection and its upstream.
  struct relay : std::enable_shared_from_this<relay> {
    enum class Phase : std::uint8_t { kDialing, kRelaying, kDone };

    relay(Impl& owner, tcp::socket client_socket)
        : proxy(owner), client(std::move(client_socket)), upstream(owner.io) {}

    void dial(const tcp::endpoint& target) {
      // Each pending operation holds a shared_ptr to the relay, so its sockets and buffers live on
      // after finish() until the aborted handlers have run. The phase is tested beside ec because
      // a connect that succeeded just before finish() can still have its handler queued without an
      // error.
      upstream.async_connect(target, [self = shared_from_this()](const error_code& ec) {
        if (ec || self->phase == Phase::kDone) {
          self->finish();
          return;
        }
        self->phase = Phase::kRelaying;
        self->pump(self->client, self->upstream, self->up);
        self->pump(self->upstream, self->client, self->down);
      });
    }

    // Copies from one side to the other until either side ends; the first copy to end
    // closes both, which ends the other.
    void pump(tcp::socket& from, tcp::socket& to, std::array<char, kCopyBuffer>& buffer) {
      from.async_read_some(
          asio::buffer(buffer), [self = shared_from_this(), &from, &to, &buffer](
                                    const error_code& ec, std::size_t n) {
            if (ec || self->phase == Phase::kDone) {
              self->finish();
              return;
            }
            // The next read starts only after all n bytes are written, so the buffer is never
            // filled while it is being sent, and a slow reader holds back the faster side.
            asio::async_write(to, asio::buffer(buffer.data(), n),
                              [self, &from, &to, &buffer](const error_code& wec, std::size_t) {
                                if (wec || self->phase == Phase::kDone) {
                                  self->finish();
                                  return;
                                }
                                self->pump(from, to, buffer);
                              });
          });
    }

    void finish() {
      // Both copies and closeOnLoop can end up here for the same relay; only the first call does
      // the work.
      if (phase == Phase::kDone) return;
      phase = Phase::kDone;
      error_code ignored;
      upstream.close(ignored);
      client.close(ignored);
      proxy.relays.erase(shared_from_this());
    }

    Impl& proxy;
    tcp::socket client;
    tcp::socket upstream;
    Phase phase = Phase::kDialing;
    std::array<char, kCopyBuffer> up{};
    std::array<char, kCopyBuffer> down{};
  };

  // Declared first so that it is destroyed last: the acceptor, the timer and the relays' sockets
  // all refer to it.
  asio::io_context io;
  tcp::acceptor acceptor{io};
  asio::steady_timer pause{io};
  std::string addr;
  // Replaced as a whole string, so a reader keeps the one it loaded even if SetTarget runs
  // meanwhile.
  base::AtomicSharedPtr<const std::string> target;
  std::set<std::shared_ptr<relay>> relays;  // the open relays
  bool closing = false;
  std::once_flag close_once;
  // Written on the loop and read by Close only after the join, which orders the two.
  base::Status close_result = base::Ok();
  std::thread loop;

  void accept() {
    acceptor.async_accept([this](const error_code& ec, tcp::socket client) {
      // An accept that completed before the acceptor closed can still be delivered; its socket is
      // then dropped, and closed, with the handler.
      if (closing) return;
      if (ec) {
        pause.expires_after(kAcceptPause);
        pause.async_wait([this](const error_code&) {
          if (!closing) accept();
        });
        return;
      }
      startRelay(std::move(client));
      accept();
    });
  }

  void startRelay(tcp::socket client) {
    const auto current = target.Load();
    // The target is parsed anew for each connection, so an empty or malformed one costs that
    // client its connection and leaves the listener running.
    auto endpoint = current && !current->empty() ? endpointOf(*current)
                                                 : base::Result<tcp::endpoint>(base::Fail(
                                                       base::Error("no target")));
    if (!endpoint || relays.size() >= kMaxAuxiliaryRelays) {
      error_code ignored;
      client.close(ignored);
      return;
    }
    auto one = std::make_shared<relay>(*this, std::move(client));
    // Inserted before dialing, so a relay still connecting counts towards the limit and is found
    // by closeOnLoop.
    relays.insert(one);
    one->dial(*endpoint);
  }

  void closeOnLoop() {
    // Set before anything is cancelled, so the accept and timer handlers that run afterwards do
    // not arm another accept.
    closing = true;
    error_code ec;
    acceptor.close(ec);
    if (ec) close_result = base::Fail(base::Error(ec.message()));
    pause.cancel();
    // finish() erases from the set, so walk a copy.
    for (const auto& one : std::set<std::shared_ptr<relay>>(relays)) one->finish();
  }
};

auxiliaryHTTPProxy::auxiliaryHTTPProxy(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The thread must be joined before Impl goes, since it runs on Impl's io_context and a joinable
// std::thread terminates the program when destroyed.
auxiliaryHTTPProxy::~auxiliaryHTTPProxy() { (void)Close(); }

void auxiliaryHTTPProxy::SetTarget(const std::string& http_addr) {
  impl_->target.Store(std::make_shared<const std::string>(http_addr));
}

std::string auxiliaryHTTPProxy::Addr() const { return impl_->addr; }

// Must not be called from the loop thread, which would wait for work that only it can run.
// Concurrent callers block in call_once until the first one is done.
base::Status auxiliaryHTTPProxy::Close() {
  bool first = false;
  std::call_once(impl_->close_once, [&] {
    first = true;
    std::promise<void> swept;
    asio::post(impl_->io, [&] {
      impl_->closeOnLoop();
      swept.set_value();
    });
    swept.get_future().wait();
    // The loop ends once the last relay's handlers have run.
    if (impl_->loop.joinable()) impl_->loop.join();
  });
  if (!first) return base::Ok();
  return impl_->close_result;
}

base::Result<std::shared_ptr<auxiliaryHTTPProxy>> startAuxiliaryProxy(
    const std::string& listen_addr, const std::string& initial_target) {
  auto endpoint = loopbackListenEndpoint(listen_addr);
  if (!endpoint) return base::Fail(endpoint.error());
  auto impl = std::make_unique<auxiliaryHTTPProxy::Impl>();
  error_code ec;
  impl->acceptor.open(endpoint->protocol(), ec);
  if (ec) return base::Fail(listenError(listen_addr, "socket", ec));
  impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  impl->acceptor.bind(*endpoint, ec);
  if (ec) return base::Fail(listenError(listen_addr, "bind", ec));
  impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return base::Fail(listenError(listen_addr, "listen", ec));
  const auto bound = impl->acceptor.local_endpoint(ec);
  impl->addr = base::JoinHostPort(bound.address().to_string(), std::to_string(bound.port()));
  impl->target.Store(std::make_shared<const std::string>(initial_target));
  // Armed before the thread starts, because run() returns at once when it finds no work.
  impl->accept();
  // The Impl stays at the same heap address when the unique_ptr moves into the proxy, so this
  // pointer remains valid until Close has joined the thread.
  auxiliaryHTTPProxy::Impl* running = impl.get();
  impl->loop = std::thread([running] {
    base::NameThisThread("aux-http-proxy");
    running->io.run();
  });
  // Plain new, since the constructor is private and make_shared has no access to it.
  return std::shared_ptr<auxiliaryHTTPProxy>(new auxiliaryHTTPProxy(std::move(impl)));
}

}  // namespace trelm::supervisor::detail
