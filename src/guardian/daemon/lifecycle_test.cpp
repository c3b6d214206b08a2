/*
 * Runs RunDaemon against a table of fake constructors and checks the order of the start-up, how
 * failures unwind it, and what ends a run. Each fake writes its step into one journal shared with
 * the tasks it starts, keeps the values it was handed, and may fail on request; the test reads
 * both back after the run. A start that succeeds blocks until its context is cancelled or a
 * restart is asked for, so a test either cancels from inside OpenDaemon or runs the daemon on a
 * second thread. The later tests leave RunDaemon out and check the owner lookup, the platform
 * defaults, the real worker list and the local API options directly.
 */
#include "guardian/daemon/lifecycle.h"
#include "guardian/fleet/fleet_collector.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "base/defer.h"
#include "base/file.h"
#include "base/http_client.h"
#include "base/log.h"
#include "guardian/daemon/platform.h"
#include "guardian/watch/live_watch.h"

namespace trelm::guardian {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::HasSubstr;

// Fills the manager's controller slot in runs where protection never changes: both changes succeed
// without effect and the status is a default one.
class NoController : public Controller {
 public:
  base::Status Down(const base::Context&, const ChangeOrigin&) override { return base::Ok(); }
  guardianapi::Status Status() override { return {}; }
  base::Status Up(const base::Context&, const ChangeOrigin&) override { return base::Ok(); }
};

// Constructors that record each call; the step named in fail_at fails.
class RecordingConstructors {
 public:
  explicit RecordingConstructors(std::string socket) : socket_(std::move(socket)) {}

  // Compared with the whole step name. Only RequireDaemon, LoadOwner, NewManager and OpenDaemon
  // consult it, so another name changes nothing, and the empty default lets every step succeed.
  std::string fail_at;
  // Zero is root, which lets the start-up past its privilege check; a case that wants the refusal
  // sets another number.
  std::uint32_t euid = 0;
  // No value here, as in the other optional strings below, plays an environment variable that is
  // not set, which differs from one set to an empty string.
  std::optional<std::string> outlives;
  std::optional<std::string> fleet_retry_every;
  // The fields ending in _seen hold what RunDaemon passed on after reading the variable, so a test
  // compares the raw text with the resulting duration.
  base::Duration fleet_retry_every_seen{};
  std::optional<std::string> policy_sync_every;
  base::Duration policy_sync_tick_seen{};
  std::optional<std::string> report_hold;
  base::Duration report_hold_seen{};
  // Empty until NewLocalAPI is called, so it may be dereferenced only after a run that got that
  // far.
  std::optional<LocalAPIOptions> api_options;
  // Atomic because the workers change it while the test's thread polls it.
  std::atomic<int> workers_running{0};
  // Called by the OpenDaemon fake once the socket server has started. This lets a test run the
  // full start on its own thread: RunDaemon receives a working daemon, finds its context cancelled
  // and returns.
  std::optional<base::CancelFunc> stop_after_open;

  std::vector<std::string> Steps() { return journal_->Steps(); }

