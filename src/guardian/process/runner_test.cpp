/*
 * Drives the Core runner through starting, adopting, watching and stopping a process, with a fake
 * process table in place of the system and real record files in a temporary directory. The fixture
 * replaces the runner's hooks with lambdas that read fixture fields, so a test sets those fields
 * and the process table first and then calls the runner. What the runner knows about a Core comes
 * from three places that can disagree: the record on disk, the process found under a PID, and the
 * scan for running Cores. The tests set up such disagreements and check both the returned result
 * and the record left behind.
 */
#include "guardian/process/runner.h"

#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "base/system_error.h"
#include "guardian/process/os_operations.h"
#include "guardian/process/test_support.h"

namespace trelm::guardian {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::CapturedLog;
using testing::FakeOperations;
using testing::FakeStarted;

constexpr char kInstalled[] = "/usr/local/lib/trelm/current/trelm";

// PID, executable, user and generation together form the identity the runner compares. The tests
// copy this value and change one field to get a process that is not the recorded Core.
Process Core(std::int64_t pid = 700, std::string generation = "darwin:100:5") {
  return {.PID = pid, .Executable = kInstalled, .UID = 0, .Generation = std::move(generation)};
}

// Gives the exact bytes of an owned record, because the tests compare the file as text. The
// doubled braces are format escapes for single ones, and the key order must match what the runner
// writes.
std::string OwnedRecord(const Process& p) {
  return fmt::format(R"({{"pid":{},"executable":"{}","generation":"{}","state":"owned"}})", p.PID, p.Executable,
                     p.Generation);
}

class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runner_ = NewExecCoreRunner(kInstalled, "/etc/trelm/config.yaml", "127.0.0.1:53");
    runner_->StatePath = dir_.Join("lib/core-process.json");
    runner_->StartFailurePath = dir_.Join("lib/core-start-failure.json");
    runner_->Operations = ops_;
    // Short against the waits of 20 to 40 ms in the tests, so that several inspections fit into
    // each of them.
    runner_->InspectInterval = 5ms;
    runner_->LaunchCleanupTimeout = 2s;
    // Reads the fields at the time of the call, so a test can change the scan between two calls to
    // the runner. A set error wins over the list.
    runner_->ScanRunningCores = [this]() -> base::Result<std::vector<Process>> {
      if (scan_error_) return base::Fail(base::Error(*scan_error_));
      return scan_;
    };
    // A fixed environment lets the start test compare the child's whole environment and not just
    // the added entry.
    runner_->Environment = [] { return std::vector<std::string>{"PATH=/usr/bin", "TRELM_CORE_OUTLIVES_GUARDIAN=1"}; };
    // The hook runs before the answer is returned, so a test can change the process table while
    // the request is still in progress.
    runner_->ShutdownCore = [this](const base::Context&, const std::string&, std::int64_t pid) -> base::Status {
      ++shutdowns_;
      if (on_shutdown_) on_shutdown_(pid);
      return shutdown_result_;
    };
    // Reports success for each signal and only notes its number. The process stays in the table
    // unless on_signal_ removes it, which is how a test models a Core that ignores a signal.
    runner_->SignalProcess = [this](std::int64_t pid, int sig) -> base::Status {
      signals_.push_back(sig);
      if (on_signal_) on_signal_(pid, sig);
      return base::Ok();
    };
  }

  // A failed read gives a marker that is not JSON, so one string comparison covers both the
  // content and the absence of the record.
  std::string Record() { return base::ReadFile(runner_->StatePath).value_or("<absent>"); }
  void WriteRecord(std::string_view text) {
    // The temporary directory starts without lib, so it has to exist before the file can be
    // written there.
    std::filesystem::create_directories(dir_.Join("lib"));
    ASSERT_TRUE(base::WriteFileAtomic(runner_->StatePath, text));
  }

  // Prepares a child that inspection sees as `seen`.
  std::shared_ptr<FakeStarted> NextChild(const Process& seen) {
    auto child = std::make_shared<FakeStarted>(seen.PID);
    // The handle and the table entry are set separately. A test can drop live_on_start afterwards
    // to get a child that was started but cannot be found by its PID.
    ops_->next_child = child;
    ops_->live_on_start = seen;
    return child;
  }

  base::TempDir dir_;
  // Shared with the runner, so that changes a test makes to the table are seen by a watch or a
  // stop already under way.
  std::shared_ptr<FakeOperations> ops_ = std::make_shared<FakeOperations>();
  std::shared_ptr<ExecCoreRunner> runner_;
  // Independent of the process table: a Core that should be found both by scan and by PID has to
  // be put in both.
  std::vector<Process> scan_;
  std::optional<std::string> scan_error_;
  int shutdowns_ = 0;
  base::Status shutdown_result_;
  std::function<void(std::int64_t)> on_shutdown_;
  std::vector<int> signals_;
  std::function<void(std::int64_t, int)> on_signal_;
  base::Context ctx_ = base::Context::Background();
};

