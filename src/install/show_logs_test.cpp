/*
 * Checks which program is run and what is written for each kind of service, without starting a
 * program. Show passes showLogsWith functions that record command lines in ran_ and text in out_,
 * take modification times from times_ and answer a fixed clock. A test sets times_ and fail_
 * first, then compares the two records.
 */
#include "install/show_logs.h"

#include <chrono>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/strings.h"

namespace trelm::install {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A fixed moment makes the ages in the headers exact, such as "5s" for a file written at kNow -
// 5s.
const wallTime kNow = wallTime(std::chrono::seconds(1'900'000'000));

class ShowLogsTest : public testing::Test {
 protected:
  base::Status Show(std::string_view service, int lines, bool follow) {
    return showLogsWith(
        service, lines, follow,
        {.Run =
             [this](std::string_view program, const std::vector<std::string>& args) -> base::Status {
               // Recorded before the failure is decided, so a failing command is listed as well.
               ran_.push_back(std::string(program) + " " + base::JoinStrings(args, " "));
               if (fail_) return base::Fail(base::Error("exit status 1"));
               return base::Ok();
             },
         .Write = [this](std::string_view text) { out_ += text; },
         .Stat =
             [this](const std::string& path) -> std::optional<wallTime> {
               auto found = times_.find(path);
               if (found == times_.end()) return std::nullopt;
               return found->second;
             },
         .Clock = [] { return kNow; }});
  }
  // The candidates are fixed system paths: the substituted stat says which exist.
  std::map<std::string, wallTime> times_;
  std::vector<std::string> ran_;
  std::string out_;
  bool fail_ = false;
};

TEST_F(ShowLogsTest, FollowingShowsTheNewestHeaderThenTailsOnlyThatFile) {
  // The older log is two hours behind the other one, so the choice must follow the times and pick
  // trelm.log.
  times_ = {{"/var/log/trelm-guard.log", kNow - 2h}, {"/var/log/trelm.log", kNow - 5s}};
  ASSERT_TRUE(Show("trelm.service", 0, true));
  EXPECT_EQ(out_, "==> /var/log/trelm.log(最后写入 5s 前)<==\n");
  EXPECT_THAT(ran_, ElementsAre("tail -n 100 -f /var/log/trelm.log"));

  // From here the runner reports an error, and the message has to name the followed file as well
  // as the cause.
  fail_ = true;
  auto failed = Show("trelm.service", 20, true);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "tail -f /var/log/trelm.log: exit status 1");
}

TEST_F(ShowLogsTest, WithoutClientLogsNothingRuns) {
  // Both ways of showing give the same error, before a header is written or a program started.
  for (const bool follow : {false, true}) {
    auto shown = Show("trelm.service", 10, follow);
    ASSERT_FALSE(shown);
    EXPECT_EQ(shown.error().message(), "未找到 trelm 日志文件;服务可能尚未启动");
  }
  EXPECT_THAT(ran_, IsEmpty());
  EXPECT_THAT(out_, IsEmpty());
}

TEST_F(ShowLogsTest, WithoutFollowTheTailsAreWrittenAsTheyAre) {
  // The fixed paths do not exist here: each section shows its read failure.
  times_ = {{"/var/log/trelm.err.log", kNow - 3min}};
  ASSERT_TRUE(Show("trelm.service", -1, false));
  // Only the beginning is compared, as the reason for the failed read comes from the system.
  EXPECT_THAT(out_, testing::StartsWith("==> /var/log/trelm.err.log(最后写入 3m 前)<==\n"
                                        "(读取失败:"));
  EXPECT_THAT(ran_, IsEmpty());
}

TEST_F(ShowLogsTest, AnotherServiceIsTheJournal) {
  ASSERT_TRUE(Show("trelm-ss@a.service", 0, false));
  ASSERT_TRUE(Show("trelm-ss@a.service", 5, true));
  // The two runs differ by the line count, where 0 became 100, and by the "-f" appended for
  // following.
  EXPECT_THAT(ran_, ElementsAre("journalctl -u trelm-ss@a.service --no-pager -n 100",
                                "journalctl -u trelm-ss@a.service --no-pager -n 5 -f"));
  fail_ = true;
  auto failed = Show("x.service", 5, true);
  ASSERT_FALSE(failed);
  // A journal failure repeats the full command line, unlike the tail error, which names only the
  // file.
  EXPECT_EQ(failed.error().message(),
            "journalctl -u x.service --no-pager -n 5 -f: exit status 1");
}

}  // namespace
}  // namespace trelm::install