  // The reconcile loop runs on the daemon's own thread and may first record after RunDaemon
  // returned, so a test waits for it rather than reading the steps at once.
  bool WaitForStep(const std::string& step) {
    // Gives up after 1000 sleeps of 5 ms, about five seconds, so a loop that never starts fails
    // the test instead of hanging it.
    for (int i = 0; i < 1000; ++i) {
      // Takes a fresh copy on each round, so the search never walks a vector that another thread
      // is appending to.
      auto steps = Steps();
      if (std::find(steps.begin(), steps.end(), step) != steps.end()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  // The returned lambdas hold a plain pointer to this object, so it must stay alive for as long as
  // RunDaemon may call them.
  DaemonConstructors Make() {
    auto fails = [this](const std::string& step) {
      // Recorded before the comparison, so a step that fails is still in the journal and counts
      // among the steps that ran.
      Record(step);
      return fail_at == step;
    };
    return DaemonConstructors{
        .RequireDaemon = [this, fails]() -> base::Status {
          if (fails("RequireDaemon")) return base::Fail(base::Error("no daemon here"));
          return base::Ok();
        },
        .NewNetworkObserver = [this](const ProtectionManager&) {
          Record("NewNetworkObserver");
          return std::shared_ptr<NetworkObserver>();
        },
        .EffectiveUID = [this] {
          Record("EffectiveUID");
          return euid;
        },
        .LoadOwner = [this, fails](const std::string&) -> base::Result<std::uint32_t> {
          if (fails("LoadOwner")) return base::Fail(base::Error("Guardian owner UID is out of range"));
          // The first test expects this same number as OwnerUID in the local API's options.
          return 501u;
        },
        .Executable = [this] {
          Record("Executable");
          return std::string("/usr/local/bin/trelm");
        },
        .NewRunner = [this](const RunnerParams& p) -> std::shared_ptr<CoreRunner> {
          // The arguments are part of the step's name, so a check of the order also checks them.
          // An empty DNS address leaves the name ending in a space.
          Record("NewRunner " + p.executable + " " + p.config_path + " " + p.dns_listen);
          return nullptr;
        },
        .NewReporter = [this](const ReporterParams& p) {
          Record("NewReporter");
          report_hold_seen = p.hold;
          // The reporter is built before NewManager has run, so the manager handle it receives
          // must already answer, and answer no, while it is still empty.
          EXPECT_FALSE(p.manager->Protected()) << "no Manager yet";
          auto reporter = std::make_shared<ReporterWorker>();
          // Assigns only the DaemonWorker base of the object, its name and its task; whatever the
          // derived type adds keeps its default.
          static_cast<DaemonWorker&>(*reporter) = Worker("incident_reporter");
          return reporter;
        },
        .NewFleetIssuer = [this](const FleetIssuerParams& p) {
          Record("NewFleetIssuer");
          // Same rule as for the reporter: the question must be answerable before a Manager
          // exists.
          EXPECT_FALSE(p.protection_on()) << "no Manager yet";
          fleet_retry_every_seen = p.retry_every;
          auto issuer = std::make_shared<FleetIssuerWorker>();
          static_cast<DaemonWorker&>(*issuer) = Worker("fleet_issuer");
          return issuer;
        },
        .NewManager = [this, fails](const ManagerParams& p) -> base::Result<ProtectionManager> {
          if (fails("NewManager")) return base::Fail(base::Error("manager: store required"));
          EXPECT_EQ(p.version, "v9");
          return Manager();
        },
        .Getenv = [this](std::string_view name) {
          // The name goes into the journal, so the order also fixes when each variable is read.
          Record("Getenv " + std::string(name));
          if (name == kFleetRetryEveryVariable) return fleet_retry_every;
          if (name == kPolicySyncEveryVariable) return policy_sync_every;
          // Any name that is not one of the three periods gets `outlives`, which is how the
          // variable TRELM_CORE_OUTLIVES_GUARDIAN is answered.
          return name == kReportHoldVariable ? report_hold : outlives;
        },
        .NewWorkers = [this](const WorkerParams& p) {
          Record("NewWorkers");
          policy_sync_tick_seen = p.policy_sync_tick;
          EXPECT_FALSE(p.manager->Protected());
          // By now the handle that was empty in NewReporter leads to the fake Manager, whose
          // desired state is "off".
          EXPECT_EQ(p.manager->Desired(), "off") << "the Manager is in the cell before any worker starts";
          // The tunnel_watch entry has a name but no task. It stands for a worker that was not
          // built, which the daemon has to skip rather than call.
          return std::vector<DaemonWorker>{*p.reporter, Worker("policy_pusher"), *p.fleet_issuer,
                                           {.name = "tunnel_watch", .run = {}}, Worker("app_fanout")};
        },
        .NewLocalAPI = [this](const ProtectionManager&, LocalAPIOptions options) {
          Record("NewLocalAPI");
          api_options.emplace(options);
          return DaemonHandler{.serve = [](const base::Context&, const base::http::Request&) {
            return base::http::JsonResponse(200, "{}");
          }};
        },
        .OpenDaemon = [this, fails](const base::Context& ctx, SocketServerOptions serving)
            -> base::Result<std::shared_ptr<Daemon>> {
          // Fails before Daemon::Start, so nothing is listening when the error is returned.
          if (fails("OpenDaemon")) return base::Fail(base::Error("Guardian socket /x is active"));
          EXPECT_EQ(serving.SocketPath, socket_);
          // This is the real server, on the socket path inside the test's temporary directory, not
          // a fake.
          auto daemon = Daemon::Start(ctx, std::move(serving));
          if (stop_after_open) (*stop_after_open)();
          return daemon;
        },
    };
  }

 private:
  // Shared with the tasks the daemon starts, which may outlive this object.
  struct Journal {
    // Guards `steps`, which the run, the workers and the reconcile loop may append to from
    // different threads.
    std::mutex mu;
    std::vector<std::string> steps;
    void Record(std::string step) {
      std::lock_guard lock(mu);
      steps.push_back(std::move(step));
    }
    std::vector<std::string> Steps() {
      std::lock_guard lock(mu);
      return steps;
    }
  };

  void Record(std::string step) { journal_->Record(std::move(step)); }
  DaemonWorker Worker(std::string name) {
    // Blocks until its context ends, so workers_running is the number of workers started and not
    // yet told to stop. It falls back to zero only if the run cancels them.
    return {.name = name, .run = [this, name](const base::Context& ctx) {
              Record("worker " + name);
              ++workers_running;
              ctx.WaitDone();
              --workers_running;
            }};
  }
  ProtectionManager Manager() {
    // Desired and Protection both say "off", which the NewWorkers fake checks. The recovery hooks
    // only leave a step in the journal.
    return ProtectionManager{
        .controller = std::make_shared<NoController>(),
        .Desired = [] { return std::string("off"); },
        .Protection = [] { return std::string("off"); },
        .BeginStartupRecovery = [this] { Record("BeginStartupRecovery"); },
        .AbortStartupRecovery = [this] { Record("AbortStartupRecovery"); },
        .RunStartupRecovery = [this](const base::Context&) {
          Record("RunStartupRecovery");
          return base::Ok();
        },
        .Recover = {},
        .ReconcileLoop = [journal = journal_](const base::Context& ctx) {
          // Writes through its own shared pointer to the journal instead of through the recording
          // object, because this loop can still be running when that object is gone.
          journal->Record("ReconcileLoop");
          ctx.WaitDone();
        },
    };
  }

  std::string socket_;
  std::shared_ptr<Journal> journal_ = std::make_shared<Journal>();
};

class LifecycleTest : public testing::Test {
 protected:
  DaemonOptions Options() {
    DaemonOptions options = PlatformDaemonOptions("/etc/trelm/config.yaml");
    // Without this the run would use the platform's socket under /var/run rather than the
    // temporary directory.
    options.SocketPath = socket;
    // The NewManager fake expects exactly this version, and the restart tests compare the
    // runtime's version with it.
    options.Version = "v9";
    return options;
  }
  base::TempDir dir;
  // Built from `dir`, so it has to be declared after it.
  std::string socket = dir.Join("run/guardian.sock");
};

TEST_F(LifecycleTest, TheStartUpRunsInItsOrderAndStopsAtTheFirstFailure) {
  // The steps the daemon takes one after the other, before any worker starts. From there on tasks
  // interleave, so later steps are compared by position only.
  const std::vector<std::string> order = {
      "RequireDaemon", "EffectiveUID", "LoadOwner", "Executable",
      "NewRunner /usr/local/bin/trelm /etc/trelm/config.yaml 127.0.0.1:53", "Getenv TRELM_REPORT_HOLD", "NewReporter",
      "Getenv TRELM_FLEET_RETRY_EVERY", "Getenv TRELM_POLICY_SYNC_EVERY", "NewFleetIssuer", "NewManager",
      "Getenv TRELM_CORE_OUTLIVES_GUARDIAN", "NewWorkers"};
  struct Case {
    std::string fail_at;
    std::uint32_t euid;
    std::string want_error;
    std::size_t steps;  // of `order` that ran
  };
  // `steps` includes the failing step: NewManager is eleventh in the list, so 11 steps ran. In the
  // second case no constructor fails; EffectiveUID returns 501 and RunDaemon itself refuses it,
  // after two steps.
  const std::vector<Case> cases = {
      {"RequireDaemon", 0, "no daemon here", 1},
      {"", 501, "Guardian daemon requires root (an elevated administrator or LocalSystem on Windows)", 2},
      {"LoadOwner", 0, "Guardian owner UID is out of range", 3},
      {"NewManager", 0, "manager: store required", 11},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want_error);
    RecordingConstructors recording(socket);
    recording.fail_at = c.fail_at;
    recording.euid = c.euid;
    auto ran = RunDaemon(base::Context::Background(), Options(), recording.Make());
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().message(), c.want_error);
    // Exact match on the prefix: a step that ran after the failure would make the list too long.
    EXPECT_THAT(recording.Steps(), ElementsAreArray(order.begin(), order.begin() + c.steps));
    EXPECT_EQ(recording.workers_running, 0) << "no task was started";
  }

  // The whole start, stopped once the socket serves.
  RecordingConstructors recording(socket);
  // The context must be cancellable, since a successful start would otherwise never return here.
  auto [ctx, stop] = base::WithCancel(base::Context::Background());
  recording.stop_after_open = stop;
  auto ran = RunDaemon(ctx, Options(), recording.Make());
  EXPECT_TRUE(ran) << ran.error().message();
  // Must come before the copy of the steps below, or the reconcile loop might be missing from it.
  EXPECT_TRUE(recording.WaitForStep("ReconcileLoop"));
  auto steps = recording.Steps();
  // Stops the test here if the list is too short, because the next line slices that many elements
  // from it.
  ASSERT_GE(steps.size(), order.size());
  EXPECT_THAT(std::vector(steps.begin(), steps.begin() + order.size()), ElementsAreArray(order));
  auto position = [&](const std::string& step) {
    // A step that was never recorded gets steps.size(), a position after all others, so the left
    // side of each comparison below must really have happened.
    return std::find(steps.begin(), steps.end(), step) - steps.begin();
  };
  // The workers run before the socket opens; the recovery is begun before, run after it.
  for (const std::string worker : {"incident_reporter", "policy_pusher", "fleet_issuer", "app_fanout"}) {
    // The workers overlap, so their order among themselves is not fixed; each is compared with
    // NewWorkers alone.
    EXPECT_LT(position("NewWorkers"), position("worker " + worker)) << worker;
  }
  EXPECT_LT(position("NewLocalAPI"), position("NewNetworkObserver"));
  EXPECT_LT(position("NewNetworkObserver"), position("BeginStartupRecovery"));
  EXPECT_LT(position("NewWorkers"), position("NewLocalAPI"));
  EXPECT_EQ(std::count(steps.begin(), steps.end(), "RunStartupRecovery"), 1);
  EXPECT_EQ(std::count(steps.begin(), steps.end(), "ReconcileLoop"), 1);
  // The socket opened, so the recovery that was begun is run and not aborted.
  EXPECT_EQ(std::count(steps.begin(), steps.end(), "AbortStartupRecovery"), 0);
  EXPECT_EQ(std::count(steps.begin(), steps.end(), "worker tunnel_watch"), 0) << "not built, not started";
  EXPECT_EQ(recording.api_options->OwnerUID, 501u);
  EXPECT_EQ(recording.api_options->GuardianVersion, "v9");
  // The default DNS address is not empty, so DNS is served outside the TUN.
  EXPECT_FALSE(recording.api_options->CoreDNSInsideTUN);
  EXPECT_TRUE(recording.api_options->RestartAfterUpdate);
  // Polls for up to about a second, since a worker may need a moment to leave its wait after the
  // run has returned.
  for (int i = 0; i < 200 && recording.workers_running > 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(recording.workers_running, 0) << "the workers end with the run";
}

TEST_F(LifecycleTest, AMissingConstructorIsNamed) {
  RecordingConstructors recording(socket);
  auto constructors = recording.Make();
  // An empty std::function is the hole that the check has to find.
  constructors.NewLocalAPI = nullptr;
  auto ran = RunDaemon(base::Context::Background(), Options(), constructors);
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().message(),
            "lifecyclePlatform.NewLocalAPI is not wired up: the platform list may not have holes");
  // The table is checked as a whole before its first use, so a hole near the end still stops the
  // start-up before RequireDaemon.
  EXPECT_TRUE(recording.Steps().empty());
}

TEST_F(LifecycleTest, AFailedOpenAbortsTheRecoveryAndStopsTheWorkers) {
  RecordingConstructors recording(socket);
  recording.fail_at = "OpenDaemon";
  auto ran = RunDaemon(base::Context::Background(), Options(), recording.Make());
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().message(), "Guardian socket /x is active");
  auto steps = recording.Steps();
  const auto opened = std::find(steps.begin(), steps.end(), "OpenDaemon");
  // The search below starts from this position, so the step has to exist.
  ASSERT_NE(opened, steps.end());
  // Searching from OpenDaemon onwards shows that the abort came after the failed open, not merely
  // at some time.
  EXPECT_NE(std::find(opened, steps.end(), "AbortStartupRecovery"), steps.end());
  // A recovery that was begun is either run or aborted; here the socket never served, so it must
  // not run.
  EXPECT_EQ(std::find(steps.begin(), steps.end(), "RunStartupRecovery"), steps.end());
  for (int i = 0; i < 200 && recording.workers_running > 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(recording.workers_running, 0);
}

TEST_F(LifecycleTest, ARestartForAnUpdateEndsTheRunOnceAndSaysTheCoreWasLeftRunning) {
  base::LogCapture log;
  RecordingConstructors recording(socket);
  auto constructors = recording.Make();
  // Carries the restart callback from the thread running the daemon to the test's thread. A
  // promise takes one value, so NewLocalAPI may be called only once in this run.
  std::promise<std::function<void()>> restart;
  auto new_api = constructors.NewLocalAPI;
  // Wraps the recording fake: it picks out the callback, then lets the saved constructor do its
  // usual work.
  constructors.NewLocalAPI = [&](const ProtectionManager& m, LocalAPIOptions options) {
    restart.set_value(options.RestartAfterUpdate);
    return new_api(m, options);
  };
  auto [run, stop] = base::WithCancel(base::Context::Background());
  // On a second thread, because the test has to call the restart while RunDaemon is still blocked.
  auto running = std::async(std::launch::async, [&, run = run] { return RunDaemon(run, Options(), constructors); });
  // Ended on every way out, before the future's end waits for the run.
  base::Defer stop_at_exit([&, stop = stop] { stop(); });
  auto restart_func = restart.get_future();
  // The time limit keeps a start-up that failed before NewLocalAPI from blocking the test for
  // ever.
  ASSERT_EQ(restart_func.wait_for(10s), std::future_status::ready) << "the local API was never made";
  auto restart_now = restart_func.get();
  restart_now();
  // The second call must have no further effect; the log below may hold the exit message only
  // once.
  restart_now();
  ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
  // A requested restart is a normal end of the run, not an error.
  EXPECT_TRUE(running.get());
  const auto messages = log.Messages();
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "guardian_exiting_for_restart core_left_running=true"),
            1);
}