TEST_F(RunnerTest, RecordStatesAndTheirValidity) {
  struct Case {
    std::string text;
    std::string want;  // the state read, or the error
  };
  // A missing state reads as owned, and unknown keys are ignored. An owned record needs an
  // absolute executable path and a generation that is not blank, a spawned one needs a PID, and a
  // launching one must have PID 0, as none is known yet. Trailing text or a wrong type fails
  // earlier, in decoding.
  const std::vector<Case> cases = {
      {R"({"pid":5,"executable":"/x/trelm","generation":"darwin:1:2"})", "owned"},
      {R"({"pid":5,"executable":"/x/trelm","generation":"darwin:1:2","state":"owned","note":1})", "owned"},
      {R"({"pid":5,"executable":"","generation":"","state":"spawned"})", "spawned"},
      {R"({"pid":0,"executable":"","generation":"","state":"launching"})", "launching"},
      {R"({"pid":5,"executable":"","generation":"","state":"launching"})", "invalid Core process record"},
      {R"({"pid":5,"executable":"x/trelm","generation":"darwin:1:2"})", "invalid Core process record"},
      {R"({"pid":5,"executable":"/x/trelm","generation":"  "})", "invalid Core process record"},
      {R"({"pid":0,"state":"spawned"})", "invalid Core process record"},
      {R"({"pid":5,"state":"running"})", "invalid Core process record"},
      {R"({"pid":5,"executable":"/x","generation":"g"} x)", "decode Core process record: "},
      {R"({"pid":"5"})", "decode Core process record: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    WriteRecord(c.text);
    auto record = LoadProcessRecord(runner_->StatePath);
    // Folds success and failure into one string, so the table needs a single column. The prefix
    // match leaves the decoder's own detail open.
    EXPECT_THAT(record ? std::string(record->EffectiveState()) : record.error().message(), StartsWith(c.want));
  }
  EXPECT_TRUE(RecordNotFound(LoadProcessRecord(dir_.Join("none.json")).error()));
  // Saving applies the same rules as loading: a launching record with PID 5 is refused before it
  // can reach the disk.
  EXPECT_EQ(SaveProcessRecord(runner_->StatePath, {.pid = 5, .state = "launching"}).error().message(),
            "invalid Core process record");
  // The directory fresh does not exist yet, so the save has to create it, and the mode checked
  // below is the one the save chose.
  ASSERT_TRUE(SaveProcessRecord(dir_.Join("fresh/core-process.json"), {.pid = 0, .state = "launching"}));
  EXPECT_EQ(base::ReadFile(dir_.Join("fresh/core-process.json")).value(),
            R"({"pid":0,"executable":"","generation":"","state":"launching"})");
  struct stat info {};
  ASSERT_EQ(::stat(dir_.Join("fresh").c_str(), &info), 0);
  // The mask drops the file type bits and leaves the permissions, which must give access to the
  // owner alone.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

// The record runs ahead of what is proven: launching with PID 0 before the fork, spawned once
// there is a PID, owned once inspection has confirmed the identity. Wherever a start breaks off,
// the file tells the next caller how much was known.
TEST_F(RunnerTest, StartRecordsTheCoreThroughItsThreeStates) {
  CapturedLog log;
  auto child = NextChild(Core());
  std::vector<std::string> written;
  // Notes each write and still passes it on to the real function, so the order of states and the
  // final file can both be checked.
  runner_->SaveProcessRecord = [&](const std::string& path, const ProcessRecord& record) {
    written.push_back(record.state + ":" + std::to_string(record.pid));
    return SaveProcessRecord(path, record);
  };
  auto started = runner_->Start(ctx_, {.GuardianBypassHandoff = {"10.0.0.2/32", "10.0.0.1/32", "10.0.0.2/32"}});
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_EQ(written, (std::vector<std::string>{"launching:0", "spawned:700", "owned:700"}));
  EXPECT_EQ(Record(), OwnedRecord(Core()));
  EXPECT_THAT(log.Text(), HasSubstr("guardian_no_core_record hop=start state_path=" + runner_->StatePath +
                                    " cores_found=0 no_core_running=true (proceeding to fork)"));
  EXPECT_EQ(ops_->started_executable, kInstalled);
  EXPECT_EQ(ops_->started_args,
            (std::vector<std::string>{"run", "-c", "/etc/trelm/config.yaml", "--listen-dns", "127.0.0.1:53",
                                      "--start-failure-file", runner_->StartFailurePath}));
  // The handoff list is sorted and freed of duplicates: .2, .1, .2 becomes .1,.2. It is appended
  // as one variable after the inherited ones.
  EXPECT_EQ(ops_->started_env, (std::vector<std::string>{"PATH=/usr/bin", "TRELM_CORE_OUTLIVES_GUARDIAN=1",
                                                          "TRELM_GUARDIAN_BYPASS_HANDOFF=10.0.0.1/32,10.0.0.2/32"}));
  ASSERT_TRUE(started->Exit);
  EXPECT_TRUE(runner_->Tracks(*started));
  EXPECT_EQ(runner_->Watch(*started).Exit, started->Exit) << "no second watcher";

  // A second start is refused while the recorded Core lives.
  auto again = runner_->Start(ctx_, {});
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::Is(again.error(), ErrProcessOwnershipUncertain));
  EXPECT_THAT(again.error().message(),
              StartsWith("Core process ownership is uncertain: durable launch marker already exists; trelm up"));
  // The error carries the process it is unsure about, so a caller can get at PID 700 without
  // parsing the message.
  ASSERT_NE(UncertainProcess(again.error()), nullptr);
  EXPECT_EQ(UncertainProcess(again.error())->PID, 700);

  // The process leaves the table before its handle reports the end, so a lookup made on that exit
  // already finds PID 700 gone and the record can be cleared.
  ops_->Remove(700);
  child->End(base::Fail(base::Error("exit status 3")));
  auto exit = started->Exit->Receive(ctx_);
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->error().message(), "exit status 3");
  EXPECT_EQ(Record(), "<absent>") << "the record is gone before the exit is seen";
  EXPECT_FALSE(runner_->Tracks(*started));
  // A second receive has nothing to wait for, so it needs a deadline to return at all.
  auto [short_ctx, cancel] = base::WithTimeout(ctx_, 20ms);
  EXPECT_FALSE(started->Exit->Receive(short_ctx)) << "delivered once";
  cancel();
}

