// A supervised proxy-core child: one child process behind a SOCKS5 inbound on a loopback
// port, proven by probes through that port, restarted with back-off when it dies or stops
// carrying traffic, with its health and latency published for the data plane.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/atomic_shared_ptr.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/thread.h"
#include "socks5/conn.h"
#include "socks5/credentials.h"

namespace trelm::tunnel {

// A started child.
class Runner {
 public:
  virtual ~Runner() = default;
  // Kills the process; success when it was never started or has already exited.
  virtual base::Status Kill() = 0;
  // Blocks until the process has exited and been reaped; its exit error.
  virtual base::Status Wait() = 0;
  // Calls `exited` once, on a thread of the runner's, when Wait would no longer block (at
  // once when it would not now): the process has exited and its standard error is all in.
  // `exited` must not wait for the runner. Replaces an earlier one not yet called.
  virtual void OnExit(std::function<void()> exited) = 0;
  // The child's last standard-error lines, oldest first, when the runner keeps them.
  virtual std::vector<std::string> RecentStderr() const { return {}; }
};

// Starts one child that listens for SOCKS5 on the given address. Called once per run, always
// with the tunnel's one address.
using RunnerFactory =
    std::function<base::Result<std::shared_ptr<Runner>>(const std::string& socks_addr)>;

// Proves the child carries traffic end to end through its SOCKS5 address: the latency in
// milliseconds, or why not.
using HealthCheck = std::function<base::Result<std::int64_t>(const std::string& socks_addr)>;

// The steady probe interval, asked anew before every steady probe. Called from any thread.
using ProbeEvery = std::function<base::Duration()>;

// Receives a child's standard error on a reader thread: each line without its "\n" (a line
// longer than 4096 bytes arrives in pieces), then Flush once the stream has ended.
class StderrHook {
 public:
  virtual ~StderrHook() = default;
  virtual void WriteLine(std::string_view line) = 0;
  virtual void Flush() {}
  // What the runner reports as RecentStderr.
  virtual std::vector<std::string> RecentStderr() const { return {}; }
};

// A proxy-core command line.
struct ChildCommand {
  std::string executable;
  std::vector<std::string> args;
  // Makes the hook of each started child; none: standard error goes to the null device.
  std::function<std::shared_ptr<StderrHook>()> stderr_hook;
};

// Starts the command in a process group of its own, standard input and output on the null
// device, the environment and working directory inherited, standard error to a fresh hook.
// Kill reaches the whole group; the runner reaps the child itself, so none is left behind.
// The kernel kills the child when the calling thread ends, or this process does (Linux); so
// call it on a thread that outlives the child (a tunnel calls it on its supervision thread).
base::Result<std::shared_ptr<Runner>> StartChild(const ChildCommand& command);

// A factory that starts the same command for every run.
RunnerFactory ChildFactory(ChildCommand command);

// A value snapshot of a tunnel's status.
struct Stats {
  bool Up = false;
  std::int64_t LatencyMS = 0;
  int Restarts = 0;
  std::string LastError;
  std::vector<std::int64_t> RecentLatencyMS;  // oldest first, -1 for a failed probe
  base::Duration RecentLatencySpan{0};
};

struct TunnelOptions {
  // The child's SOCKS5 inbound, "127.0.0.1:<port>".
  std::string socks_addr;
  // The child's loopback HTTP proxy address; empty when none.
  std::string http_addr;
  // How each run's child starts: `factory` when set, else `child`.
  RunnerFactory factory;
  ChildCommand child;
  // How each run is proven: `health` when set, else the standard SOCKS5 check of
  // `probe_target` (host:port).
  HealthCheck health;
  std::string probe_target;
  // Time of the supervision; the real clock when null. Must outlive the tunnel.
  base::Clock* clock = nullptr;
};

namespace detail {
inline const base::Sentinel errProcessExited{"传输进程退出"};
inline const base::Sentinel errUnhealthy{"健康检查失败"};

class observedDialer;
class observedConn;
struct TunnelInternals;
}  // namespace detail

class Tunnel : public std::enable_shared_from_this<Tunnel> {
 public:
  explicit Tunnel(TunnelOptions options);
  // Stops a started tunnel that was not stopped; removes the cleanup files.
  ~Tunnel();
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;

  // Starts supervision. Called once.
  void Start();
  // Cancels supervision, kills the current child, waits until supervision has ended (the
  // child killed and reaped), then removes the cleanup files. Does nothing for a tunnel
  // never started (that one is released with Discard); a second call returns at once.
  void Stop();
  // Removes the cleanup files of a tunnel that will never be started.
  void Discard();
  // Registers a path to delete at Stop or Discard; an empty path is ignored.
  void CleanupFileOnStop(const std::string& path);

  bool Healthy() const;
  tunnel::Stats Stats() const;
  std::vector<std::string> RecentStderr() const;
  const std::string& SocksAddr() const { return socks_addr_; }
  const std::string& HTTPAddr() const { return http_addr_; }
  // The user the child's SOCKS5 inbound requires; none when it takes anyone.
  const std::optional<socks5::Credentials>& SocksAuth() const { return socks_auth_; }
  // Set by the link constructors before Start.
  void SetHTTPAddr(std::string addr) { http_addr_ = std::move(addr); }
  void SetSocksAuth(socks5::Credentials credentials) { socks_auth_ = std::move(credentials); }

  // Wraps a dialer through this tunnel's SOCKS5 port so that its connections count as
  // evidence: data read back is life; a failed dial, or a TCP connection whose first write is
  // left unanswered for 5 s or that closes after a write with no byte back, is one failure
  // that may wake the probing early. Null for a null dialer. The tunnel must have been made
  // by New.
  std::shared_ptr<socks5::ContextDialer> Observe(std::shared_ptr<socks5::ContextDialer> d);

