// The one-shot loopback server of the leak check: it serves the page, takes the one browser
// report the page posts, answers it judged, and, when the deep test is offered, stays up for
// the deep-test routes until the page stops polling. Only the tab the program opened gets
// through its gate (host, origin, token).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "leakcheck/report.h"
#include "leakserve/deep_offer.h"

namespace trelm::base::http {
class Server;
struct Request;
struct Response;
}  // namespace trelm::base::http

namespace trelm::leakserve {

class DeepSession;

inline constexpr std::chrono::seconds kDefaultHardTimeout{120};
inline constexpr std::size_t kMaxReportBytes = 1 << 20;
inline constexpr std::chrono::seconds kGracefulShutdownTimeout{5};
// One thread per request at most this many at once; more connections wait their turn, so a
// local flood cannot exhaust threads.
inline constexpr std::size_t kMaxPageHandlers = 32;

struct PageOptions {
  std::function<leakcheck::Report(const leakcheck::BrowserReport&)> Judge;
  std::chrono::nanoseconds HardTimeout{0};  // zero or less: kDefaultHardTimeout
  DeepSession* Deep = nullptr;              // may be absent
  DeepOffer Offer;
  std::function<base::Clock::TimePoint()> Now;  // the clock of Linger; absent: the system clock
  std::chrono::nanoseconds LingerTick{0};       // zero or less: 1 s
};

class PageServer {
 public:
  // Listens on a kernel-chosen port of 127.0.0.1.
  static base::Result<std::unique_ptr<PageServer>> Listen(PageOptions options);
  ~PageServer();
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  // Starts serving on the server's own threads.
  void Serve();
  // The first posted report's judgement, or the judgement of an empty browser report once the
  // hard time-out passes or ctx ends (the server is then closed).
  leakcheck::Report Wait(const base::Context& ctx);
  // At once unless the deep test is offered; otherwise until the page has not polled for 15 s,
  // 10 minutes have passed or ctx ends; then shuts the deep session down and closes.
  void Linger(const base::Context& ctx);
  // Once; safe from any thread, any number of times.
  base::Status Close();

  // "http://127.0.0.1:<port>/?t=<token>"
  std::string URL() const;
  const std::string& Token() const;

 private:
  struct Impl;
  explicit PageServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace trelm::leakserve