// Each case must fail as uncertain ownership, leave the prepared child unused and keep the record
// byte for byte, since it is the evidence for a later decision.
TEST_F(RunnerTest, StartIsRefusedWheneverACoreMightRun) {
  struct Case {
    std::string name;
    std::optional<std::string> record;
    std::vector<Process> scan;
    std::optional<std::string> scan_error;
    std::optional<Process> live;  // under the recorded PID
    std::string cause;
  };
  // A start needs proof that no Core runs. A failed scan therefore counts like a found Core, and a
  // live process under the recorded PID blocks the start even if its executable, user and
  // generation all differ.
  const std::vector<Case> cases = {
      {"no record, a Core runs", std::nullopt, {Core(31), Core(32)}, std::nullopt, std::nullopt,
       "no Core process record on disk, but Core appears to be running (PID 31, 32); trelm up re-verifies"},
      {"no record, scan fails", std::nullopt, {}, "blind", std::nullopt,
       "no Core process record on disk, and scanning for running Cores failed: blind; trelm up"},
      {"launch marker, a Core runs", R"({"pid":0,"state":"launching"})", {Core(31)}, std::nullopt, std::nullopt,
       "durable launch marker with no PID, and Core appears to be running (PID 31); trelm up"},
      {"owned record, unrelated live process", OwnedRecord(Core()), {}, std::nullopt,
       Process{.PID = 700, .Executable = "/bin/sleep", .UID = 501, .Generation = "darwin:9:9"},
       "durable launch marker already exists; trelm up"},
      {"unreadable record", "{", {}, std::nullopt, std::nullopt, "read durable launch marker: decode Core"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(runner_->StatePath);
    if (c.record) WriteRecord(*c.record);
    scan_ = c.scan;
    scan_error_ = c.scan_error;
    ops_->processes.clear();
    if (c.live) ops_->Set(*c.live);
    NextChild(Core());
    auto started = runner_->Start(ctx_, {});
    ASSERT_FALSE(started);
    EXPECT_TRUE(base::Is(started.error(), ErrProcessOwnershipUncertain));
    EXPECT_THAT(started.error().message(), StartsWith("Core process ownership is uncertain: " + c.cause));
    EXPECT_TRUE(ops_->next_child) << "nothing was started";
    EXPECT_EQ(Record(), c.record.value_or("<absent>")) << "nothing was written";
  }
}

// The counterpart to the refusals: a marker without a PID gives way when the scan is empty, and a
// spawned record gives way when nothing lives under its PID.
TEST_F(RunnerTest, StaleRecordsAreReplacedByAStart) {
  CapturedLog log;
  WriteRecord(R"({"pid":0,"state":"launching"})");
  NextChild(Core());
  ASSERT_TRUE(runner_->Start(ctx_, {}));
  EXPECT_THAT(log.Text(), HasSubstr("guardian_orphan_launch_marker hop=start state_path=" + runner_->StatePath +
                                    " marker_state=launching marker_pid=0 cores_found=0 no_core_running=true "
                                    "(self-healing)"));
  // The first start left Core 700 in the table and an owned record on disk. Both are replaced, so
  // that the second start meets only the record for PID 812.
  ops_->processes.clear();
  WriteRecord(R"({"pid":812,"state":"spawned"})");
  NextChild(Core(701));
  ASSERT_TRUE(runner_->Start(ctx_, {}));
  // The line break right after the equals sign pins the generation as empty, as a spawned record
  // has none.
  EXPECT_THAT(log.Text(), HasSubstr("guardian_stale_launch_marker pid=812 generation=\n"));
  EXPECT_EQ(Record(), OwnedRecord(Core(701)));
}

TEST_F(RunnerTest, AFailedStartKillsTheChildAndClearsOnlyTheLaunchMarker) {
  // Dies at once: inspection sees it gone; the "spawned" record stays.
  auto child = NextChild(Core());
  // The child still has a handle but no table entry, as if it had ended before the first
  // inspection.
  ops_->live_on_start.reset();
  auto died = runner_->Start(ctx_, {});
  ASSERT_FALSE(died);
  EXPECT_FALSE(base::Is(died.error(), ErrProcessOwnershipUncertain));
  EXPECT_EQ(died.error().message(), "inspect started Core PID 700: process is not running: PID 700");
  EXPECT_EQ(child->kills, 1);
  // The record keeps its PID here, and that does not block a later start: with nothing alive under
  // PID 700 it counts as stale.
  EXPECT_EQ(Record(), R"({"pid":700,"executable":"","generation":"","state":"spawned"})");

  // Another executable: killed, plain error once reaped.
  std::filesystem::remove(runner_->StatePath);
  Process elsewhere = Core(702);
  // Everything but the path matches, so it is the executable check alone that rejects this child.
  elsewhere.Executable = "/tmp/trelm";
  child = NextChild(elsewhere);
  auto wrong = runner_->Start(ctx_, {});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(),
            "verify started Core PID 702: running Core executable path does not match installed path");
  EXPECT_EQ(child->kills, 1);

  // A child that is not reaped within the budget: ownership uncertain, resolved later.
  std::filesystem::remove(runner_->StatePath);
  ops_->processes.clear();
  child = NextChild(elsewhere);
  // The kill is accepted but the child does not end, so the wait for it uses up the 50 ms set
  // below in place of the fixture's 2 s.
  child->ignore_kill = true;
  runner_->LaunchCleanupTimeout = 50ms;
  auto stuck = runner_->Start(ctx_, {});
  ASSERT_FALSE(stuck);
  EXPECT_TRUE(base::Is(stuck.error(), ErrProcessOwnershipUncertain));
  const Process* carried = UncertainProcess(stuck.error());
  ASSERT_NE(carried, nullptr);
  EXPECT_TRUE(carried->Uncertain);
  ASSERT_TRUE(carried->Resolution);
  // The child ends only after Start has given up. Resolution then delivers success although the
  // exit itself is an error, because what it answers is whether the process is gone, not how it
  // ended.
  child->End(base::Fail(base::Error("signal: killed")));
  auto resolved = carried->Resolution->Receive(ctx_);
  ASSERT_TRUE(resolved);
  EXPECT_TRUE(*resolved);
}

