/*
 * Runs the loopback server behind the page and turns a posted report into the result a caller
 * waits for. Listen builds the parts, Serve feeds requests to the routes, and Wait blocks until a
 * report arrives, the context ends or the hard timeout passes. Without a deep test, a report
 * begins a graceful shutdown on a separate thread; with one, the server stays up and Linger ends
 * it. Handler threads and callers meet at one mutex, which covers the stored report and the
 * handover of the shutdown thread.
 */
#include "leakserve/page_server.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "base/http_server.h"
#include "leakserve/deep_session.h"
#include "leakserve/page_routes.h"
#include "loopbackgate/loopbackgate.h"

namespace trelm::leakserve {
namespace http = base::http;

struct PageServer::Impl : PageRoutes::Owner {
  std::unique_ptr<http::Server> http;
  loopbackgate::Gate gate;
  PageOptions options;
  std::mutex mu;
  std::condition_variable delivered;
  std::optional<leakcheck::Report> report;
  std::once_flag closeOnce;
  std::unique_ptr<PageRoutes> routes;
  std::thread shutdown;

  // Both parts are needed: a session whose offer is not available is treated as absent, so the
  // routes get null and a report ends the server.
  bool DeepAvailable() const { return options.Deep != nullptr && options.Offer.Available; }

  void Deliver(leakcheck::Report r) override {
    std::lock_guard lock(mu);
    if (!report) report = std::move(r);
    delivered.notify_all();
  }

  void AfterReport() override {
    if (DeepAvailable()) {
      options.Deep->Touch();
      return;
    }
    std::lock_guard lock(mu);
    if (shutdown.joinable()) return;
    // Needs its own thread because the handler calling this has yet to return the answer that the
    // shutdown lets out. It ends with CloseOnce, not Close, since Close would make the thread join
    // itself.
    shutdown = std::thread([this] {
      auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kGracefulShutdownTimeout);
      (void)http->Shutdown(ctx);
      cancel();
      (void)CloseOnce();
    });
  }

  // Waits for the graceful shutdown a report began, which lets its answer reach the page.
  void JoinShutdown() {
    std::thread running;
    {
      std::lock_guard lock(mu);
      // Moved out under the lock and joined outside it, so two callers cannot join the same thread
      // and AfterReport is not blocked meanwhile.
      running = std::move(shutdown);
    }
    if (running.joinable()) running.join();
  }

  base::Status CloseOnce() {
    std::call_once(closeOnce, [this] { http->Close(); });
    return base::Ok();
  }
};

PageServer::PageServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

PageServer::~PageServer() {
  (void)Close();
  // A report handled while Close ran may have started another thread, and destroying a joinable
  // std::thread terminates the program.
  if (impl_->shutdown.joinable()) impl_->shutdown.join();
}

base::Result<std::unique_ptr<PageServer>> PageServer::Listen(PageOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->gate = loopbackgate::New();
  if (options.HardTimeout <= std::chrono::nanoseconds::zero()) options.HardTimeout = kDefaultHardTimeout;
  if (options.LingerTick <= std::chrono::nanoseconds::zero()) options.LingerTick = std::chrono::seconds(1);
  if (!options.Now) options.Now = [] { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); };
  impl->options = std::move(options);
  http::ServerOptions server_options;
  server_options.read_header_timeout = std::chrono::seconds(5);
  server_options.max_body_bytes = kMaxReportBytes;
  server_options.max_handler_threads = kMaxPageHandlers;
  // Port 0 lets the system pick a free port, so the gate can be bound to the address only after
  // listening succeeds.
  auto server = http::Server::ListenTcp("127.0.0.1:0", server_options);
  if (!server) return base::Fail(server.error());
  impl->http = std::move(*server);
  impl->gate.BindTo(impl->http->Address());
  // The routes refer to *impl and its gate; these stay valid when the unique_ptr is moved below,
  // because the Impl itself does not move.
  impl->routes = std::make_unique<PageRoutes>(*impl, impl->gate, impl->options.Judge,
                                              impl->DeepAvailable() ? impl->options.Deep : nullptr,
                                              impl->options.Offer);
  return std::unique_ptr<PageServer>(new PageServer(std::move(impl)));
}

void PageServer::Serve() {
  impl_->http->Serve(
      base::Context::Background(),
      [this](const base::Context&, const http::Request& r) { return impl_->routes->Handle(r); },
      [this](const http::Request& head) { return impl_->routes->Admit(head); });
}

leakcheck::Report PageServer::Wait(const base::Context& ctx) {
  // Registered before the lock is taken: it runs at once on this thread when ctx has ended.
  auto registration = ctx.OnDone([this] {
    // Taking the lock keeps the notification from slipping in between the waiter's check of ctx
    // and its sleep.
    std::lock_guard inner(impl_->mu);
    impl_->delivered.notify_all();
  });
  std::unique_lock lock(impl_->mu);
  const bool got = impl_->delivered.wait_for(lock, impl_->options.HardTimeout,
                                             [&] { return impl_->report.has_value() || ctx.Done(); });
  // The wait also succeeds when ctx ends, so the report is checked again; if both happened, the
  // report wins.
  if (got && impl_->report) return *impl_->report;
  // Close locks the same mutex in JoinShutdown and would deadlock if it were still held.
  lock.unlock();
  (void)Close();
  return impl_->options.Judge(leakcheck::BrowserReport{});
}

void PageServer::Linger(const base::Context& ctx) {
  if (!impl_->DeepAvailable()) return;
  const auto start = impl_->options.Now();
  while (ctx.Wait(impl_->options.LingerTick)) {
    const auto t = impl_->options.Now();
    // Checked once per tick, so with the one-second default a lost heartbeat is noticed up to
    // about a second late. The cap ends the wait even while the page keeps polling.
    if (t - impl_->options.Deep->LastTouch() > kDeepHeartbeatLost || t - start >= kDeepLingerCap) break;
  }
  impl_->options.Deep->Shutdown();
  (void)Close();
}

base::Status PageServer::Close() {
  impl_->JoinShutdown();
  return impl_->CloseOnce();
}

std::string PageServer::URL() const { return "http://" + impl_->http->Address() + "/?t=" + impl_->gate.Token(); }

const std::string& PageServer::Token() const { return impl_->gate.Token(); }

}  // namespace trelm::leakserve
