/*
 * Checks process inspection, generation strings, identity comparison and the installed-process
 * check. Most inspection cases replace the table's functions with lambdas, so read failures and
 * changes between two reads happen on demand; two further tests inspect real processes, the test
 * itself and a forked child. The comparison tests start from a fresh Core() value and change one
 * part of it per case. Error texts are compared in full, so rewording a message in the code under
 * test breaks these cases.
 */
#include "guardian/process/identity.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/system_error.h"

namespace trelm::guardian {
namespace {

using platform::ProcessTableRecord;

// Builds an argument area in the layout InspectProcess parses: a four-byte count, the executable,
// three NULs, then each argument with its own NUL. For "/usr/local/bin/trelm" with "trelm" and
// "run" that is 4 + 20 + 3 + 6 + 4 = 37 bytes, and the path is read from offset 4 up to the first
// NUL.
std::string Area(std::string_view executable, std::vector<std::string> args) {
  std::uint32_t argc = static_cast<std::uint32_t>(args.size());
  // The explicit length matters: the count's bytes may be zero, and a C string would end at the
  // first of them.
  std::string out(4, '\0');
  std::memcpy(out.data(), &argc, 4);
  out += executable;
  out.append(3, '\0');
  for (const auto& arg : args) out += arg + '\0';
  return out;
}

// One process under PID 42 as the table shows it.
struct TableCase {
  std::string name;
  std::function<base::Result<ProcessTableRecord>(std::int32_t)> record;
  std::function<base::Result<std::string>(std::int32_t)> arguments;
  // Consulted just for a record that fails with EIO; the other cases pass whatever it says.
  bool confirmed_gone = false;
  std::string want_error;  // empty: inspected
  // Whether the error must match ErrProcessNotRunning, checked apart from the text because callers
  // such as orphanGone branch on the match and not on the message.
  bool not_running = false;
};

// A live root process whose start time gives the generation "darwin:1700000000:250000". Passing
// another PID imitates a table that answers with the wrong record.
ProcessTableRecord Live(std::int32_t pid = 42) {
  return {.pid = pid, .start_seconds = 1700000000, .start_microseconds = 250000, .effective_uid = 0};
}

TEST(InspectProcessTest, ReadsTheTableAsTheKernelAnswers) {
  auto core_args = [](std::int32_t) -> base::Result<std::string> { return Area("/usr/local/bin/trelm", {"trelm", "run"}); };
  // Makes a record reader that fails with the given errno. The inner lambda copies err, since it
  // is called long after errno_fail has returned.
  auto errno_fail = [](int err) {
    return [err](std::int32_t) -> base::Result<ProcessTableRecord> { return base::Fail(base::ErrnoError(err)); };
  };
  // Together the cases walk through InspectProcess's exits in order: failures of the record read,
  // a record for another PID, failures of the argument read, an empty path and a zero start time.
  // The EIO pair differs just in the probe's answer, and the three EINVAL cases differ just in
  // state and flags.
  const std::vector<TableCase> cases = {
      {"alive", [](std::int32_t) { return base::Result<ProcessTableRecord>(Live()); }, core_args},
      {"gone", errno_fail(ESRCH), core_args, false, "process is not running: PID 42", true},
      {"never existed", errno_fail(ENOENT), core_args, false, "process is not running: PID 42", true},
      {"unreadable and proven gone", errno_fail(EIO), core_args, true, "process is not running: PID 42", true},
      {"unreadable and not proven gone", errno_fail(EIO), core_args, false,
       "inspect process PID 42: input/output error"},
      {"record of another PID", [](std::int32_t) { return base::Result<ProcessTableRecord>(Live(43)); },
       core_args, false, "process is not running: PID 42", true},
      {"zombie",
       [](std::int32_t) {
         auto r = Live();
         r.state = platform::kProcStateZombie;
         return base::Result<ProcessTableRecord>(r);
       },
       [](std::int32_t) -> base::Result<std::string> { return base::Fail(base::ErrnoError(EINVAL)); }, false,
       "process is not running: PID 42 is a zombie", true},
      {"exiting",
       [](std::int32_t) {
         // The state stays at its default and the flag alone marks the process as dying, so this
         // covers the second half of the condition; the message is the zombie one all the same.
         auto r = Live();
         r.flags = platform::kProcFlagExiting;
         return base::Result<ProcessTableRecord>(r);
       },
       [](std::int32_t) -> base::Result<std::string> { return base::Fail(base::ErrnoError(EINVAL)); }, false,
       "process is not running: PID 42 is a zombie", true},
      {"arguments gone from a live process", [](std::int32_t) { return base::Result<ProcessTableRecord>(Live()); },
       [](std::int32_t) -> base::Result<std::string> { return base::Fail(base::ErrnoError(EINVAL)); }, false,
       "read process executable: invalid argument"},
      {"empty executable", [](std::int32_t) { return base::Result<ProcessTableRecord>(Live()); },
       [](std::int32_t) -> base::Result<std::string> { return Area("", {"x"}); }, false,
       "process executable path missing"},
      {"no start time",
       [](std::int32_t) {
         auto r = Live();
         // Both parts have to be cleared, since one non-zero part is enough for a generation.
         r.start_seconds = r.start_microseconds = 0;
         return base::Result<ProcessTableRecord>(r);
       },
       core_args, false, "process start time unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The all reader is left at its platform default, as inspecting one PID does not use it. The
    // probe refers to c, which outlives the table in each round.
    ProcessTable table{.record = c.record,
                       .arguments = c.arguments,
                       .confirmed_gone = [&](std::int32_t) { return c.confirmed_gone; }};
    auto got = InspectProcess(42, table);
    // An empty want_error marks a case that must succeed; the rest of the loop body then does not
    // apply, as there is no error to look at.
    if (c.want_error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->PID, 42);
      EXPECT_EQ(got->Executable, "/usr/local/bin/trelm");
      EXPECT_EQ(got->UID, 0u);
      EXPECT_EQ(got->Generation, "darwin:1700000000:250000");
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.want_error);
    EXPECT_EQ(base::Is(got.error(), ErrProcessNotRunning), c.not_running);
  }
  // PID 0 is refused before any table is read, so the default system table can be used here.
  EXPECT_EQ(InspectProcess(0).error().message(), "process PID must be positive");
}

TEST(InspectProcessTest, AProcessThatLeavesTheTableBetweenTheReadsIsGone) {
  // Counts the record reads: the first shows a live process and the second, made after the
  // arguments fail, no longer finds it.
  int reads = 0;
  ProcessTable table{
      .record = [&](std::int32_t) -> base::Result<ProcessTableRecord> {
        if (reads++ == 0) return Live();
        return base::Fail(base::ErrnoError(ESRCH));
      },
      .arguments = [](std::int32_t) -> base::Result<std::string> { return base::Fail(base::ErrnoError(ENOENT)); },
      .confirmed_gone = [](std::int32_t) { return false; }};
  // The argument failure is ENOENT, which is not the EINVAL of the zombie check, so the "gone"
  // answer can come from nothing but the second record read.
  auto got = InspectProcess(42, table);
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), ErrProcessNotRunning)) << got.error().message();

  // One that began to exit after the first read is a zombie.
  reads = 0;
  // The counter was set back to 0, so read one returns a plain live record and read two adds the
  // exiting flag. Judging by the first record alone would give "read process executable" instead.
  table.record = [&](std::int32_t) -> base::Result<ProcessTableRecord> {
    auto r = Live();
    if (reads++ > 0) r.flags = platform::kProcFlagExiting;
    return r;
  };
  table.arguments = [](std::int32_t) -> base::Result<std::string> { return base::Fail(base::ErrnoError(EINVAL)); };
  EXPECT_EQ(InspectProcess(42, table).error().message(), "process is not running: PID 42 is a zombie");
}