// A start-up recovery that settled on another runtime version than this Guardian's ends the
// run so that the Guardian of that version takes over; one that settled on its own version
// keeps running, and so does one already running the runtime's executable whose version record
// disagrees with it (restarting would start the same Guardian again, for ever).
TEST_F(LifecycleTest, ASettledRecoveryRestartsOntoTheRuntimeVersion) {
  struct Case {
    std::string runtime;
    std::optional<std::string> outlives;
    bool restarts;
    bool runs_runtime_executable = false;
  };
  // A restart needs all of: a runtime version that is known and is not v9, a core that outlives
  // the Guardian, and an executable other than the runtime's own. Each of the last four rows
  // breaks one of these.
  const std::vector<Case> cases = {{"v10", "1", true},
                                   {"v9", "1", false},
                                   {"v10", std::nullopt, false},
                                   {"", "1", false},
                                   {"v10", "1", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("runtime={} outlives={} own={}", c.runtime, c.outlives.value_or("(unset)"),
                             c.runs_runtime_executable));
    base::LogCapture log;
    RecordingConstructors recording(socket);
    recording.outlives = c.outlives;
    DaemonOptions options = Options();
    // Stands in for reading the installed version, so the test needs no runtime on disk.
    options.RuntimeVersion = [runtime = c.runtime] { return runtime; };
    options.RunsRuntimeExecutable = [own = c.runs_runtime_executable] { return own; };
    auto [run, stop] = base::WithCancel(base::Context::Background());
    auto running = std::async(std::launch::async, [&, run = run] { return RunDaemon(run, options, recording.Make()); });
    base::Defer stop_at_exit([&, stop = stop] { stop(); });
    // A restarting case has to end by itself within 10 s, and the wait returns as soon as it does.
    // The others have to be still running after 300 ms.
    EXPECT_EQ(running.wait_for(c.restarts ? 10s : 300ms),
              c.restarts ? std::future_status::ready : std::future_status::timeout);
    // Ends the cases that stay up; for one that has already restarted it changes nothing.
    stop();
    ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(running.get());
    const auto messages = log.Messages();
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "guardian_restart_for_runtime_version running=v9 installed=v10"),
              c.restarts ? 1 : 0);
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "guardian_exiting_for_restart core_left_running=true"),
              c.restarts ? 1 : 0);
    // Only the start of the message is compared, so its details may vary. It is expected just in
    // the case that already runs the runtime's executable.
    EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                            [](const std::string& m) { return m.starts_with("guardian_runtime_version_disagrees "); }),
              c.runs_runtime_executable ? 1 : 0);
  }
}

