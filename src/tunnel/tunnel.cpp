// The Tunnel object: construction, start and stop, and its published status.
#include "tunnel/tunnel.h"

#include <unistd.h>

#include <chrono>

#include "base/log.h"
#include "tunnel/forced_end.h"

namespace trelm::tunnel {
namespace {

// At the default interval of 60 s, 60 good steady probes reach back 59 minutes; failed ones are
// retried sooner and shorten that.
constexpr std::size_t kRecentProbes = 60;
constexpr base::Duration kDefaultProbeEvery = std::chrono::seconds(60);

}  // namespace

// Starts nothing. An empty factory or health check falls back to the standard one, and every_p_
// begins with a working default, so it holds a function even if SetProbeEvery is not called.
Tunnel::Tunnel(TunnelOptions options)
    : clock_(options.clock ? *options.clock : base::RealClock()),
      socks_addr_(std::move(options.socks_addr)),
      http_addr_(std::move(options.http_addr)),
      factory_(options.factory ? std::move(options.factory)
                               : ChildFactory(std::move(options.child))),
      health_(options.health ? std::move(options.health)
                             : detail::socks5Health(std::move(options.probe_target))),
      every_p_(std::make_shared<const ProbeEvery>([] { return kDefaultProbeEvery; })),
      signals_(std::make_shared<Signals>()) {}

// The supervision thread uses a raw this, so it has to be joined before the members go. started_
// stays true after Stop, so a stopped tunnel goes through Stop again here.
Tunnel::~Tunnel() {
  if (started_) {
    Stop();
  } else {
    Discard();
  }
}

std::shared_ptr<Tunnel> New(TunnelOptions options) {
  return std::make_shared<Tunnel>(std::move(options));
}

std::shared_ptr<Tunnel> New(std::string socks_addr, RunnerFactory factory, HealthCheck health) {
  return New(TunnelOptions{.socks_addr = std::move(socks_addr),
                           .factory = std::move(factory),
                           .health = std::move(health)});
}

// cancel_ and started_ are set before the thread exists and are not locked, so Start must have
// returned before Stop is called.
void Tunnel::Start() {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background(clock_));
  cancel_ = cancel;
  started_ = true;
  supervision_ = base::Thread(base::ThreadName{"tunnel"}, [this, ctx = ctx] { Supervise(ctx); });
}

void Tunnel::Stop() {
  if (!started_) return;
  // Cancelling first means cancellation is already raised when the child dies from the Kill below.
  cancel_();
  std::shared_ptr<Runner> runner;
  {
    std::lock_guard lock(mu_);
    runner = runner_;
  }
  // Called without mu_, so status readers are not held up; the copied pointer keeps the runner
  // alive meanwhile.
  if (runner) (void)runner->Kill();
  if (supervision_.Joinable()) supervision_.Join();
  // Only after the join, when the child can no longer need its files.
  RemoveCleanupFiles();
}

void Tunnel::Discard() { RemoveCleanupFiles(); }

// Register before Stop or Discard: removal runs once, so a later path would stay on disk.
void Tunnel::CleanupFileOnStop(const std::string& path) {
  if (path.empty()) return;
  std::lock_guard lock(cleanup_mu_);
  cleanup_files_.push_back(path);
  detail::registerFile(path);
}

void Tunnel::RemoveCleanupFiles() {
  std::call_once(cleanup_once_, [this] {
    std::vector<std::string> files;
    {
      std::lock_guard lock(cleanup_mu_);
      files = cleanup_files_;
    }
    for (const std::string& path : files) {
      ::unlink(path.c_str());
      // Unregistered only after the unlink, so the path stays registered while the file may still
      // exist.
      detail::unregisterFile(path);
    }
  });
}

bool Tunnel::Healthy() const {
  std::lock_guard lock(mu_);
  return up_;
}

Stats Tunnel::Stats() const {
  std::lock_guard lock(mu_);
  // Qualified because inside the class plain Stats names this method.
  tunnel::Stats stats{.Up = up_,
                      .LatencyMS = lat_,
                      .Restarts = restarts_,
                      .LastError = last_err_,
                      .RecentLatencyMS = recent_};
  // Runs from the oldest kept probe to now, not to the newest probe, so it grows between probes.
  if (!recent_at_.empty()) stats.RecentLatencySpan = clock_.Since(recent_at_.front());
  return stats;
}

std::vector<std::string> Tunnel::RecentStderr() const {
  std::shared_ptr<Runner> runner;
  {
    std::lock_guard lock(mu_);
    runner = runner_;
  }
  return runner ? runner->RecentStderr() : std::vector<std::string>{};
}

void Tunnel::SetUp(std::int64_t latency_ms) {
  bool back;
  {
    std::lock_guard lock(mu_);
    // False on the first time up, which is therefore not logged.
    back = ever_up_ && !up_;
    up_ = true;
    lat_ = latency_ms;
    last_err_.clear();
    ever_up_ = true;
  }
  if (back) {
    base::Log("trelm tunnel (socks {}) is healthy again: latency={}ms", socks_addr_,
              latency_ms);
  }
}

void Tunnel::SetDown(const base::Error& err) {
  bool was;
  {
    std::lock_guard lock(mu_);
    // Only the change from up to down is logged; further failures just replace last_err_. lat_
    // keeps its last good value.
    was = up_;
    up_ = false;
    last_err_ = err.message();
  }
  if (was) {
    base::Log(
        "trelm tunnel (socks {}) went unhealthy: {}; reconnecting. With the kill-switch on, "
        "connections that need the tunnel are cut until it is back (they open and close at "
        "once: ssh says kex_exchange_identification: Connection closed). trelm status says "
        "which server; trelm doctor looks for a cause",
        socks_addr_, err.message());
  }
}

// recent_ and recent_at_ are parallel: entry i of one belongs to entry i of the other, so both are
// trimmed alike. A 61st probe drops the first of each.
void Tunnel::RecordProbe(std::int64_t ms) {
  std::lock_guard lock(mu_);
  recent_.push_back(ms);
  recent_at_.push_back(clock_.Now());
  if (recent_.size() > kRecentProbes) {
    const auto excess = static_cast<std::ptrdiff_t>(recent_.size() - kRecentProbes);
    recent_.erase(recent_.begin(), recent_.begin() + excess);
    recent_at_.erase(recent_at_.begin(), recent_at_.begin() + excess);
  }
}

}  // namespace trelm::tunnel