TEST_F(RunnerTest, AStartWhoseContextEndsAfterTheForkIsCleanedUpUnderTheLongerContext) {
  auto child = NextChild(Core());
  // Two contexts are in play: start_ctx ends in the middle of the start, while ctx_ stays alive to
  // give the kill and the wait for the child time to finish.
  auto [start_ctx, cancel] = base::WithCancel(ctx_);
  runner_->SaveProcessRecord = [&](const std::string& path, const ProcessRecord& record) {
    // Cancels at the first moment a PID exists but ownership is not yet recorded. The child must
    // then be killed, and the write of the spawned record still goes through.
    if (record.state == kRecordSpawned) cancel();
    return SaveProcessRecord(path, record);
  };
  auto started = runner_->StartWithCleanupContext(start_ctx, {}, ctx_);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), "context canceled");
  // The kill was seen through, so the caller gets the plain cancellation and need not treat the
  // process as possibly alive.
  EXPECT_FALSE(base::Is(started.error(), ErrProcessOwnershipUncertain));
  EXPECT_EQ(child->kills, 1);
  EXPECT_THAT(Record(), HasSubstr("\"state\":\"spawned\"")) << "no owned record";
}

TEST_F(RunnerTest, AnInvalidHandoffRemovesTheLaunchMarkerAgain) {
  // Rejected in turn: a network wider than one host, an IPv6 address, and an address without a
  // prefix length. The valid first entry shows that one bad entry refuses the whole list.
  for (const std::string entry : {"10.0.0.0/24", "2001:db8::1/128", "10.0.0.1"}) {
    SCOPED_TRACE(entry);
    NextChild(Core());
    auto started = runner_->Start(ctx_, {.GuardianBypassHandoff = {"10.0.0.9/32", entry}});
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message(), "invalid Guardian bypass handoff");
    // No child existed yet, so nothing is left to track and the marker goes. A failure after the
    // fork keeps its record instead.
    EXPECT_EQ(Record(), "<absent>");
  }
  // An inherited handoff variable is dropped even when the new list is empty, so a Core cannot
  // pick up addresses meant for an earlier start.
  auto inherited = CoreStartEnvironment({"A=1", "TRELM_GUARDIAN_BYPASS_HANDOFF=1.2.3.4/32"}, {});
  ASSERT_TRUE(inherited);
  EXPECT_EQ(*inherited, std::vector<std::string>{"A=1"});
}