// The issuer's retry period (else 10 min), the policy pusher's tick (else 60 s) and the
// reporter's hold (else zero, the reporter's own) are positive durations from the environment.
TEST_F(LifecycleTest, TheTestPeriodsArePositiveDurationsFromTheEnvironmentElseTheirDefaults) {
  using namespace std::chrono_literals;
  // A wanted 0s means that the text gives no usable period, so each reader falls back to its own
  // default. "1m30s" gives 90 s, while unset, empty, zero, negative and unparsable text all count
  // as no value.
  const std::vector<std::pair<std::optional<std::string>, base::Duration>> cases = {
      {"20s", 20s}, {"1m30s", 90s}, {std::nullopt, 0s}, {"", 0s}, {"0s", 0s}, {"-5s", 0s}, {"soon", 0s}};
  for (const auto& [value, want] : cases) {
    SCOPED_TRACE(value.value_or("(unset)"));
    RecordingConstructors recording(socket);
    // All three variables get the same text, so one run checks the three readers together.
    recording.fleet_retry_every = value;
    recording.report_hold = value;
    recording.policy_sync_every = value;
    auto [ctx, stop] = base::WithCancel(base::Context::Background());
    recording.stop_after_open = stop;
    ASSERT_TRUE(RunDaemon(ctx, Options(), recording.Make()));
    // With "-5s", for example, the issuer gets 10 min, the reporter zero and the policy pusher 60
    // s; with "20s" all three get 20 s.
    EXPECT_EQ(recording.fleet_retry_every_seen, want == 0s ? base::Duration(10min) : want);
    EXPECT_EQ(recording.report_hold_seen, want);
    EXPECT_EQ(recording.policy_sync_tick_seen, want == 0s ? base::Duration(60s) : want);
  }
}

