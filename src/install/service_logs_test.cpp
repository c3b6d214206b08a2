/*
 * Checks the routing by service name and the fallbacks with a substituted launchd, a recorded
 * command and temporary files. The state tests go through serviceStateWith and the journal tests
 * through tailLogsWith, both with a RecordedCommand whose list of command lines shows what was
 * run, or that nothing was. The Guardian tail is read from real files, including one larger than
 * the window.
 */
#include "install/service_logs.h"


#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "base/strings.h"

namespace trelm::install {
namespace {

using ::testing::ElementsAre;

// launchd answering "loaded" for a set of labels.
class LoadedLabels : public guardianLaunchdControl {
 public:
  explicit LoadedLabels(std::vector<std::string> loaded) : loaded_(std::move(loaded)) {}
  base::Result<bool> Loaded(const base::Context&, std::string_view label) override {
    asked.emplace_back(label);
    return std::find(loaded_.begin(), loaded_.end(), label) != loaded_.end();
  }
  // Needed by the interface only; the state questions ask through Loaded.
  base::Status Run(const base::Context&, const std::vector<std::string>&) override {
    return base::Ok();
  }
  std::vector<std::string> asked;

 private:
  std::vector<std::string> loaded_;
};

// A program that prints `output` and exits with `code`, recording each command line.
struct RecordedCommand {
  std::string output;
  int code = 0;
  std::vector<std::string> ran;
  // The returned function points back to this object, which must outlive it, and reads output and
  // code at each call. A non-zero code is still returned as a result, like a program that ran and
  // failed, not as one that could not start.
  commandRunner Runner() {
    return [this](std::string_view program, const std::vector<std::string>& args)
               -> base::Result<base::ProcessResult> {
      ran.push_back(std::string(program) + " " + base::JoinStrings(args, " "));
      base::ProcessResult result;
      result.exit_code = code;
      result.output = output;
      return result;
    };
  }
};

class ServiceStateTest : public testing::Test {
 protected:
  // Each question gets a fresh launchd holding just the given labels, while plists_ and systemctl_
  // last for the whole test.
  std::string State(std::string_view action, std::string_view service,
                    std::vector<std::string> loaded) {
    LoadedLabels launchd(std::move(loaded));
    return serviceStateWith(action, service,
                            {.Launchd = launchd,
                             .Labels = {"com.orvane.trelm.guard", "com.orvane.trelm"},
                             .Plists = plists_,
                             .Run = systemctl_.Runner()});
  }
  base::TempDir dir_;
  // Declared after dir_, which its initializer uses. Neither file exists until a test writes it.
  std::vector<std::string> plists_ = {dir_.Join("com.orvane.trelm.guard.plist"),
                                      dir_.Join("com.orvane.trelm.plist")};
  RecordedCommand systemctl_;
};

TEST_F(ServiceStateTest, TheClientIsAnsweredFromLaunchdAndItsPropertyLists) {
  EXPECT_EQ(State("is-active", "trelm.service", {"com.orvane.trelm.guard"}), "active");
  EXPECT_EQ(State("is-active", "trelm.service", {"com.orvane.trelm"}), "active");
  EXPECT_EQ(State("is-active", "trelm.service", {}), "inactive");
  EXPECT_EQ(State("is-enabled", "trelm.service", {}), "disabled");
  // Writing one property list is enough to change the answer, with launchd still reporting nothing
  // loaded.
  ASSERT_TRUE(base::WriteFileAtomic(plists_[0], "<plist/>"));
  EXPECT_EQ(State("is-enabled", "trelm.service", {}), "enabled");
  EXPECT_EQ(State("is-failed", "trelm.service", {}), "unknown");
  // Even the unsupported "is-failed" was answered without asking systemctl.
  EXPECT_TRUE(systemctl_.ran.empty());
}

TEST_F(ServiceStateTest, AnotherServiceIsSystemctlsWord) {
  struct Case {
    std::string output;
    int code;
    std::string want;
  };
  // The rows cover trimming, a printed word that survives exit code 1, silence with a failure as
  // "unknown", and blank output with success, which stays an empty word.
  const Case cases[] = {
      {"active\n", 0, "active"},
      {"  not-found\n", 1, "not-found"},
      {"", 4, "unknown"},
      {"\n", 0, ""},
  };
  for (const auto& c : cases) {
    systemctl_.output = c.output;
    systemctl_.code = c.code;
    EXPECT_EQ(State("is-enabled", "trelm-ss@x.service", {}), c.want) << c.output;
  }
  EXPECT_THAT(systemctl_.ran, testing::Each("systemctl is-enabled trelm-ss@x.service"));
}

TEST(TailLogsTest, AnotherServiceIsTheJournalsTailEvenWhenJournalctlFails) {
  RecordedCommand journalctl{.output = "-- No entries --\n", .code = 1, .ran = {}};
  // No client log exists according to this stat, so the client request at the end has to fail.
  const auto none = [](const std::string&) { return std::optional<wallTime>(); };
  const auto now = [] { return wallTime(); };
  // Zero lines is replaced by the default, seen as "-n 100" in the recorded command below.
  auto failed = tailLogsWith("trelm-ss@x.service", 0, journalctl.Runner(), none, now);
  EXPECT_EQ(failed.Text, "-- No entries --\n");
  ASSERT_FALSE(failed.Status);
  EXPECT_EQ(failed.Status.error().message(), "journalctl: exit status 1");
  journalctl.code = 0;
  EXPECT_TRUE(tailLogsWith("x.service", 7, journalctl.Runner(), none, now).Status);
  EXPECT_THAT(journalctl.ran,
              ElementsAre("journalctl -u trelm-ss@x.service --no-pager -n 100",
                          "journalctl -u x.service --no-pager -n 7"));
  auto client = tailLogsWith("trelm.service", 0, journalctl.Runner(), none, now);
  ASSERT_FALSE(client.Status);
  EXPECT_EQ(client.Status.error().message(), "未找到 trelm 日志文件(服务可能尚未启动)");
  // Still the two journalctl runs from before: the client request did not touch the runner.
  EXPECT_EQ(journalctl.ran.size(), 2u);
}

TEST(GuardianLogTailTest, TheLastLinesOfTheLast64KiB) {
  base::TempDir dir;
  const std::string path = dir.Join("trelm-guard.err.log");
  // The file has not been written yet, and a missing file gives an empty tail.
  EXPECT_EQ(guardianLogTailAt(path, 5), "");
  ASSERT_TRUE(base::WriteFileAtomic(path, "one\ntwo\nthree\n\n\n"));
  EXPECT_EQ(guardianLogTailAt(path, 0), "");
  EXPECT_EQ(guardianLogTailAt(path, 2), "two\nthree");
  // Asking for more lines than there are returns them all.
  EXPECT_EQ(guardianLogTailAt(path, 9), "one\ntwo\nthree");
  ASSERT_TRUE(base::WriteFileAtomic(path, "\n\n"));
  EXPECT_EQ(guardianLogTailAt(path, 2), "");
  // The window's first, cut line stays: it still says what failed.
  const std::string content = "lost-" + std::string(kGuardianTailWindow, 'z') + "\nlast\n";
  ASSERT_TRUE(base::WriteFileAtomic(path, content));
  // The content is 5 + 65536 + 6 = 65547 bytes, so the window starts at byte 11, past "lost-" and
  // six of the "z". The expected text is one byte shorter than the window because the final line
  // feed is trimmed.
  const std::string want = content.substr(content.size() - kGuardianTailWindow,
                                          kGuardianTailWindow - 1);
  const std::string tail = guardianLogTailAt(path, 5);
  // Compared inside EXPECT_TRUE so that a failure prints the size and the first bytes, not two
  // texts of 64 KiB.
  EXPECT_TRUE(tail == want) << tail.size() << " bytes: " << tail.substr(0, 16);
  EXPECT_TRUE(tail.ends_with("zzz\nlast"));
}

}  // namespace
}  // namespace trelm::install