  // Probe pacing.
  // Replaces the steady interval; an empty function is ignored. Any time, from any thread.
  void SetProbeEvery(ProbeEvery every);
  // Probes every 5 s, retries after 5 s, ignores real-traffic evidence. Before Start.
  void SetLegacyProbing();
  base::Duration ProbeInterval() const;

  // Internal: what the supervision waits for, raised by timer callbacks, the per-run
  // waiter, flow threads (the nudge) and cancellation.
  struct Signals {
    std::mutex mu;
    std::condition_variable cv;
    bool cancelled = false;
    bool exited = false;
    bool nudge = false;  // the one-slot signal that wakes the steady probing early
    std::uint64_t nudges = 0;  // raised so far, dropped ones included
    bool tick = false;
    bool limit = false;
    bool timer = false;
    // Generations, so a timer that was replaced but fired anyway is ignored.
    std::uint64_t tick_gen = 0;
    std::uint64_t limit_gen = 0;
    std::uint64_t timer_gen = 0;
    // How often the loop has settled into a wait, announced on `settled_cv`: lets a test
    // on a manual clock move time only once the loop has acted on the last event.
    std::uint64_t settled = 0;
    std::condition_variable settled_cv;
  };

 private:
  friend class detail::observedDialer;
  friend class detail::observedConn;
  friend struct detail::TunnelInternals;

  void Supervise(const base::Context& ctx);
  // Whether the run came up, and the error that ended it.
  std::pair<bool, base::Error> RunOnce(const base::Context& ctx);
  base::Result<std::int64_t> StartUp(const base::Context& ctx);
  std::pair<bool, base::Error> Steady(const base::Context& ctx);
  void SetUp(std::int64_t latency_ms);
  void SetDown(const base::Error& err);
  void RecordProbe(std::int64_t ms);
  void RemoveCleanupFiles();

  base::Duration nextProbeDelay(int failures) const;
  base::Duration CurrentProbeEvery() const;
  std::int64_t NowNanos() const;
  std::int64_t EvidenceOfLife() const;
  void noteAlive();
  void noteFailure(std::int64_t began_nanos);
  void noteDialing(std::int64_t began_nanos);
  void Nudge();

  base::Clock& clock_;
  const std::string socks_addr_;
  std::string http_addr_;
  std::optional<socks5::Credentials> socks_auth_;
  RunnerFactory factory_;
  HealthCheck health_;

  const base::Duration interval_ = std::chrono::seconds(5);
  const base::Duration probe_ = std::chrono::milliseconds(200);
  const base::Duration startup_limit_ = std::chrono::seconds(10);
  const base::Duration base_ = std::chrono::seconds(1);
  const base::Duration max_ = std::chrono::seconds(30);
  const int max_fails_ = 3;
  const base::Duration retry_ = std::chrono::seconds(1);
  const base::Duration min_gap_ = std::chrono::seconds(2);
  const base::Duration stall_after_ = std::chrono::seconds(5);
  const base::Duration suspect_hold_ = std::chrono::seconds(10);
  const base::Duration wake_after_ = std::chrono::seconds(30);

  base::AtomicSharedPtr<const ProbeEvery> every_p_;
  bool legacy_ = false;
  std::atomic<std::int64_t> last_alive_{0};
  std::atomic<std::int64_t> last_probe_ok_{0};
  std::atomic<std::int64_t> last_fail_{0};

  // What the supervision waits for (timers, the nudge, the child's exit, cancellation);
  // shared with timer callbacks that may outlive a run.
  std::shared_ptr<Signals> signals_;

  mutable std::mutex mu_;
  bool up_ = false;
  std::int64_t lat_ = 0;
  int restarts_ = 0;
  std::string last_err_;
  std::vector<std::int64_t> recent_;
  std::vector<base::Clock::TimePoint> recent_at_;
  std::shared_ptr<Runner> runner_;
  bool ever_up_ = false;

  bool started_ = false;
  base::CancelFunc cancel_;
  base::Thread supervision_;

  std::mutex cleanup_mu_;
  std::vector<std::string> cleanup_files_;
  std::once_flag cleanup_once_;
};

// A tunnel not yet started, with the values above.
std::shared_ptr<Tunnel> New(TunnelOptions options);
std::shared_ptr<Tunnel> New(std::string socks_addr, RunnerFactory factory, HealthCheck health);

namespace detail {
// A free TCP port on 127.0.0.1, as the system assigns it to a listener on port 0.
base::Result<int> pickFreePort();
// The same, never the port of `taken` (a "127.0.0.1:port" already handed out to the same
// process but not yet listening, or empty): a port is free again once its probe closes, so two
// picks may give the same one, and the process could then never start.
base::Result<int> pickFreePortApartFrom(std::string_view taken);
struct ProbeLimits {
  base::Duration connect = std::chrono::seconds(5);     // to reach the SOCKS5 port
  base::Duration handshake = std::chrono::seconds(8);   // for the CONNECT
  base::Duration first_byte = std::chrono::seconds(8);  // for the first byte back
};
// The standard health check: a SOCKS5 CONNECT to the probe target (authenticated with
// `credentials` when given), then a TLS handshake (no verification) whose first answering
// byte proves that data flows back through the tunnel; the latency is the time from the
// CONNECT to that byte.
HealthCheck socks5Health(std::string probe_target, ProbeLimits limits = {},
                         std::optional<socks5::Credentials> credentials = std::nullopt);
}  // namespace detail

}  // namespace trelm::tunnel