// Uses the platform readers on the running test. Two inspections must agree on the generation,
// because SameProcessIdentity would otherwise take an unchanged process for another one.
TEST(InspectProcessTest, SeesThisProcessAndItsStableGeneration) {
  auto first = InspectProcess(::getpid());
  ASSERT_TRUE(first) << first.error().message();
  auto second = InspectProcess(::getpid());
  ASSERT_TRUE(second);
  EXPECT_EQ(first->Generation, second->Generation);
  EXPECT_THAT(first->Generation, ::testing::StartsWith("darwin:"));
  EXPECT_EQ(first->UID, static_cast<std::uint32_t>(::geteuid()));
  // Depends on the test binary's name: a build that calls it something else fails here.
  EXPECT_TRUE(first->Executable.ends_with("guardian_test")) << first->Executable;
}

TEST(InspectProcessTest, AnUnreapedChildIsAZombie) {
  const pid_t child = ::fork();
  // _exit skips the exit handlers and the flushing of buffers copied from the parent, which would
  // otherwise run a second time in the child.
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  // Until it is reaped the child stays in the table as a zombie.
  base::Result<Process> got = InspectProcess(child);
  // The child may not have exited at the first look, so inspection is repeated while it succeeds,
  // up to 200 times 5 ms, about one second.
  for (int i = 0; i < 200 && got; ++i) {
    ::usleep(5000);
    got = InspectProcess(child);
  }
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), fmt::format("process is not running: PID {} is a zombie", child));
  ::waitpid(child, nullptr, 0);
  // Reaping removes the table entry, so the message changes from the zombie form to the plain one.
  EXPECT_EQ(InspectProcess(child).error().message(), fmt::format("process is not running: PID {}", child));
}