TEST_F(LifecycleTest, TheCoreOutlivesTheGuardianOnlyForExactlyOne) {
  // The text is compared as it stands: "1 " with a trailing space is refused, and so are the usual
  // words for yes.
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {"1", true}, {std::nullopt, false}, {"true", false}, {"yes", false}, {"1 ", false}, {"", false}};
  for (const auto& [value, want] : cases) {
    SCOPED_TRACE(value.value_or("(unset)"));
    // Checks the rule by itself first; the run below then shows that its result reaches the local
    // API's options.
    EXPECT_EQ(CoreOutlivesGuardianFrom(value), want);
    RecordingConstructors recording(socket);
    recording.outlives = value;
    auto [ctx, stop] = base::WithCancel(base::Context::Background());
    recording.stop_after_open = stop;
    ASSERT_TRUE(RunDaemon(ctx, Options(), recording.Make()));
    EXPECT_EQ(recording.api_options->CoreOutlivesGuardian, want);
  }
}

TEST_F(LifecycleTest, AnEmptyDNSListenMeansDNSInsideTheTUN) {
  RecordingConstructors recording(socket);
  auto [ctx, stop] = base::WithCancel(base::Context::Background());
  recording.stop_after_open = stop;
  DaemonOptions options = Options();
  options.DNSListen = "";
  ASSERT_TRUE(RunDaemon(ctx, options, recording.Make()));
  EXPECT_TRUE(recording.api_options->CoreDNSInsideTUN);
  // The step ends in a space because the runner was given the empty address unchanged, not a
  // default in its place.
  EXPECT_THAT(recording.Steps(), testing::Contains("NewRunner /usr/local/bin/trelm /etc/trelm/config.yaml "));
}