TEST_F(RunnerTest, AnEmptyDNSAddressIsAValidCore) {
  runner_->DNSListen = "";
  NextChild(Core());
  auto started = runner_->Start(ctx_, {});
  ASSERT_TRUE(started) << started.error().message();
  // Index 4 is the value after --listen-dns. The empty address is passed as an argument of its
  // own, as leaving it out would make the next flag its value.
  EXPECT_EQ(ops_->started_args[4], "");
  runner_->ConfigPath = "config.yaml";
  EXPECT_EQ(runner_->Existing(ctx_).error().message(), "Core config path must be absolute");
  EXPECT_EQ(runner_->SetExecutable("trelm").error().message(), "installed Core executable must be absolute");
  // A refused path leaves the previous one in place.
  EXPECT_EQ(runner_->Executable(), kInstalled);
}

// A record is adopted when the live process can be tied to it, removed when its Core is shown to
// be gone, and kept with an error when neither can be shown.
TEST_F(RunnerTest, ExistingAdoptsOnlyTheRecordedIdentity) {
  CapturedLog log;
  struct Case {
    std::string name;
    std::string record;
    std::optional<Process> live;
    std::vector<Process> scan;
    std::string want;  // "adopted", "none", or the error's beginning
    std::string record_after;  // "kept", "owned" (by the live process) or "<absent>"
  };
  Process later = Core();
  later.Generation = "darwin:200:0";
  Process other_user = Core();
  other_user.UID = 501;
  // Started now, after any record this test writes; and an hour after it.
  const std::int64_t now = std::time(nullptr);
  const Process launched = Core(5, fmt::format("darwin:{}:0", now));
  const Process started_after = Core(700, fmt::format("darwin:{}:0", now + 3600));
  Process other_program = Core();
  other_program.Executable = "/usr/bin/python3";
  const std::string uncertain_spawned =
      "Core process ownership is uncertain: spawned Core record has a live process whose identity was never "
      "verified";
  const std::string uncertain_marker =
      "Core process ownership is uncertain: durable launch marker with no PID, and Core appears to be running";
  // An owned record names a full identity, so any mismatch proves that Core gone and the record is
  // removed. Spawned and launching records name less, so a mismatch there proves nothing and leads
  // to the uncertain error. Two Cores in the scan are uncertain even if one of them fits.
  const std::vector<Case> cases = {
      {"alive under its identity", OwnedRecord(Core()), Core(), {}, "adopted", "kept"},
      {"PID reused by a later process", OwnedRecord(Core()), later, {}, "none", "<absent>"},
      {"same executable, another user", OwnedRecord(Core()), other_user, {}, "none", "<absent>"},
      {"owned record, process gone", OwnedRecord(Core()), std::nullopt, {}, "none", "<absent>"},
      {"spawned, process gone", R"({"pid":700,"state":"spawned"})", std::nullopt, {}, "none", "<absent>"},
      {"spawned, the installed Core it names runs", R"({"pid":700,"state":"spawned"})", Core(), {}, "adopted",
       "owned"},
      {"spawned, a Core started after the record", R"({"pid":700,"state":"spawned"})", started_after, {},
       uncertain_spawned, "kept"},
      {"spawned, another program under its PID", R"({"pid":700,"state":"spawned"})", other_program, {},
       uncertain_spawned, "kept"},
      {"launch marker, no Core", R"({"pid":0,"state":"launching"})", std::nullopt, {}, "none", "<absent>"},
      {"launch marker, the Core it launched runs", R"({"pid":0,"state":"launching"})", launched, {launched},
       "adopted", "owned"},
      {"launch marker, a Core older than it runs", R"({"pid":0,"state":"launching"})", Core(5), {Core(5)},
       uncertain_marker + " (PID 5); trelm up", "kept"},
      {"launch marker, two Cores run", R"({"pid":0,"state":"launching"})", launched, {launched, Core(6)},
       uncertain_marker + " (PID 5, 6); trelm up", "kept"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteRecord(c.record);
    ops_->processes.clear();
    if (c.live) ops_->Set(*c.live);
    scan_ = c.scan;
    auto existing = runner_->Existing(ctx_);
    if (c.want == "adopted" || c.want == "none") {
      ASSERT_TRUE(existing) << existing.error().message();
      // Finding no Core is a success with PID 0, not an error.
      EXPECT_EQ(existing->PID, c.want == "adopted" ? c.live->PID : 0);
      // Adoption does not start a watcher; the caller gets the exit channel from Watch.
      EXPECT_FALSE(existing->Exit);
    } else {
      ASSERT_FALSE(existing);
      EXPECT_THAT(existing.error().message(), StartsWith(c.want));
      EXPECT_TRUE(base::Is(existing.error(), ErrProcessOwnershipUncertain));
    }
    // An adopted spawned or launching record is upgraded to owned with the identity of the live
    // process, so the next call can compare it in full.
    const std::string after = c.record_after == "kept"    ? c.record
                              : c.record_after == "owned" ? OwnedRecord(*c.live)
                                                          : "<absent>";
    EXPECT_EQ(Record(), after);
  }
  EXPECT_THAT(log.Text(), HasSubstr("guardian_launched_core_claimed pid=5 generation=" + launched.Generation +
                                    " marker_state=launching"));
  EXPECT_THAT(log.Text(), HasSubstr("guardian_orphan_launch_marker hop=existing"));
  // A replaced record is never removed by a clean-up that judged the old one.
  WriteRecord(OwnedRecord(Core(701)));
  ops_->processes.clear();
  // PID 700 now has another generation, so the watch for the old Core ends at once. The file
  // already names PID 701 by then, and must survive the clean-up for 700.
  ops_->Set(later);
  Process watched = runner_->Watch(Core());
  ASSERT_TRUE(watched.Exit->Receive(ctx_));
  EXPECT_EQ(Record(), OwnedRecord(Core(701)));
}

TEST_F(RunnerTest, WatchDeliversTheAdoptedCoresExitOnce) {
  WriteRecord(OwnedRecord(Core()));
  ops_->Set(Core());
  auto adopted = runner_->Existing(ctx_);
  ASSERT_TRUE(adopted);
  Process watched = runner_->Watch(*adopted);
  ASSERT_TRUE(watched.Exit);
  // Four inspection intervals pass with the Core alive, and none of them may close the channel.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(watched.Exit->Closed());
  ops_->Remove(700);
  auto exit = watched.Exit->Receive(ctx_);
  ASSERT_TRUE(exit);
  // An adopted Core is not a child of this process, so there is no exit status to report, just the
  // finding that it no longer runs.
  EXPECT_TRUE(base::Is(exit->error(), ErrProcessNotRunning));
  EXPECT_EQ(Record(), "<absent>");
  auto [short_ctx, cancel] = base::WithTimeout(ctx_, 20ms);
  EXPECT_FALSE(watched.Exit->Receive(short_ctx));
  cancel();
}

TEST_F(RunnerTest, StopAsksTheCoreAndWaitsForItToGo) {
  WriteRecord(OwnedRecord(Core()));
  ops_->Set(Core());
  on_shutdown_ = [this](std::int64_t pid) {
    // The request is answered at once, but the Core leaves 30 ms later. Success together with a
    // removed record shows that Stop waited for the process and did not settle for the answer.
    std::thread([this, pid] {
      std::this_thread::sleep_for(30ms);
      ops_->Remove(pid);
    }).detach();
  };
  ASSERT_TRUE(runner_->Stop(ctx_, Core()));
  EXPECT_EQ(shutdowns_, 1);
  EXPECT_TRUE(signals_.empty());
  EXPECT_EQ(Record(), "<absent>");

  Process other = Core();
  // The check is on the process passed in: PID 700 has already left the table, and still the path
  // is what gets reported.
  other.Executable = "/tmp/trelm";
  EXPECT_THAT(runner_->Stop(ctx_, other).error().message(),
              StartsWith("verify recorded Core PID 700 before shutdown: running Core executable path"));
}

TEST_F(RunnerTest, AProvenAdoptedCoreThatIgnoresTheRequestIsSignalled) {
  // Bounds the wait for a Core that answers the request but stays, after which the signals follow.
  runner_->StopTimeout = 40ms;
  WriteRecord(OwnedRecord(Core()));
  ops_->Set(Core());
  on_signal_ = [this](std::int64_t pid, int sig) {
    // SIGTERM has no effect here, so the stop has to go on to SIGKILL.
    if (sig == SIGKILL) ops_->Remove(pid);
  };
  ASSERT_TRUE(runner_->Stop(ctx_, Core()));
  EXPECT_EQ(signals_, (std::vector<int>{SIGTERM, SIGKILL}));
  EXPECT_EQ(Record(), "<absent>");

  // An unanswered request for an adopted Core goes the same way.
  signals_.clear();
  WriteRecord(OwnedRecord(Core()));
  ops_->Set(Core());
  // A failed request does not end the stop. The Core's identity is proven, so SIGTERM follows, and
  // SIGKILL is not needed once that works.
  shutdown_result_ = base::Fail(base::Error("dial unix /var/run/trelm/core.sock: connection refused"));
  on_signal_ = [this](std::int64_t pid, int sig) {
    if (sig == SIGTERM) ops_->Remove(pid);
  };
  ASSERT_TRUE(runner_->Stop(ctx_, Core()));
  EXPECT_EQ(signals_, (std::vector<int>{SIGTERM}));

  // A process whose identity is not the recorded one is never signalled.
  signals_.clear();
  Process later = Core();
  later.Generation = "darwin:300:0";
  // The PID is in use, but by another generation. The recorded Core is therefore gone: Stop
  // succeeds, clears the record and leaves the new process alone.
  ops_->Set(later);
  WriteRecord(OwnedRecord(Core()));
  ASSERT_TRUE(runner_->Stop(ctx_, Core()));
  EXPECT_TRUE(signals_.empty());
  EXPECT_EQ(Record(), "<absent>");
}

// A Core started by this runner has a handle, so Stop does not signal it by PID. It returns the
// timeout and keeps the record, and ForceStop then kills through the handle.
TEST_F(RunnerTest, AStartedCoreIsLeftToForceStop) {
  runner_->StopTimeout = 30ms;
  auto child = NextChild(Core());
  auto started = runner_->Start(ctx_, {});
  ASSERT_TRUE(started);
  auto stopped = runner_->Stop(ctx_, *started);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), "wait for Core PID 700: context deadline exceeded");
  EXPECT_TRUE(signals_.empty());
  EXPECT_EQ(Record(), OwnedRecord(Core()));

  // Takes the process out of the table, so that lookup by PID agrees with the killed handle and
  // the record can go.
  ops_->Remove(700);
  ASSERT_TRUE(runner_->ForceStop(ctx_, *started));
  EXPECT_EQ(child->kills, 1);
  EXPECT_EQ(Record(), "<absent>");
}