// Each part may be zero on its own; the pair (0, 0) alone is refused.
TEST(DarwinProcessGenerationTest, OnlyAZeroStartTimeIsUnavailable) {
  EXPECT_EQ(DarwinProcessGeneration(1700000000, 0).value(), "darwin:1700000000:0");
  EXPECT_EQ(DarwinProcessGeneration(0, 5).value(), "darwin:0:5");
  EXPECT_EQ(DarwinProcessGeneration(0, 0).error().message(), "process start time unavailable");
}

// The baseline for both comparison tests, returned by value so that a change made in one case does
// not reach the next.
Process Core() {
  return {.PID = 42, .Executable = "/opt/trelm", .UID = 0, .Generation = "darwin:10:20"};
}

TEST(SameProcessIdentityTest, ComparesEveryPartOfTheIdentity) {
  struct Case {
    std::string name;
    std::function<void(Process&)> change;
    bool same;
  };
  // The first three cases differ at most in spelling: "//opt/./trelm/" splits into "opt" and
  // "trelm" and is rebuilt as "/opt/trelm". Each later case alters a single field, so a comparison
  // that skipped that field would be caught.
  const std::vector<Case> cases = {
      {"unchanged", [](Process&) {}, true},
      {"lexically equal path", [](Process& p) { p.Executable = "/opt/x/../trelm"; }, true},
      {"doubled separators", [](Process& p) { p.Executable = "//opt/./trelm/"; }, true},
      {"PID reused by a later process", [](Process& p) { p.Generation = "darwin:11:0"; }, false},
      {"another user", [](Process& p) { p.UID = 501; }, false},
      {"another executable", [](Process& p) { p.Executable = "/opt/other/trelm"; }, false},
      {"a link to it is another path", [](Process& p) { p.Executable = "/usr/local/bin/trelm"; }, false},
      {"another PID", [](Process& p) { p.PID = 43; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Process current = Core();
    c.change(current);
    auto same = SameProcessIdentity(Core(), current);
    // A different process is a successful result holding false; an error would mean that the two
    // could not be compared.
    ASSERT_TRUE(same) << same.error().message();
    EXPECT_EQ(*same, c.same);
  }
  Process blank = Core();
  // Spaces instead of an empty string show that the generation is trimmed before the check.
  blank.Generation = "  ";
  EXPECT_EQ(SameProcessIdentity(Core(), blank).error().message(), "process generation is unavailable");
  Process relative = Core();
  relative.Executable = "trelm";
  // The relative path is on the expected side here, while the blank generation above was on the
  // current side, so both arguments are seen to be checked.
  EXPECT_EQ(SameProcessIdentity(relative, Core()).error().message(), "process executable path is unavailable");
}

TEST(VerifyInstalledProcessTest, ProvesARootProcessOfTheInstalledPath) {
  struct Case {
    std::string name;
    std::function<void(Process&)> change;
    std::string installed;
    std::string want;
  };
  // Each failing case breaks one condition and leaves those tested before it intact, so the
  // expected message names that very check.
  const std::vector<Case> cases = {
      {"installed Core", [](Process&) {}, "/opt/trelm", ""},
      {"cleaned paths", [](Process& p) { p.Executable = "/opt/bin/../trelm"; }, "/opt//trelm", ""},
      {"no PID", [](Process& p) { p.PID = 0; }, "/opt/trelm", "Core PID must be positive"},
      {"not root", [](Process& p) { p.UID = 501; }, "/opt/trelm", "Core effective UID 501 is not root"},
      {"no generation", [](Process& p) { p.Generation = ""; }, "/opt/trelm", "Core process generation is unavailable"},
      {"relative installed path", [](Process&) {}, "opt/trelm", "Core executable paths must be absolute"},
      {"another path", [](Process&) {}, "/usr/local/bin/trelm",
       "running Core executable path does not match installed path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Process process = Core();
    c.change(process);
    auto verified = VerifyInstalledProcess(process, c.installed);
    // A success is mapped to the empty string, so one comparison serves passing and failing cases
    // alike.
    EXPECT_EQ(verified ? "" : verified.error().message(), c.want);
  }
}

}  // namespace
}  // namespace trelm::guardian