TEST(GuardianOwnerTest, TheOwnerComesFromTheConfiguration) {
  base::TempDir dir;
  struct Case {
    std::string name;
    std::optional<std::string> text;  // none: no file
    std::string want_error;          // empty: owner
    std::uint32_t want_owner;
  };
  // 4294967295 is the largest value 32 bits can hold. One more has to be an error, because cutting
  // it to 32 bits would give 0, which is root. A configuration without owner_uid does give 0.
  const std::vector<Case> cases = {
      {"no owner_uid", "server: \"ss://YWVzLTI1Ni1nY206cHc@1.2.3.4:8388\"\n", "", 0},
      {"an owner", "server: \"ss://YWVzLTI1Ni1nY206cHc@1.2.3.4:8388\"\nowner_uid: 501\n", "", 501},
      {"the largest", "server: \"ss://YWVzLTI1Ni1nY206cHc@1.2.3.4:8388\"\nowner_uid: 4294967295\n", "",
       4294967295u},
      {"one past", "server: \"ss://YWVzLTI1Ni1nY206cHc@1.2.3.4:8388\"\nowner_uid: 4294967296\n",
       "Guardian owner UID is out of range", 0},
      {"unparsable", "owner_uid: [\n", "parse Guardian configuration: ", 0},
      {"unreadable", std::nullopt, "read Guardian configuration: ", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.Join(c.name + ".yaml");
    // The unreadable case writes nothing, so its path names a file that does not exist.
    if (c.text) {
      ASSERT_TRUE(base::WriteFileAtomic(path, *c.text));
    }
    auto owner = LoadGuardianOwner(path);
    if (c.want_error.empty()) {
      ASSERT_TRUE(owner) << owner.error().message();
      EXPECT_EQ(*owner, c.want_owner);
    } else {
      ASSERT_FALSE(owner);
      // Compares only the start, since the parse and read errors go on with a detail from below.
      EXPECT_THAT(owner.error().message(), testing::StartsWith(c.want_error));
    }
  }
}

TEST(PlatformDaemonTest, TheDefaultsAndTheWorkersStartOrder) {
  const DaemonOptions options = PlatformDaemonOptions("/etc/trelm/config.yaml");
  EXPECT_EQ(options.ConfigPath, "/etc/trelm/config.yaml");
  EXPECT_EQ(options.DNSListen, "127.0.0.1:53");
  EXPECT_EQ(options.SocketPath, "/var/run/trelm/guardian.sock");
  EXPECT_FALSE(options.UpdateCheck);
  EXPECT_FALSE(options.CoreOutlivesGuardian);
  // This list is the order in which the workers are started, so a new worker needs its place here
  // too.
  EXPECT_THAT(WorkerStartOrder(),
              ElementsAre("incident_reporter", "menu_helper_retirement", "policy_pusher", "fleet_issuer",
                          "tunnel_watch", "fleet_puller", "fleet_collector", "fleet_report_sender", "lan_api",
                          "app_fanout"));
  // The platform supplies every constructor except NewManager, which the caller passes in; with
  // that one given the table must have no holes.
  EXPECT_TRUE(Validate(PlatformDaemonConstructors([](const ManagerParams&) -> base::Result<ProtectionManager> {
    return ProtectionManager{};
  })));
  // The running program is the test binary, so its own path has to contain that name.
  EXPECT_THAT(OwnExecutable(), HasSubstr("guardian_test"));
}

// A controller whose protection state the test sets.
class SettableController : public Controller {
 public:
  base::Status Down(const base::Context&, const ChangeOrigin&) override { return base::Ok(); }
  guardianapi::Status Status() override {
    // Set and Status may be called from different threads, so both take the lock around `state_`.
    std::lock_guard lock(mu_);
    guardianapi::Status status;
    status.ProtectionState = state_;
    return status;
  }
  base::Status Up(const base::Context&, const ChangeOrigin&) override { return base::Ok(); }
  void Set(std::string state) {
    std::lock_guard lock(mu_);
    state_ = std::move(state);
  }

 private:
  std::mutex mu_;
  std::string state_ = "protected";
};

// A state the Manager holds for less than the publisher's 3 s reaches the published document
// at once, and the hook outlives the API harmlessly.
TEST(PublishManagerChangesTest, EachPublicationOfTheManagerMovesThePublishedGeneration) {
  auto controller = std::make_shared<SettableController>();
  std::function<void()> published;
  ProtectionManager manager{.controller = controller};
  // Keeps the hook instead of calling it, so the test decides when the Manager publishes.
  manager.OnStatusPublished = [&](std::function<void()> hook) { published = std::move(hook); };
  ConfigEditLock edits;
  auto api = std::make_shared<LocalAPI>(controller, LocalAPIOptions{.ConfigEdits = edits});
  PublishManagerChanges(manager, api);
  ASSERT_TRUE(published);
  // Copied by value, so the generation can be compared after later publications.
  const PublishedStatus first = api->Publisher().Current();
  controller->Set("blocked");
  // Plays the Manager's publication. The new state has to be visible when this returns, without
  // waiting for the publisher's own interval.
  published();
  const PublishedStatus blocked = api->Publisher().Current();
  EXPECT_EQ(blocked.status.ProtectionState, "blocked");
  EXPECT_GT(blocked.generation, first.generation);
  controller->Set("protected");
  published();
  // Going back to the earlier state is a change as well: the generation rises again and does not
  // return to its first value.
  EXPECT_GT(api->Publisher().Current().generation, blocked.generation);
  // Drops the test's hold on the API while the hook is still around; the call after it must cope
  // with the API being gone.
  api.reset();
  published();
}

TEST(PlatformDaemonTest, TheTunnelWatchRunsAsAWorkerAndReachesTheStatusAndTheServersRoute) {
  auto constructors = PlatformDaemonConstructors(
      [](const ManagerParams&) -> base::Result<ProtectionManager> { return ProtectionManager{}; });
  ConfigEditLock edits;
  // The watch is built but never run here, so the path does not need to exist.
  auto watch = NewLiveTunnelWatch("/nonexistent/config.yaml", [] { return std::string("off"); }, edits);
  // The worker is listed in both rounds. Without a watch its task is empty, which is the form the
  // daemon skips.
  for (const bool built : {false, true}) {
    SCOPED_TRACE(built);
    auto workers = constructors.NewWorkers({.tunnel_watch = built ? watch : nullptr});
    auto found = std::find_if(workers.begin(), workers.end(), [](const auto& w) { return w.name == "tunnel_watch"; });
    ASSERT_NE(found, workers.end());
    EXPECT_EQ(static_cast<bool>(found->run), built);
  }
  DaemonOptions options = PlatformDaemonOptions("/nonexistent/config.yaml");
  options.Watch = watch;
  // Compares the pointers: the API must share the very watch that the worker runs, or it would
  // report on another one.
  EXPECT_EQ(LocalAPIOptionsFor(options).TunnelWatch, watch);
  EXPECT_FALSE(LocalAPIOptionsFor(PlatformDaemonOptions("/nonexistent/config.yaml")).TunnelWatch);
}

TEST(PlatformDaemonTest, AServerEditOrSwitchThroughTheServersRouteNudgesTheFleetIssuer) {
  base::TempDir dir;
  const std::string config = dir.Join("config.yaml");
  ASSERT_TRUE(base::WriteFileAtomic(config, "servers:\n  - name: tokyo\n    link: \"ss://YWVzLTI1Ni1nY206cA@192.0.2.1:8388\"\n"
                                            "  - name: osaka\n    link: \"ss://YWVzLTI1Ni1nY206cA@192.0.2.2:8388\"\n"
                                            "current: tokyo\n"));
  DaemonOptions options = PlatformDaemonOptions(config);
  // Has to equal the peer's uid in `post` below, so that the requests come from the owner.
  options.LocalAPIOwnerUID = 501;
  int nudged = 0;
  LocalAPIOptions api = LocalAPIOptionsFor(options, [&] { ++nudged; });
  ASSERT_TRUE(api.FleetIssueSoon);
  auto post = [&](const std::string& body) {
    // The handler is called directly, without a socket, so the peer's credentials have to be
    // filled in by hand.
    base::http::Request request{.method = "POST", .path = "/v1/servers", .body = body};
    request.peer = base::PeerCredentials{.uid = 501};
    return api.Servers(request).status;
  };
  EXPECT_EQ(post(R"({"action":"rename","name":"osaka","new_name":"kyoto"})"), 200);
  EXPECT_EQ(nudged, 1) << "the rules route is not alone in changing what the fleet is issued";
  // No server has this name, so the edit is refused and the count must stay at 1.
  EXPECT_NE(post(R"({"action":"remove","name":"nara"})"), 200);
  EXPECT_EQ(nudged, 1) << "nothing changed";
  // This name exists only because the rename above took effect, so the test also shows that the
  // earlier edit was stored.
  EXPECT_EQ(post(R"({"action":"remove","name":"kyoto"})"), 200);
  EXPECT_EQ(nudged, 2);
}

TEST(PlatformDaemonTest, TheFanoutCollectorRunsAsAWorkerAndReachesTheApplicationsRoutes) {
  auto constructors = PlatformDaemonConstructors(
      [](const ManagerParams&) -> base::Result<ProtectionManager> { return ProtectionManager{}; });
  base::TempDir dir;
  // Both sources return empty lists, since only the wiring is tested and the collector is never
  // run.
  auto collector = std::make_shared<appFanoutCollector>(
      std::make_shared<appFanoutStore>(dir.Join("app-fanout.json"), base::RealClock()), base::RealClock(),
      [] { return base::Result<std::vector<appattr::FanoutCount>>(std::vector<appattr::FanoutCount>{}); },
      [] { return base::Result<std::vector<appattr::SocketAppRemotes>>(std::vector<appattr::SocketAppRemotes>{}); });
  for (const bool built : {false, true}) {
    SCOPED_TRACE(built);
    auto workers = constructors.NewWorkers({.app_fanout = built ? collector : nullptr});
    // Calling back() on an empty vector is undefined, so the test has to stop here in that case.
    ASSERT_FALSE(workers.empty());
    // Last in the start order, whether or not a collector was built.
    EXPECT_EQ(workers.back().name, "app_fanout");
    EXPECT_EQ(static_cast<bool>(workers.back().run), built);
  }
  DaemonOptions options = PlatformDaemonOptions("/nonexistent/config.yaml");
  options.AppFanout = collector;
  EXPECT_EQ(LocalAPIOptionsFor(options).AppFanout, collector);
}

TEST(PlatformDaemonTest, TheFleetCollectorRunsAsAWorkerOfItsOwn) {
  auto constructors = PlatformDaemonConstructors(
      [](const ManagerParams&) -> base::Result<ProtectionManager> { return ProtectionManager{}; });
  auto collector = newLiveFleetCollector("/nonexistent/config.yaml", "0.5.21", [] { return false; });
  for (const bool built : {false, true}) {
    SCOPED_TRACE(built);
    // As with the tunnel watch, a collector that is not built leaves a named worker without a
    // task.
    auto workers = constructors.NewWorkers({.fleet_collector = built ? collector : nullptr});
    auto found =
        std::find_if(workers.begin(), workers.end(), [](const auto& w) { return w.name == "fleet_collector"; });
    ASSERT_NE(found, workers.end());
    EXPECT_EQ(static_cast<bool>(found->run), built);
  }
}

}  // namespace
}  // namespace trelm::guardian