// Without a handle ForceStop does not fall back to a signal by PID. It fails while the process is
// there, and once it is gone there is nothing to kill and only the record to clear.
TEST_F(RunnerTest, ForceStopRefusesACoreItDidNotStart) {
  WriteRecord(OwnedRecord(Core()));
  ops_->Set(Core());
  auto refused = runner_->ForceStop(ctx_, Core());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "force-killing Core PID 700: this process has no handle for it, and the system says it is still there");
  EXPECT_TRUE(signals_.empty());
  EXPECT_EQ(Record(), OwnedRecord(Core()));
  ops_->Remove(700);
  ASSERT_TRUE(runner_->ForceStop(ctx_, Core()));
  EXPECT_EQ(Record(), "<absent>");
}

TEST_F(RunnerTest, TheOrphanStopEscalatesAndProvesEachStep) {
  runner_->StopTimeout = 30ms;
  auto none = runner_->StopOrphanedCore(ctx_);
  EXPECT_FALSE(none.stopped);
  // The error field is a status that is true on success. Having no record means nothing was
  // stopped and nothing failed, and no request is sent.
  EXPECT_TRUE(none.error);
  EXPECT_EQ(shutdowns_, 0);

  struct Case {
    std::string name;
    int dies_on;  // 0: on the request, else the signal; -1 never
    std::vector<int> signals;
    bool stopped;
  };
  // Each step is tried only if the one before left the Core alive. For the last case the request
  // changes nothing, SIGTERM is noted without effect, and SIGKILL removes the process, which gives
  // both signals in that order.
  const std::vector<Case> cases = {
      {"exits on request", 0, {}, true},
      {"exits on SIGTERM", SIGTERM, {SIGTERM}, true},
      {"ignores SIGTERM", SIGKILL, {SIGTERM, SIGKILL}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    signals_.clear();
    WriteRecord(OwnedRecord(Core()));
    ops_->Set(Core());
    // Both hooks depend on the current case, so they are set again in each pass.
    on_shutdown_ = [&](std::int64_t pid) {
      if (c.dies_on == 0) ops_->Remove(pid);
    };
    on_signal_ = [&](std::int64_t pid, int sig) {
      if (sig == c.dies_on) ops_->Remove(pid);
    };
    auto result = runner_->StopOrphanedCore(ctx_);
    EXPECT_EQ(result.stopped, c.stopped);
    EXPECT_TRUE(result.error) << result.error.error().message();
    EXPECT_EQ(signals_, c.signals);
    EXPECT_EQ(Record(), "<absent>");
  }

  // A PID another process took over counts as gone and is not signalled.
  signals_.clear();
  WriteRecord(OwnedRecord(Core()));
  ops_->Set(Core());
  // The takeover happens during the request: the same PID comes back with a new generation. That
  // proves the old Core gone, so the result is stopped, with no signal sent to the newcomer.
  on_shutdown_ = [&](std::int64_t) {
    Process later = Core();
    later.Generation = "darwin:400:0";
    ops_->Set(later);
  };
  // Drops the hook left by the last case, which would remove the process on SIGKILL.
  on_signal_ = nullptr;
  auto replaced = runner_->StopOrphanedCore(ctx_);
  EXPECT_TRUE(replaced.stopped);
  EXPECT_TRUE(signals_.empty());
}

}  // namespace
}  // namespace trelm::guardian
