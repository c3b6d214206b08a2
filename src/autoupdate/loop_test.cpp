/*
 * Tests the loop in three settings: single calls on a manual clock, Run in a thread on a manual
 * clock, and Run on the real clock with real updater processes. For the last, the test program
 * starts itself again as "update --auto-run", and a static initializer catches that before main
 * and plays the updater. The tests hand over an attempt through a state file in a temporary
 * directory and read the outcome back from that file, the log and the counting hooks. Where a
 * second thread or process takes part, locks guard what both sides touch.
 */
#include "autoupdate/loop.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>
#include <thread>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/log.h"
#include "base/process.h"

namespace trelm::autoupdate {
namespace {

// What an updater started as "update --auto-run MODE STATE" does with the state file before it
// stops or ends: "record" and "stuck" write its PID into the attempt (at once, or as if it had
// been running past its budget) as the real updater does; "finish" records itself and then
// finishes the attempt.
void actAsUpdater(const std::string& mode, const std::string& state_path) {
  // The loop in the parent test uses the same file. On a normal return the lock is let go before
  // the caller goes to sleep, so the loop can carry on. Exit codes 3 and 4 tell a failed lock from
  // a failed save.
  auto lock = StateLock::Acquire(state_path);
  if (!lock) std::_Exit(3);
  State s = Load(state_path).value_or(State{});
  // An attempt already in the file is kept with its Resumes, so the count lasts across restarts.
  // After a first start there is none yet, and a new one begins.
  InFlight in = s.InFlight.value_or(InFlight{.From = "v0.5.21", .To = "v0.5.22"});
  in.PID = ::getpid();
  // "stuck" dates itself 31 min back, one past the budget, so the loop finds it overdue at once
  // and no test has to wait half an hour.
  in.At = LocalTime(std::chrono::system_clock::now() - (mode == "stuck" ? kUpdaterBudget + 1min : 0min));
  s.InFlight = in;
  if (mode == "finish") {
    s.InFlight.reset();
    s.LastResult = "succeeded";
  }
  if (!Save(state_path, s)) std::_Exit(4);
  // Leaves without running the rest of the static initialization or main.
  if (mode == "finish") std::_Exit(0);
}

// Started again as "update --auto-run", this test program stands for an updater that then
// hangs until it is killed.
[[maybe_unused]] const bool kStandsInForUpdater = [] {
  // Runs before main, where argc and argv are not at hand, so the arguments come from /proc.
  auto text = base::ReadFileLimited("/proc/self/cmdline", 4096);
  // The length is given because of the NULs inside: 1 + 6 + 1 + 10 + 1 = 19. Built from the
  // literal alone the string would end at the first NUL, be empty and match every start of this
  // program.
  const std::string marker("\0update\0--auto-run\0", 19);
  const auto at = text ? text->find(marker) : std::string::npos;
  if (at == std::string::npos) return false;
  std::vector<std::string> rest;
  for (std::size_t from = at + marker.size(); from < text->size();) {
    const std::size_t end = text->find('\0', from);
    rest.push_back(text->substr(from, end - from));
    // Without a closing NUL the last argument runs to the end of the text, and this ends the loop.
    from = end == std::string::npos ? text->size() : end + 1;
  }
  // The tests that need the state file pass a mode and a path. Started with neither, the process
  // touches no file and only sleeps.
  if (rest.size() == 2) actAsUpdater(rest[0], rest[1]);
  ::sleep(120);
  // After two minutes the process ends by itself if nobody has killed it.
  std::_Exit(0);
}();

const base::TimePoint kStart = base::ParseRFC3339("2026-12-16T12:00:00Z")->time;

// Each test gets its own directory and a clock that moves only when told. The two recording
// members show which hooks the loop called.
struct AutoUpdateLoop : ::testing::Test {
  base::TempDir dir;
  base::ManualClock clock{kStart};
  std::string state_path = dir.Join("auto-update.json");
  std::string rollback = dir.Join("trelm.rollback");
  int resumes_started = 0;
  std::vector<int> ended;

