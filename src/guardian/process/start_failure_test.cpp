/*
 * Tests how the runner reads a Core's start failure record and how the Core's log file is opened.
 * The fixture gives the runner fake process operations and files in a temporary directory, so
 * Started yields a tracked child with PID 700 and WriteRecord plays the part of the Core. The
 * first group checks which records are accepted, how long the runner polls and what ends the wait.
 * The CoreLogTest cases need no runner and check rotation, file mode and the refusal of symbolic
 * links.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/file.h"
#include "corestartfailure/corestartfailure.h"
#include "guardian/process/os_operations.h"
#include "guardian/process/runner.h"
#include "guardian/process/test_support.h"

namespace trelm::guardian {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::CapturedLog;

constexpr char kInstalled[] = "/usr/local/lib/trelm/current/trelm";

class StartFailureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The state and failure record paths are replaced below before any start, so the tests keep
    // those files in the temporary directory.
    runner_ = NewExecCoreRunner(kInstalled, "/etc/trelm/config.yaml", "127.0.0.1:53");
    runner_->StatePath = dir_.Join("core-process.json");
    runner_->StartFailurePath = dir_.Join("core-start-failure.json");
    runner_->Operations = ops_;
    // Reports no running Core, so a start depends neither on root rights nor on the machine's own
    // processes.
    runner_->ScanRunningCores = [] { return base::Result<std::vector<Process>>(std::vector<Process>{}); };
    // The hook runs once per pass, between the liveness probe and the read, so the count equals
    // the number of reads.
    runner_->afterLivenessProbe = [this] { ++probes_; };
  }

  // A Core this runner started and still tracks.
  Process Started() {
    Process seen{.PID = 700, .Executable = kInstalled, .UID = 0, .Generation = "darwin:1:1"};
    child_ = std::make_shared<testing::FakeStarted>(700);
    ops_->next_child = child_;
    // The fake lists this entry when the child starts, and inspecting PID 700 then returns it.
    ops_->live_on_start = seen;
    auto started = runner_->Start(base::Context::Background(), {});
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value.
    EXPECT_TRUE(started) << started.error().message();
    return started.value_or(Process{});
  }

  void WriteRecord(std::int64_t pid, base::TimePoint at, std::string code) {
    ASSERT_TRUE(corestartfailure::Write(runner_->StartFailurePath,
                                        {.pid = pid, .at = {at, 0}, .code = std::move(code)}));
  }

  base::TempDir dir_;
  std::shared_ptr<testing::FakeOperations> ops_ = std::make_shared<testing::FakeOperations>();
  std::shared_ptr<testing::FakeStarted> child_;
  std::shared_ptr<ExecCoreRunner> runner_;
  // Atomic because the polling test runs the hook on its reader thread.
  std::atomic<int> probes_{0};
};

TEST_F(StartFailureTest, OnlyTheStartedProcessesRecordInTheWindowCounts) {
  CapturedLog log;
  // A record left from before is discarded by the start.
  WriteRecord(1, base::RealClock().Now(), "tun_open_failed");
  // A second in the past, so a record stamped with the present lies inside the window.
  const auto since = base::RealClock().Now() - 1s;
  const Process core = Started();
  EXPECT_FALSE(std::filesystem::exists(runner_->StartFailurePath));
  struct Case {
    std::int64_t pid;
    base::TimePoint at;
    std::string code;
    std::string want;
    std::string line;
  };
  const auto now = base::RealClock().Now();
  // Each rejected record breaks a single rule: another PID, a time before the window, a time after
  // the present, or a code that is not known. The code "other" is itself a known one and is
  // returned as it stands.
  const std::vector<Case> cases = {
      {700, now, "tunnel_unreachable", "tunnel_unreachable", ""},
      {700, now, "other", "other", ""},
      {701, now, "tunnel_unreachable", "",
       "guardian_core_start_failure_record_ignored reason=pid_mismatch record_pid=701 spawn_pid=700"},
      {700, since - 1min, "tunnel_unreachable", "",
       "guardian_core_start_failure_record_ignored reason=outside_health_window at="},
      {700, now + 1h, "tunnel_unreachable", "",
       "guardian_core_start_failure_record_ignored reason=outside_health_window at="},
      {700, now, "disk_full", "", "guardian_core_start_failure_record_ignored reason=unknown_code"},
      {700, now, "", "", "guardian_core_start_failure_record_ignored reason=unknown_code"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code + " " + std::to_string(c.pid));
    WriteRecord(c.pid, c.at, c.code);
    EXPECT_EQ(runner_->StartFailureCode(base::Context::Background(), core, since), c.want);
    // Holds for accepted and rejected records alike.
    EXPECT_FALSE(std::filesystem::exists(runner_->StartFailurePath)) << "deleted after reading";
    if (!c.line.empty()) {
      EXPECT_THAT(log.Text(), HasSubstr(c.line));
    }
  }
}

TEST_F(StartFailureTest, TheWaitPollsEvery200msForEightSecondsWhileTheChildLives) {
  CapturedLog log;
  const Process core = Started();
  // The reader takes its time from this clock, so the 8 s pass without real waiting.
  base::ManualClock clock;
  auto ctx = base::Context::Background(clock);
  std::string code = "unset";
  std::thread reader([&] { code = runner_->StartFailureCode(ctx, core, clock.Now()); });
  for (int i = 0; i < 40; ++i) {
    // Waits until the reader is asleep on the clock. Advancing earlier could move the time before
    // the wait begins, and the 40 steps would no longer match 40 waits.
    ASSERT_TRUE(clock.WaitForPending(1));
    clock.Advance(200ms);
  }
  // The join must come before code is read, since the other thread writes it without a lock.
  reader.join();
  EXPECT_EQ(code, "");
  // Reads happen at 0 ms, 200 ms and so on to 8000 ms, which makes 41; the last one finds the
  // grace used up.
  EXPECT_EQ(probes_, 41) << "one read at the start and one after each 200 ms";
  EXPECT_THAT(log.Text(),
              HasSubstr("guardian_core_start_failure_record_absent reason=grace_expired waited=8s grace=8s"));
}

TEST_F(StartFailureTest, TheWaitEndsWithTheChildOrTheReadContext) {
  CapturedLog log;
  const Process core = Started();
  // Tracking ends some time after the child does, so the loop below waits for it. The call then
  // finds the handle gone on its first pass, hence the single probe.
  child_->End(base::Ok());
  while (runner_->Tracks(core)) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(runner_->StartFailureCode(base::Context::Background(), core, base::RealClock().Now()), "");
  EXPECT_EQ(probes_, 1);
  EXPECT_THAT(log.Text(), HasSubstr("guardian_core_start_failure_record_absent reason=handle_gone waited="));

  // An operation that has run out leaves a read context that has ended: one read is still made.
  auto [operation, cancel_operation] = base::WithTimeout(base::Context::Background(), 1ns);
  // Makes sure the 1 ns has run out, so the budget computed next is not positive.
  operation.WaitDone();
  auto [read_ctx, cancel_read] = StartFailureReadContext(base::Context::Background(), operation);
  EXPECT_TRUE(read_ctx.Done());
  const Process tracked = [&] {
    // PID 700 is used again, so the first child's entry and state file are cleared to let the
    // second start begin as the first did.
    ops_->processes.clear();
    std::filesystem::remove(runner_->StatePath);
    return Started();
  }();
  // Counts the next call alone.
  probes_ = 0;
  EXPECT_EQ(runner_->StartFailureCode(read_ctx, tracked, base::RealClock().Now() - 1s), "");
  EXPECT_EQ(probes_, 1);
  EXPECT_THAT(log.Text(), HasSubstr("guardian_core_start_failure_record_absent reason=deadline"));
  // With the same ended context a waiting record is still returned, because the read comes before
  // the context is consulted.
  WriteRecord(700, base::RealClock().Now(), "config_unusable");
  EXPECT_EQ(runner_->StartFailureCode(read_ctx, tracked, base::RealClock().Now() - 1s), "config_unusable");
  cancel_read();
  cancel_operation();

  auto [roomy, cancel_roomy] = base::WithTimeout(base::Context::Background(), 3s);
  auto [bounded, cancel_bounded] = StartFailureReadContext(base::Context::Background(), roomy);
  ASSERT_TRUE(bounded.Deadline());
  // The smaller budget: what the operation had left, not the 8 s grace.
  EXPECT_LT(*bounded.Deadline() - *roomy.Deadline(), 100ms);
  cancel_bounded();
  cancel_roomy();
}

TEST(CoreLogTest, RotatesAtEightMiB) {
  base::TempDir dir;
  const std::string log = dir.Join("trelm.log");
  // One byte below the limit, exactly at it and above it: reaching the limit is enough to rotate.
  for (const std::int64_t size : {kCoreLogMaxBytes - 1, kCoreLogMaxBytes, kCoreLogMaxBytes + 5}) {
    SCOPED_TRACE(size);
    // Removes the previous pass's rotated file, which would otherwise satisfy the existence check.
    std::filesystem::remove(log + ".1");
    ASSERT_TRUE(base::WriteFileAtomic(log, "old\n", {.mode = 0644}));
    // Extends the file to the wanted size without writing the megabytes.
    ASSERT_EQ(::truncate(log.c_str(), size), 0);
    auto fd = OpenCoreLog(log, kCoreLogMaxBytes);
    ASSERT_TRUE(fd) << fd.error().message();
    ASSERT_EQ(::write(*fd, "new\n", 4), 4);
    ::close(*fd);
    const bool rotated = size >= kCoreLogMaxBytes;
    EXPECT_EQ(std::filesystem::exists(log + ".1"), rotated);
    // The four bytes of "new\n" stand alone in a fresh log after rotation, or are appended to the
    // old size without it.
    EXPECT_EQ(static_cast<std::int64_t>(std::filesystem::file_size(log)), rotated ? 4 : size + 4);
    if (rotated) {
      EXPECT_EQ(static_cast<std::int64_t>(std::filesystem::file_size(log + ".1")), size);
    }
  }
  // With no log in place, the file is created by OpenCoreLog itself, so the mode checked below is
  // its own choice and not the 0644 given above.
  std::filesystem::remove(log);
  auto fresh = OpenCoreLog(log, kCoreLogMaxBytes);
  ASSERT_TRUE(fresh);
  ::close(*fresh);
  struct stat info {};
  ASSERT_EQ(::stat(log.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(OpenCoreLog("", kCoreLogMaxBytes).error().message(), "core log path not configured on this platform");
}

// A link in the log's place, to a file or to nothing, is refused with one line and is neither
// written through nor rotated, whatever the size of what it points at.
TEST(CoreLogTest, ALinkAtTheLogsPathIsRefused) {
  base::TempDir dir;
  const std::string log = dir.Join("trelm.log");
  const std::string target = dir.Join("shadow");
  for (const bool big_target : {false, true}) {
    SCOPED_TRACE(big_target);
    ASSERT_TRUE(base::WriteFileAtomic(target, "root's own\n", {.mode = 0600}));
    // A plain file of this size would be rotated, so this pass shows that the link is refused
    // before rotation.
    if (big_target) {
      ASSERT_EQ(::truncate(target.c_str(), kCoreLogMaxBytes), 0);
    }
    // Removes the link of the previous pass and not its target.
    std::filesystem::remove(log);
    std::filesystem::create_symlink(target, log);
    const auto size_before = std::filesystem::file_size(target);
    auto fd = OpenCoreLog(log, kCoreLogMaxBytes);
    ASSERT_FALSE(fd);
    EXPECT_EQ(fd.error().message(), "open " + log + ": refusing to write a log through a symbolic link");
    EXPECT_EQ(std::filesystem::file_size(target), size_before);
    EXPECT_TRUE(std::filesystem::is_symlink(log));
    EXPECT_FALSE(std::filesystem::exists(log + ".1"));
  }
  std::filesystem::remove(log);
  // Opening with creation through a dangling link would make the target, so this case needs its
  // own check.
  std::filesystem::create_symlink(dir.Join("missing"), log);
  auto dangling = OpenCoreLog(log, kCoreLogMaxBytes);
  ASSERT_FALSE(dangling);
  EXPECT_EQ(dangling.error().message(), "open " + log + ": refusing to write a log through a symbolic link");
  EXPECT_FALSE(std::filesystem::exists(dir.Join("missing"))) << "nothing is created through the link";
}

}  // namespace
}  // namespace trelm::guardian
