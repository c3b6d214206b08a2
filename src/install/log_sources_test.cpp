/*
 * Checks the log report on two levels. Ages, order and rendering run on a fixed instant with
 * modification times taken from a map, while the tail reader works on real files in a temporary
 * directory. Expected sections are written out in full, so a change in wording, blank lines or
 * order shows up here. The tail cases cover line endings, a cut window, overlong lines, a FIFO, a
 * huge file and a missing one.
 */
#include "install/log_sources.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"

namespace trelm::install {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// A fixed instant makes each age exact, whatever the real clock says.
const wallTime kNow = wallTime(std::chrono::seconds(1'900'000'000));

// Spelled out here instead of taken from ClientLogPaths, so a path changed there no longer matches
// the map and fails the tests.
constexpr char kGuardOut[] = "/var/log/trelm-guard.log";
constexpr char kGuardErr[] = "/var/log/trelm-guard.err.log";
constexpr char kCore[] = "/var/log/trelm.log";
constexpr char kCoreErr[] = "/var/log/trelm.err.log";
constexpr char kNotice[] =
    "⚠ 一份**当前**日志都没读到 —— 上面能读到的内容来自已经停写的旧实例,**不代表现在的状态**。";
constexpr char kSudo[] =
    "\n  当前日志是 root-only(里面有服务器 IP 与旁路网段),用 `sudo trelm logs` 看。";

// The map moves into the lambda, so the returned function owns its times. A path without an entry
// behaves like a missing file.
statFunc statOf(std::map<std::string, wallTime> times) {
  return [times = std::move(times)](const std::string& path) -> std::optional<wallTime> {
    auto found = times.find(path);
    if (found == times.end()) return std::nullopt;
    return found->second;
  };
}

TEST(HumanAgeTest, WholeUnitsRoundedDown) {
  // The values sit on both sides of each change of unit: 59s and 60s, 3599s and 1h, 23h 59min and
  // 24h. 71h is one hour short of three days and must stay at two.
  const std::pair<std::chrono::seconds, std::string> cases[] = {
      {0s, "0s"},     {59s, "59s"},       {60s, "1m"},         {3599s, "59m"},
      {1h, "1h"},     {23h + 59min, "23h"}, {24h, "1天"},       {71h, "2天"},
      {-5s, "-5s"},
  };
  for (const auto& [age, want] : cases) EXPECT_EQ(humanAge(age), want) << age.count();
}

TEST(LogSourceTest, StaleOnlyPastTwentyFourHours) {
  EXPECT_FALSE(logSourceIsStale(kNow - 24h, kNow));
  EXPECT_TRUE(logSourceIsStale(kNow - 24h - 1s, kNow));
  // A modification time ahead of the clock gives a negative difference and counts as fresh.
  EXPECT_FALSE(logSourceIsStale(kNow + 1h, kNow));
  EXPECT_EQ(logSourceHeader(kCore, kNow - 90s, false, kNow),
            "==> /var/log/trelm.log(最后写入 1m 前)<==");
  EXPECT_EQ(logSourceHeader(kCore, kNow - 49h, true, kNow),
            "==> /var/log/trelm.log(最后写入 2天 前 —— **陈旧**,多半不是当前实例的日志)<==");
  // Rounded to a whole second before it is rendered.
  EXPECT_EQ(logSourceHeader(kCore, kNow - 59600ms, false, kNow),
            "==> /var/log/trelm.log(最后写入 1m 前)<==");
}

TEST(LogSourceTest, NewestFirstAndEqualTimesKeepTheCandidatesOrder) {
  // The two logs written an hour ago are the first and the fourth candidate. The fourth moves
  // ahead of the 30h-old log, then stops at the equal time, so the first stays in front of it.
  const auto sources = clientLogSources(
      statOf({{kGuardOut, kNow - 1h}, {kCore, kNow - 1min}, {kCoreErr, kNow - 1h},
              {kGuardErr, kNow - 30h}}),
      kNow);
  std::vector<std::string> order;
  for (const auto& s : sources) order.push_back(s.Path + (s.Stale ? " stale" : ""));
  EXPECT_THAT(order, testing::ElementsAre(std::string(kCore), std::string(kGuardOut),
                                          std::string(kCoreErr),
                                          std::string(kGuardErr) + " stale"));
  EXPECT_TRUE(clientLogSources(statOf({}), kNow).empty());
}

TEST(RenderLogSourcesTest, SectionsAndTheClosingNotice) {
  // Reads the Core log and refuses the others, so a case picks its outcome purely by which paths
  // it gives a time.
  const auto denied = [](const std::string& path) -> base::Result<std::string> {
    if (path == kCore) return std::string("old line\n");
    return base::Fail(base::Errorf("open {}: permission denied", path));
  };
  struct Case {
    std::string name;
    std::map<std::string, wallTime> times;
    std::string want;
  };
  // The first case has no fresh source and the last one reads a fresh log, so neither ends with
  // the notice. The two between have fresh logs that all fail; the sudo line joins the notice
  // where a stale log was read.
  const Case cases[] = {
      {"only a stale Core log",
       {{kCore, kNow - 48h}},
       "==> /var/log/trelm.log(最后写入 2天 前 —— **陈旧**,多半不是当前实例的日志)<==\n"
       "old line\n\n"},
      {"fresh logs unreadable, a stale one read",
       {{kGuardOut, kNow - 10s}, {kGuardErr, kNow - 10s}, {kCore, kNow - 48h}},
       "==> /var/log/trelm-guard.log(最后写入 10s 前)<==\n"
       "(读取失败:open /var/log/trelm-guard.log: permission denied)\n\n"
       "==> /var/log/trelm-guard.err.log(最后写入 10s 前)<==\n"
       "(读取失败:open /var/log/trelm-guard.err.log: permission denied)\n\n"
       "==> /var/log/trelm.log(最后写入 2天 前 —— **陈旧**,多半不是当前实例的日志)<==\n"
       "old line\n\n" +
           std::string(kNotice) + kSudo + "\n"},
      {"all fresh and unreadable",
       {{kGuardOut, kNow - 2h}, {kCoreErr, kNow - 2h}},
       "==> /var/log/trelm-guard.log(最后写入 2h 前)<==\n"
       "(读取失败:open /var/log/trelm-guard.log: permission denied)\n\n"
       "==> /var/log/trelm.err.log(最后写入 2h 前)<==\n"
       "(读取失败:open /var/log/trelm.err.log: permission denied)\n\n" +
           std::string(kNotice) + "\n"},
      {"a fresh log read",
       {{kCore, kNow - 5s}, {kGuardErr, kNow - 6s}},
       "==> /var/log/trelm.log(最后写入 5s 前)<==\nold line\n\n"
       "==> /var/log/trelm-guard.err.log(最后写入 6s 前)<==\n"
       "(读取失败:open /var/log/trelm-guard.err.log: permission denied)\n\n"},
  };
  for (const auto& c : cases) {
    // The sources come from clientLogSources, so order and stale marks are the computed ones and
    // not set by hand.
    EXPECT_EQ(renderLogSources(clientLogSources(statOf(c.times), kNow), kNow, denied), c.want)
        << c.name;
  }
}

TEST(TailClientLogFilesTest, NoLogFileSaysTheServiceMayNotHaveStarted) {
  // The call fails on the empty source list before it would open a file, so nothing is needed on
  // disk.
  auto text = tailClientLogFiles(100, statOf({}), [] { return kNow; });
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message(), "未找到 trelm 日志文件(服务可能尚未启动)");
}

class TailFileLinesTest : public testing::Test {
 protected:
  base::TempDir dir_;
  // Has to stay below dir_: members are initialized in declaration order and this one uses the
  // directory.
  std::string path_ = dir_.Join("trelm.log");
};

TEST_F(TailFileLinesTest, TheLastLinesEachEndedByALineFeed) {
  // Two lines are asked for. In the second case the carriage returns go and the unfinished "c"
  // gains a line feed. Empty lines count as lines, so three of them give two, and an empty file
  // gives empty text without an error.
  const std::pair<std::string, std::string> cases[] = {
      {"a\nb\nc\nd\n", "c\nd\n"},
      {"a\r\nb\r\nc", "b\nc\n"},
      {"only\n", "only\n"},
      {"", ""},
      {"\n\n\n", "\n\n"},
  };
  for (const auto& [content, want] : cases) {
    ASSERT_TRUE(base::WriteFileAtomic(path_, content));
    // A failure turns into "failed", which keeps it apart from the empty text expected of an empty
    // file.
    EXPECT_EQ(tailFileLines(path_, 2).value_or("failed"), want) << content;
  }
}

TEST_F(TailFileLinesTest, AWindowThatCutsTheFileDropsItsFirstLine) {
  // The window's first line is the tail of "cut-...": never shown.
  std::string content = "cut-" + std::string(kClientTailWindow, 'x') + "\nsecond\nthird\n";
  // The file is 18 bytes longer than the window, so reading starts 14 bytes into the run of x. The
  // rest of that line is 14 bytes shorter than the window, under the length limit, and is dropped
  // instead of refused.
  ASSERT_TRUE(base::WriteFileAtomic(path_, content));
  EXPECT_EQ(tailFileLines(path_, 100).value_or("failed"), "second\nthird\n");
}

TEST_F(TailFileLinesTest, ALineFillingTheWholeWindowIsAReadFailure) {
  // The 5 bytes of "head\n" fall outside the window, which leaves 1 MiB without a line feed. The
  // length check refuses that line although it is also the one to be dropped.
  ASSERT_TRUE(base::WriteFileAtomic(path_, "head\n" + std::string(kClientTailWindow, 'y')));
  auto tail = tailFileLines(path_, 10);
  ASSERT_FALSE(tail);
  EXPECT_EQ(tail.error().message(), "line longer than 1048575 bytes");
}

TEST_F(TailFileLinesTest, AFifoAndAHugeSparseFileNeverHang) {
  // Nothing opens this FIFO for writing, so a blocking open would hang the test.
  ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
  auto fifo = tailFileLines(path_, 10);
  ASSERT_FALSE(fifo);
  EXPECT_THAT(fifo.error().message(), HasSubstr("not a regular file"));

  const std::string sparse = dir_.Join("sparse.log");
  ASSERT_TRUE(base::WriteFileAtomic(sparse, ""));
  // Growing the file by truncate writes no data, so 2 GiB need hardly any disk space where sparse
  // files are supported.
  ASSERT_EQ(::truncate(sparse.c_str(), off_t{2} << 30), 0);
  // Only the last 1 MiB is read: one line of zeros filling the window.
  auto huge = tailFileLines(sparse, 10);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().message(), "line longer than 1048575 bytes");
}

TEST_F(TailFileLinesTest, AMissingFileIsItsOwnFailure) {
  auto tail = tailFileLines(path_, 10);
  ASSERT_FALSE(tail);
  // The path has to appear in the message; the system's own wording is left open.
  EXPECT_THAT(tail.error().message(), HasSubstr(path_));
}

}  // namespace
}  // namespace trelm::install
