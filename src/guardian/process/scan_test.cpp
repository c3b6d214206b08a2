/*
 * Tests the scan from the byte layout of an argument area up to the whole decision. Tables of
 * cases drive ParseProcArgs and LooksLikeCore directly, while Scan builds a fake process table
 * from FakeProcess entries and runs ScanRunningCores over it. Two tests read the real system
 * instead, one its own process and the other the full table, and the latter runs only as root. The
 * last test pins the limit at which a partly readable table stops being an answer.
 */
#include "guardian/process/scan.h"

#include <cstring>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/system_error.h"
#include "guardian/process/test_support.h"

namespace trelm::guardian {
namespace {

// Encodes the count as the parser reads it, four bytes in the host's order.
std::string Count(std::uint32_t argc) {
  std::string out(4, '\0');
  std::memcpy(out.data(), &argc, 4);
  return out;
}

TEST(ParseProcArgsTest, ReadsTheArgumentAreaLayout) {
  using std::string_literals::operator""s;
  // A non-empty want_error makes the case a failure case, and the two expected results after it
  // are then ignored.
  struct Case {
    std::string name;
    std::string area;
    std::string want_error;
    std::string executable;
    std::vector<std::string> args;
  };
  // The s suffix keeps the embedded NULs, which a plain literal would lose by ending at the first.
  // In the first case "ENV=1" follows two counted arguments and must not appear in the result.
  const std::vector<Case> cases = {
      {"path, padding and arguments", Count(2) + "/usr/local/bin/trelm\0\0\0\0trelm\0run\0ENV=1\0"s, "",
       "/usr/local/bin/trelm", {"trelm", "run"}},
      {"no padding", Count(1) + "/bin/x\0x\0"s, "", "/bin/x", {"x"}},
      {"too short", "\1\0\0"s, "procargs2 too short"},
      {"no arguments", Count(0) + "/bin/x\0"s, "procargs2 has argc=0"},
      {"path without NUL", Count(1) + "/bin/x"s, "procargs2 has no executable path"},
      {"empty path", Count(1) + "\0x\0"s, "procargs2 has no executable path"},
      {"ends after the second of three", Count(3) + "/bin/x\0a\0b\0"s,
       "procargs2 incomplete: buffer exhausted before reading all argv"},
      {"last argument without NUL", Count(2) + "/bin/x\0a\0b"s,
       "procargs2 incomplete: final argv item missing NUL terminator"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = ParseProcArgs(c.area);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error().message(), c.want_error);
      // A failed parse holds no value, so the checks below must be passed over.
      continue;
    }
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(parsed->executable, c.executable);
    EXPECT_EQ(parsed->args, c.args);
  }
}

TEST(ParseProcArgsTest, ReadsTheAreaTheLinuxTableComposes) {
  // The test reads its own process, so the expected path ends in the name of the test binary.
  auto area = platform::ReadProcessArgumentArea(::getpid());
  ASSERT_TRUE(area) << area.error().message();
  auto parsed = ParseProcArgs(*area);
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_TRUE(parsed->executable.ends_with("/guardian_test")) << parsed->executable;
  ASSERT_FALSE(parsed->args.empty());
}

TEST(LooksLikeCoreTest, NamesARootTrelmRun) {
  struct Case {
    std::string executable;
    std::vector<std::string> args;
    std::uint32_t uid;
    bool core;
  };
  // Each refusal turns on one condition: a user other than root, the capital in "Trelm", a second
  // argument other than "run", no second argument, or a longer name. "/opt/other" passes on its
  // first argument alone, and the two ".exe" names pass on the executable alone.
  const std::vector<Case> cases = {
      {"/usr/local/lib/trelm/current/trelm", {"trelm", "run", "-c", "x"}, 0, true},
      {"/usr/local/bin/trelm", {"/usr/local/bin/trelm", "run"}, 501, false},
      {"/opt/other", {"trelm", "run"}, 0, true},
      {"/opt/TRELM.EXE", {"x", "run"}, 0, true},
      {"/opt/trelm.exe.old-1234", {"x", "run"}, 0, true},
      {"/opt/Trelm", {"Trelm", "run"}, 0, false},
      {"/opt/trelm", {"trelm", "guardian"}, 0, false},
      {"/opt/trelm", {"trelm"}, 0, false},
      {"/opt/trelmx", {"trelmx", "run"}, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.executable + " " + c.args[0]);
    EXPECT_EQ(LooksLikeCore(c.executable, c.args, c.uid), c.core);
  }
}

// Composes an area without extra padding, so the path's NUL is directly followed by the first
// argument.
std::string Area(std::string_view executable, std::vector<std::string> args) {
  std::string out = Count(static_cast<std::uint32_t>(args.size()));
  out += executable;
  out += '\0';
  for (const auto& arg : args) out += arg + '\0';
  return out;
}

// An unreadable process is still listed, but asking for its arguments fails with EPERM.
struct FakeProcess {
  std::int32_t pid;
  std::uint32_t uid;
  std::string executable;
  std::vector<std::string> args;
  bool zombie = false;
  bool unreadable = false;
};

base::Result<std::vector<Process>> Scan(const std::vector<FakeProcess>& processes, std::uint32_t own_uid = 0,
                                        std::int32_t own_pid = 1) {
  // The lambdas capture by reference, which holds because the scan finishes before this function
  // returns.
  ProcessTable table;
  table.all = [&]() -> base::Result<std::vector<platform::ProcessTableRecord>> {
    std::vector<platform::ProcessTableRecord> records;
    for (const auto& p : processes) {
      records.push_back({.pid = p.pid, .state = p.zombie ? platform::kProcStateZombie : 0, .effective_uid = p.uid});
    }
    return records;
  };
  table.arguments = [&](std::int32_t pid) -> base::Result<std::string> {
    for (const auto& p : processes) {
      if (p.pid == pid && !p.unreadable) return Area(p.executable, p.args);
    }
    return base::Fail(base::ErrnoError(EPERM));
  };
  return ScanRunningCores("lifecycle", {.table = &table, .effective_uid = own_uid, .own_pid = own_pid});
}

TEST(ScanRunningCoresTest, FindsRootCoresAndRefusesToGuessWhenBlind) {
  testing::CapturedLog log;
  // Six are listed and the zombie is passed over before its arguments are read, which gives
  // enumerated=6 and readable=5 in the log line below.
  const std::vector<FakeProcess> machine = {
      {1, 0, "/sbin/launchd", {"launchd"}},
      {2, 0, "/usr/local/bin/trelm", {"trelm", "guardian"}},
      {3, 0, "/usr/local/lib/trelm/1.2/trelm", {"trelm", "run", "-c", "/etc/trelm/config.yaml"}},
      {4, 501, "/Users/me/trelm", {"trelm", "run"}},
      {5, 0, "/tmp/elsewhere/trelm", {"trelm", "run"}},
      {6, 0, "/usr/local/bin/trelm", {"trelm", "run"}, true},
  };
  auto found = Scan(machine, 0, 2);
  ASSERT_TRUE(found) << found.error().message();
  // The root Core of the installed path and the one of another path both count; the
  // look-alike of another user and the zombie do not, nor the scanner itself.
  EXPECT_EQ(ScannedCorePIDs(*found), "3, 5");
  EXPECT_EQ((*found)[0].Executable, "/usr/local/lib/trelm/1.2/trelm");
  EXPECT_THAT(log.Text(), ::testing::HasSubstr("guardian_core_scan reason=lifecycle enumerated=6 readable=5 cores=2"));

  // The same entry under another scanner's PID would be a Core; only the match with own_pid
  // removes it. Having been read, it still counts, so the answer is an empty list and not an
  // error.
  auto self = Scan({{7, 0, "/usr/local/bin/trelm", {"trelm", "run"}}}, 0, 7);
  ASSERT_TRUE(self);
  EXPECT_TRUE(self->empty());

  // The user check comes before the table is read, so a table with two Cores in it makes no
  // difference.
  EXPECT_EQ(Scan(machine, 501).error().message(),
            "scan for running Core processes requires root privileges (non-root cannot see a root-owned Core)");
  // Both areas fail to read, which leaves 0 of 2 and the error for a scan that saw nothing.
  auto blind = Scan({{1, 0, "/x", {"x"}, false, true}, {2, 0, "/y", {"y"}, false, true}});
  EXPECT_EQ(blind.error().message(),
            "read process arguments from 0 of 2 enumerated processes: cannot rule out a running Core");
}

TEST(ScanRunningCoresTest, MostOfThisMachinesTableIsReadable) {
  if (::geteuid() != 0) GTEST_SKIP() << "the argument areas of other users' processes need root";
  // Kernel threads have no arguments; listed, they would leave too few readable processes for
  // a scan to rule a Core out.
  auto records = SystemProcessTable().all();
  ASSERT_TRUE(records) << records.error().message();
  std::size_t readable = 0;
  for (const auto& record : *records) {
    // An area counts only if it also parses, as in the scan itself.
    if (auto area = SystemProcessTable().arguments(record.pid); area && ParseProcArgs(*area)) ++readable;
  }
  // The half rule in whole numbers: twice the readable count must reach the number listed.
  EXPECT_GE(2 * readable, records->size()) << readable << " of " << records->size();
  EXPECT_TRUE(DecideCoreScan(records->size(), readable, {}));
}

TEST(DecideCoreScanTest, HalfTheTableMustBeReadable) {
  // Half of 300 is 150, so 140 falls short.
  EXPECT_EQ(DecideCoreScan(300, 140, {}).error().message(),
            "read process arguments from only 140 of 300 enumerated processes: cannot rule out a running Core");
  auto enough = DecideCoreScan(300, 150, {});
  ASSERT_TRUE(enough);
  EXPECT_TRUE(enough->empty());
  // Ten of 300 would fail the share test, but a found Core is returned before that test is made.
  auto found = DecideCoreScan(300, 10, {Process{.PID = 9}});
  ASSERT_TRUE(found);
  EXPECT_EQ(found->size(), 1u);
}

}  // namespace
}  // namespace trelm::guardian