  // The hooks hold `this`, so the returned loop must not outlive the fixture. By default it has a
  // release to offer, and every recorded PID counts as gone.
  AutoUpdate loop() {
    AutoUpdate l;
    l.StatePath = state_path;
    l.Enabled = [] { return true; };
    l.Check = [](const base::Context&) -> base::Result<Check> {
      return Check{.Current = "v0.5.21", .Latest = "v0.5.22", .Available = true, .Verified = true};
    };
    l.Start = [] { return base::Ok(); };
    l.Resume = [this] {
      ++resumes_started;
      return base::Ok();
    };
    l.alive = [](int) { return false; };
    l.endUpdater = [this](const base::Context&, int pid) {
      ended.push_back(pid);
      return base::Ok();
    };
    return l;
  }

  // Only names the rollback path; a test that needs the kept executable has to create the file
  // itself.
  void saveAttempt(int pid, int resumes, base::TimePoint at) {
    State s;
    s.InFlight = InFlight{.From = "v0.5.21", .To = "v0.5.22", .Rollback = rollback, .PID = pid, .At = {at, 0}, .Resumes = resumes};
    ASSERT_TRUE(Save(state_path, s));
  }
  State state() { return *Load(state_path); }
};

TEST_F(AutoUpdateLoop, ResumesThreeTimesThenGivesUpKeepingTheCopy) {
  ASSERT_TRUE(base::WriteFileAtomic(rollback, "old trelm"));
  // The probe says PID 4242 is gone, so the attempt is due for a resume whatever its age.
  saveAttempt(4242, 0, kStart - 5min);
  const base::Context ctx = base::Context::Background(clock);
  AutoUpdate l = loop();
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    // Each round is one counted resume: the count goes up, the PID is cleared and the time is set
    // to now, all before the hook runs.
    ASSERT_TRUE(l.finishInterrupted(ctx));
    const State s = state();
    ASSERT_TRUE(s.InFlight);
    EXPECT_EQ(s.InFlight->Resumes, round);
    EXPECT_EQ(s.InFlight->PID, 0);
    EXPECT_EQ(s.InFlight->At.time, clock.Now());
    EXPECT_EQ(resumes_started, round);
    // Within the launch grace the resumed attempt is left to start.
    clock.Advance(1min);
    EXPECT_TRUE(l.finishInterrupted(ctx));
    EXPECT_EQ(resumes_started, round);
    // Now 3 min have passed since the resume, beyond the 2 min grace, and with no PID recorded the
    // next look acts again.
    clock.Advance(2min);
  }
  // Opened after the resumes, so their log lines stay out and the one about giving up stands
  // alone.
  base::LogCapture log;
  // False, because the attempt has left the state and there is nothing more to watch.
  EXPECT_FALSE(l.finishInterrupted(ctx));
  EXPECT_EQ(resumes_started, 3);
  const State s = state();
  EXPECT_FALSE(s.InFlight);
  EXPECT_EQ(s.LastResult, "failed");
  EXPECT_EQ(s.LastVersion, "v0.5.22");
  EXPECT_EQ(s.FailedVersion, "");
  EXPECT_EQ(s.LastDetail, "the update from v0.5.21 to v0.5.22 was interrupted 4 times, so trelm stopped trying to "
                          "finish it; the previous trelm is kept at " + rollback + "-v0.5.21");
  EXPECT_FALSE(std::filesystem::exists(rollback));
  EXPECT_EQ(*base::ReadFile(rollback + "-v0.5.21"), "old trelm");
  ASSERT_EQ(log.Messages().size(), 1u);
  EXPECT_EQ(log.Messages()[0], "guardian_auto_update_resume outcome=gave_up from=v0.5.21 to=v0.5.22 rollback=" +
                                   rollback + "-v0.5.21");
  // Giving up does not mark the version as failed: the next check decides afresh.
  EXPECT_TRUE(Decide(clock.Now() + 48h, true, Check{.Current = "v0.5.21", .Latest = "v0.5.22", .Available = true, .Verified = true},
                     State{.Latest = "v0.5.22", .LatestSeenAt = {clock.Now(), 0}, .LastResult = "failed"})
                  .install);
}

TEST_F(AutoUpdateLoop, AGiveUpWhoseCopyCannotBeRenamedSaysWhereItStays) {
  // No rollback file exists here, so the rename must fail. With no PID, 5 min is past the launch
  // grace, and 3 resumes are the limit.
  saveAttempt(0, 3, kStart - 5min);
  base::LogCapture log;
  EXPECT_FALSE(loop().finishInterrupted(base::Context::Background(clock)));
  EXPECT_EQ(state().LastDetail, "the update from v0.5.21 to v0.5.22 was interrupted 4 times, so trelm stopped trying to "
                                "finish it; the previous trelm is kept at " + rollback + " (until the next update replaces it)");
  // The failed rename is logged first and the giving up still follows, since it does not depend on
  // the rename.
  ASSERT_EQ(log.Messages().size(), 2u);
  EXPECT_TRUE(log.Messages()[0].starts_with("guardian_auto_update_resume outcome=keep_copy_failed path=" + rollback + " err=rename "));
}

TEST_F(AutoUpdateLoop, AnUpdaterAlivePastItsBudgetIsEndedBeforeTheResume) {
  // 31 min is one past the budget, so a live process has to be ended first.
  saveAttempt(4242, 1, kStart - 31min);
  AutoUpdate l = loop();
  // Shared by the probe and the ending hook, so the second look sees the process gone and goes on
  // to the resume.
  bool alive = true;
  l.alive = [&alive](int) { return alive; };
  l.endUpdater = [&](const base::Context&, int pid) {
    ended.push_back(pid);
    alive = false;
    return base::Ok();
  };
  EXPECT_TRUE(l.finishInterrupted(base::Context::Background(clock)));
  EXPECT_EQ(ended, std::vector<int>{4242});
  EXPECT_EQ(resumes_started, 1);
  EXPECT_EQ(state().InFlight->Resumes, 2);

  // One that cannot be ended is not resumed beside itself.
  saveAttempt(4343, 1, kStart - 31min);
  alive = true;
  l.endUpdater = [](const base::Context&, int) { return base::Fail(base::Error("still there")); };
  base::LogCapture log;
  EXPECT_TRUE(l.finishInterrupted(base::Context::Background(clock)));
  // Still the one resume from the first half, and the saved count stays at 1: a failed ending uses
  // up no resume.
  EXPECT_EQ(resumes_started, 1);
  EXPECT_EQ(state().InFlight->Resumes, 1);
  EXPECT_EQ(log.Messages(), std::vector<std::string>{"guardian_auto_update_resume outcome=end_failed pid=4343 err=still there"});
}

TEST(AutoUpdateStaleUpdater, EndsOnlyThisProgramsUpdaterUnderThePID) {
  const base::Context ctx = base::Context::Background();
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  auto spawn = [](std::vector<std::string> argv) {
    // The child replaces itself with the given program. If that fails it must leave at once, or a
    // second copy of the tests would run on.
    const pid_t pid = ::fork();
    if (pid == 0) {
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      std::_Exit(127);
    }
    return pid;
  };
  // A reused PID: another program holds it and is left alone.
  const pid_t other = spawn({"/bin/sleep", "120"});
  // No mode or path follows, so this copy just sleeps until it is ended.
  const pid_t updater = spawn({self, "update", "--auto-run"});
  ASSERT_GT(other, 0);
  ASSERT_GT(updater, 0);
  // Wait until the updater has replaced its image.
  for (int i = 0; i < 200 && !IsOwnUpdater(updater); ++i) ::usleep(10'000);
  EXPECT_FALSE(IsOwnUpdater(other));
  EXPECT_TRUE(IsOwnUpdater(updater));

  // Success here means that nothing had to be done; the check further down shows the program still
  // running.
  EXPECT_TRUE(EndStaleUpdater(ctx, other));
  EXPECT_TRUE(EndStaleUpdater(ctx, updater));
  int status = 0;
  // This test is the parent, so the killed updater was still a zombie when EndStaleUpdater
  // returned. If a zombie counted as running, that call would have waited out its 5 s and failed.
  ASSERT_EQ(::waitpid(updater, &status, 0), updater);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  // With WNOHANG, 0 means the child exists and has not ended.
  EXPECT_EQ(::waitpid(other, &status, WNOHANG), 0) << "the other program must still run";
  ::kill(other, SIGKILL);
  ::waitpid(other, &status, 0);
}

TEST_F(AutoUpdateLoop, TickRecordsAFailedStartAndLeavesTheStateAloneOnAFailedCheck) {
  State seen;
  seen.Latest = "v0.5.22";
  // 25 h is past the 24 h soak, so the decision is to install and Start is really called.
  seen.LatestSeenAt = {kStart - 25h, 0};
  ASSERT_TRUE(Save(state_path, seen));
  AutoUpdate l = loop();
  l.Start = [] { return base::Fail(base::Error("exec format error")); };
  {
    base::LogCapture log;
    l.tick(base::Context::Background(clock));
    // The line keeps install=true, which is the decision, while the reason tells what became of
    // it.
    EXPECT_EQ(log.Messages(), std::vector<std::string>{"guardian_auto_update current=v0.5.21 latest=v0.5.22 install=true "
                                                       "why=\"could not start the update: exec format error\""});
  }
  State after = state();
  EXPECT_EQ(after.LastResult, "failed");
  // The version comes from the "started" record saved before the start; the failure changes only
  // the result and the detail.
  EXPECT_EQ(after.LastVersion, "v0.5.22");
  EXPECT_EQ(after.LastDetail, "could not start the update: exec format error");

  // The whole text is compared, so even a rewrite with different bytes would show.
  const std::string before = *base::ReadFile(state_path);
  l.Check = [](const base::Context&) -> base::Result<Check> { return base::Fail(base::Error("site down")); };
  base::LogCapture log;
  l.tick(base::Context::Background(clock));
  EXPECT_EQ(log.Messages(), std::vector<std::string>{"guardian_auto_update outcome=check_failed err=site down"});
  EXPECT_EQ(*base::ReadFile(state_path), before);
}

TEST_F(AutoUpdateLoop, AnUnreadableStateIsLoggedAndLeftAsItIs) {
  // JSON cut off in the middle, which Load has to refuse.
  ASSERT_TRUE(base::WriteFileAtomic(state_path, "{\"in_flight\": "));
  AutoUpdate l = loop();
  base::LogCapture log;
  EXPECT_FALSE(l.finishInterrupted(base::Context::Background(clock)));
  l.tick(base::Context::Background(clock));
  // One line from each call. The check itself succeeded, but without a readable state tick stops
  // before it decides.
  ASSERT_EQ(log.Messages().size(), 2u);
  EXPECT_TRUE(log.Messages()[0].starts_with("guardian_auto_update_resume outcome=state_unreadable err="));
  EXPECT_TRUE(log.Messages()[1].starts_with("guardian_auto_update outcome=state_unreadable err="));
  // The broken file is kept rather than replaced by an empty state, which would drop the attempt
  // it may describe.
  EXPECT_EQ(*base::ReadFile(state_path), "{\"in_flight\": ");
}

// Runs the loop on the manual clock and reads when it will next wake up.
struct runningLoop {
  base::ManualClock& clock;
  AutoUpdate loop;
  std::mutex mu;
  std::vector<base::TimePoint> checks;
  base::CancelableContext ctx;
  std::jthread thread;

  runningLoop(base::ManualClock& c, AutoUpdate l) : clock(c), loop(std::move(l)), ctx(base::WithCancel(base::Context::Background(c))) {
    // Replaced before the thread starts. It notes the time of each check and offers nothing newer,
    // so no updater is started.
    loop.Check = [this](const base::Context&) -> base::Result<Check> {
      // The check runs in the loop's thread while the test reads the list from its own.
      std::lock_guard lock(mu);
      checks.push_back(clock.Now());
      return Check{.Current = "v0.5.21", .Latest = "v0.5.21", .Available = false, .Verified = true};
    };
    // Started last, because Run uses the loop and the context from its first moment.
    thread = std::jthread([this] { loop.Run(ctx.ctx); });
  }
  ~runningLoop() {
    // Run returns only when its context ends, so joining before this would hang.
    ctx.cancel();
    thread.join();
  }
  std::size_t checked() {
    std::lock_guard lock(mu);
    return checks.size();
  }
  // The loop's own wait, once it sleeps past `after` (the check's time-out is shorter).
  base::TimePoint nextWake(base::TimePoint after) {
    for (int i = 0; i < 2000; ++i) {
      clock.WaitForPending(1);
      // A deadline at or before `after` can be the old one, seen before the loop has gone back to
      // sleep, so the search goes on for up to 2000 rounds.
      if (auto due = clock.NextDue(); due && *due > after) return *due;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ADD_FAILURE() << "the loop never waited";
    return after;
  }
};

TEST_F(AutoUpdateLoop, RunChecksAfter15MinutesThenDailyWithJitter) {
  runningLoop run(clock, loop());
  EXPECT_EQ(run.nextWake(kStart), kStart + 15min);
  for (int day = 0; day < 5; ++day) {
    const base::TimePoint due = run.nextWake(clock.Now());
    const std::size_t before = run.checked();
    clock.Set(due);
    // Moving the clock only wakes the loop; its thread needs real time to reach the check.
    for (int i = 0; i < 2000 && run.checked() == before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(run.checked(), before + 1);
    // Looking past the 20 s time-out of the check leaves only the loop's own wait to be found.
    const base::TimePoint next = run.nextWake(due + kUpdateCheckTimeout);
    // The manual clock stands still during the check, so the gap is exactly the jittered period:
    // from 23 h up to, but not including, 25 h.
    EXPECT_GE(next - due, 23h);
    EXPECT_LT(next - due, 25h);
  }
}

TEST_F(AutoUpdateLoop, RunLooksEveryMinuteWhileAnAttemptIsInFlight) {
  // Without a PID and with an age of zero, the attempt is still inside its launch grace, at the
  // look after 60 s as well.
  saveAttempt(0, 0, kStart);
  runningLoop run(clock, loop());
  EXPECT_EQ(run.nextWake(kStart), kStart + 60s);
  clock.Set(kStart + 60s);
  EXPECT_EQ(run.nextWake(kStart + 60s), kStart + 120s);
  // The first check is due only after 15 min, and the looks in between must not bring it forward.
  EXPECT_EQ(run.checked(), 0u);
}

TEST_F(AutoUpdateLoop, IntervalSetting) {
  struct row {
    const char* value;
    std::chrono::nanoseconds first, every, jitter;
  };
  // The refused values leave all three at zero, the form in which Run takes its defaults.
  const std::vector<row> rows = {
      {"2m", 2min, 2min, 0s}, {"90s", 90s, 90s, 0s}, {"1h30m", 90min, 90min, 0s},
      {"-5m", 0s, 0s, 0s},    {"soon", 0s, 0s, 0s},  {"0s", 0s, 0s, 0s},
      {nullptr, 0s, 0s, 0s},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.value ? r.value : "(unset)");
    AutoUpdate l;
    ApplyIntervalSetting(l, r.value);
    EXPECT_EQ(l.first, r.first);
    EXPECT_EQ(l.every, r.every);
    EXPECT_EQ(l.jitter, r.jitter);
  }
  AutoUpdate two_minutes = loop();
  ApplyIntervalSetting(two_minutes, "2m");
  runningLoop run(clock, std::move(two_minutes));
  EXPECT_EQ(run.nextWake(kStart), kStart + 2min);
  clock.Set(kStart + 2min);
  // Exactly one more interval after the check, since a set interval has no jitter.
  EXPECT_EQ(run.nextWake(kStart + 2min + kUpdateCheckTimeout), kStart + 4min);
}

TEST(AutoUpdateStateLock, ConcurrentReadChangeWritesLoseNoField) {
  base::TempDir dir;
  const std::string path = dir.Join("auto-update.json");
  constexpr int kRounds = 500;
  // Both sides rewrite the whole file but count in different fields. A write based on an outdated
  // read would put back the other side's older number, and its final count would fall short of
  // 500.
  auto bump = [&path](bool loop_side) {
    for (int i = 0; i < kRounds; ++i) {
      auto lock = StateLock::Acquire(path);
      if (!lock) return false;
      State s = *Load(path);
      std::string& field = loop_side ? s.Latest : s.LastDetail;
      // An empty field becomes 1 and others go up by one, so 500 rounds end at "500".
      field = std::to_string(field.empty() ? 1 : std::stoi(field) + 1);
      if (!Save(path, s)) return false;
    }
    return true;
  };
  // A second process rather than a thread, since the lock has to hold between the Guardian and its
  // updater.
  const pid_t child = ::fork();
  if (child == 0) std::_Exit(bump(false) ? 0 : 1);
  ASSERT_TRUE(bump(true));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const State s = *Load(path);
  EXPECT_EQ(s.Latest, std::to_string(kRounds));
  EXPECT_EQ(s.LastDetail, std::to_string(kRounds));
}

// The loop as the Guardian runs it on Linux: a real clock at the one-second interval, the real
// liveness probe and stale-updater end, and hooks that start real updater processes.
class AutoUpdateLoopOnARealClock : public ::testing::Test {
 protected:
  ~AutoUpdateLoopOnARealClock() override {
    // The loop is stopped before mu_ is taken: its start hooks need mu_ too, and holding it during
    // the join could block both sides. After the join no updater can be added.
    cancel_();
    if (runner_.joinable()) runner_.join();
    std::lock_guard lock(mu_);
    for (const pid_t pid : updaters_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }

  // Each start and resume runs the updater in `mode`; the loop's first check offers v0.5.22,
  // every later one nothing new.
  void RunLoop(std::function<std::string()> mode) {
    // v0.5.22 has been the latest for longer than the soak.
    ASSERT_TRUE(Save(state_path_, State{.Latest = "v0.5.22",
                                        .LatestSeenAt = LocalTime(std::chrono::system_clock::now() - 25h)}));
    AutoUpdate l;
    l.StatePath = state_path_;
    l.Enabled = [] { return true; };
    l.Check = [this](const base::Context&) -> base::Result<Check> {
      // Only the first check has something to offer, so one start is expected however many
      // one-second checks follow.
      return Check{.Current = "v0.5.21", .Latest = "v0.5.22", .Available = checks_++ == 0, .Verified = true};
    };
    l.Start = [this, mode] { return Spawn(mode(), starts_); };
    l.Resume = [this, mode] { return Spawn(mode(), resumes_); };
    // Sets the first wait and the period to one second without jitter.
    ApplyIntervalSetting(l, "1s");
    // The thread owns the loop by move, and the lambda is mutable because Run is not const.
    runner_ = std::thread([l = std::move(l), ctx = ctx_]() mutable { l.Run(ctx); });
  }

  base::Status Spawn(const std::string& mode, std::atomic<int>& count) {
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::lock_guard lock(mu_);
    // Called under mu_ and before the fork, so the hook sees the earlier updaters in the list but
    // not the one about to start.
    if (on_spawn_) on_spawn_();
    const pid_t pid = ::fork();
    if (pid < 0) return base::Fail(base::Error("fork failed"));
    if (pid == 0) {
      ::execl(self.c_str(), self.c_str(), "update", "--auto-run", mode.c_str(), state_path_.c_str(), nullptr);
      // Reached only if exec failed; the child must not go on as a copy of the test.
      std::_Exit(127);
    }
    updaters_.push_back(pid);
    ++count;
    return base::Ok();
  }

  // The updater that recorded itself `nth` (from 0), once it has.
  pid_t RecordedUpdater(std::size_t nth) {
    pid_t found = 0;
    // The PID is in the list as soon as the fork is done, but the updater writes itself into the
    // state a little later. Waiting for both to agree means it has finished recording before a
    // test kills it. Returns 0 if that does not happen in time.
    const bool seen = Eventually([&] {
      std::lock_guard lock(mu_);
      if (updaters_.size() <= nth) return false;
      auto s = Load(state_path_);
      if (!s || !s->InFlight || s->InFlight->PID != updaters_[nth]) return false;
      found = updaters_[nth];
      return true;
    });
    return seen ? found : 0;
  }

  static bool Eventually(const std::function<bool()>& done) {
    // A limit on the steady clock, so a loop that gets stuck fails the test after 30 s instead of
    // hanging it.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  // The order of these members matters: state_path_ is built from dir_, and ctx_ and cancel_ from
  // cancelable_.
  base::TempDir dir_;
  const std::string state_path_ = dir_.Join("auto-update.json");
  base::CancelableContext cancelable_ = base::WithCancel(base::Context::Background());
  const base::Context ctx_ = cancelable_.ctx;
  const std::function<void()> cancel_ = cancelable_.cancel;
  std::atomic<int> checks_{0}, starts_{0}, resumes_{0};
  std::mutex mu_;
  std::vector<pid_t> updaters_;
  std::function<void()> on_spawn_;
  std::thread runner_;
};

TEST_F(AutoUpdateLoopOnARealClock, AKilledUpdaterIsResumedThreeTimesThenTheAttemptFails) {
  RunLoop([] { return std::string("record"); });
  // Updater 0 is the first start and 1 to 3 are the resumes, so the saved count equals `nth`.
  for (std::size_t nth = 0; nth < 4; ++nth) {
    SCOPED_TRACE(nth);
    const pid_t updater = RecordedUpdater(nth);
    ASSERT_GT(updater, 0) << "updater " << nth << " never recorded itself";
    EXPECT_EQ(Load(state_path_)->InFlight->Resumes, static_cast<int>(nth));
    ASSERT_EQ(::kill(updater, SIGKILL), 0);
    // Until it is collected, the null signal still finds the zombie, and the loop would go on
    // taking the updater for a live one.
    ASSERT_EQ(::waitpid(updater, nullptr, 0), updater);
  }
  ASSERT_TRUE(Eventually([&] {
    auto s = Load(state_path_);
    return s && !s->InFlight && s->LastResult == "failed";
  })) << *base::ReadFile(state_path_);
  // Time for about three more passes at the one-second interval, in which a fourth resume would
  // show up.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(starts_, 1);
  EXPECT_EQ(resumes_, 3) << "at most three resumes";
}

TEST_F(AutoUpdateLoopOnARealClock, AnUpdaterAlivePastItsBudgetIsEndedBeforeItIsResumed) {
  std::atomic<bool> first{true};
  std::optional<int> first_end;
  // Runs as the next updater is about to be started. If the first has ended by then, its status is
  // kept; with WNOHANG a running one leaves `first_end` empty. It is set before RunLoop because
  // the loop's thread reads it.
  on_spawn_ = [&] {
    if (updaters_.empty()) return;
    int status = 0;
    if (::waitpid(updaters_.front(), &status, WNOHANG) == updaters_.front()) first_end = status;
  };
  // The first start hangs past its budget, and whatever is started after it finishes the attempt.
  RunLoop([&] { return std::string(first.exchange(false) ? "stuck" : "finish"); });
  ASSERT_TRUE(Eventually([&] {
    auto s = Load(state_path_);
    return s && !s->InFlight && s->LastResult == "succeeded";
  })) << *base::ReadFile(state_path_);
  // `first_end` and the list are written in the loop's thread under this lock.
  std::lock_guard lock(mu_);
  ASSERT_TRUE(first_end) << "the stuck updater still ran when the resume started";
  // Death by SIGKILL shows that the loop ended it, not that its sleep ran out.
  EXPECT_TRUE(WIFSIGNALED(*first_end) && WTERMSIG(*first_end) == SIGKILL);
  // The hook has already collected this one, so it is taken out before the destructor kills and
  // collects the rest.
  updaters_.erase(updaters_.begin());
  EXPECT_EQ(starts_, 1);
  EXPECT_EQ(resumes_, 1);
}

}  // namespace
}  // namespace trelm::autoupdate
