/*
 * Checks the log through LogCapture, a real file and a child process that exits. The fixture pins
 * the time zone, and several tests pin the clock too, so that whole lines can be compared as text.
 * Output, time source and debug flag are process-wide, so tests that change them put them back
 * before later tests run.
 */
#include "base/log.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>

#include "base/thread.h"

namespace trelm::base {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// 2026-12-15T01:46:16Z
const TimePoint kInstant = sys_days(2026y / December / 15) + 1h + 46min + 16s;

// In a POSIX TZ string the sign counts hours west, so "XST-8" is eight hours ahead of UTC:
// kInstant, 01:46:16Z, is stamped 09:46:16. TearDown restores the old zone, or removes the
// variable if there was none.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied into a string because setenv may invalidate the pointer getenv returned.
    if (const char* old = std::getenv("TZ")) previous_zone_ = old;
    ::setenv("TZ", "XST-8", 1);
    ::tzset();
  }
  void TearDown() override {
    if (previous_zone_) {
      ::setenv("TZ", previous_zone_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

  static std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  std::optional<std::string> previous_zone_;
};

TEST_F(LogTest, LineHasLocalStampAndOneNewline) {
  // The extra 700 ms must be cut off, not rounded up to second 17.
  LogCapture capture(kInstant + 700ms);
  Log("core started pid={} {}", 42, "✅");
  LogLine("already terminated\n");
  Log("two\nlines");
  EXPECT_EQ(capture.Text(),
            "2026/12/15 09:46:16 core started pid=42 ✅\n"
            "2026/12/15 09:46:16 already terminated\n"
            "2026/12/15 09:46:16 two\nlines\n");
  EXPECT_EQ(capture.Messages(),
            (std::vector<std::string>{"core started pid=42 ✅", "already terminated", "two\nlines"}));
  // The third event holds a newline of its own, so three messages make 1 + 1 + 2 = 4 lines.
  EXPECT_EQ(capture.Lines().size(), 4u);
}

TEST_F(LogTest, RealClockStampHasTheStandardShape) {
  LogCapture capture;
  Log("hello");
  const std::regex shape(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} hello)");
  ASSERT_EQ(capture.Lines().size(), 1u);
  EXPECT_TRUE(std::regex_match(capture.Lines()[0], shape)) << capture.Lines()[0];
}

TEST_F(LogTest, CapturesNestAndRestore) {
  LogCapture outer(kInstant);
  {
    LogCapture inner;
    Log("inner");
    EXPECT_EQ(inner.Messages(), std::vector<std::string>{"inner"});
  }
  // The inner capture's destructor has put the outer sink back; the outer fixed clock stayed in
  // force throughout.
  Log("outer");
  EXPECT_EQ(outer.Text(), "2026/12/15 09:46:16 outer\n");
}

TEST_F(LogTest, SilencedOutputIsRestored) {
  LogCapture capture(kInstant);
  auto previous = SetLogOutput(DiscardLogOutput());
  Log("dropped");
  SetLogOutput(std::move(previous));
  Log("kept");
  EXPECT_EQ(capture.Messages(), std::vector<std::string>{"kept"});
}

TEST_F(LogTest, DebugLinesOnlyWhenEnabled) {
  LogCapture capture(kInstant);
  const bool was_enabled = DebugLogging();
  SetDebugLogging(false);
  LogDebug("dial {} via {}", "example.com:443", "en0");
  SetDebugLogging(true);
  LogDebug("dial {} via {}", "example.com:443", "utun4");
  SetDebugLogging(was_enabled);
  EXPECT_EQ(capture.Messages(), std::vector<std::string>{"dial example.com:443 via utun4"});
}

TEST_F(LogTest, FileOutputAppendsWholeLinesFromManyThreads) {
  const auto folder = std::filesystem::temp_directory_path() /
                      ("log_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const auto path = folder / "trelm.log";
  { std::ofstream(path) << "earlier line\n"; }

  auto file = OpenLogFile(path.string());
  ASSERT_TRUE(file.has_value()) << file.error().message();
  const auto previous_now = SetLogTimeSource([] { return kInstant; });
  auto previous = SetLogOutput(*file);
  constexpr int kThreads = 8;
  constexpr int kLinesEach = 200;
  {
    std::vector<base::Thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([t] {
        // The hundred-byte tail makes a line that was cut or mixed with another fail the pattern
        // below.
        for (int i = 0; i < kLinesEach; ++i) Log("writer={} line={} {}", t, i, std::string(100, 'x'));
      });
    }
  }
  SetLogOutput(std::move(previous));
  SetLogTimeSource(previous_now);
  // Drops the last reference to the output, which closes the file before its folder is removed.
  file->reset();

  std::istringstream text(ReadFile(path));
  std::string line;
  std::getline(text, line);
  // Still there because the file is opened for appending, without truncation.
  EXPECT_EQ(line, "earlier line");
  const std::regex shape(R"(2026/12/15 09:46:16 writer=\d line=\d+ x{100})");
  int count = 0;
  while (std::getline(text, line)) {
    ASSERT_TRUE(std::regex_match(line, shape)) << line;
    ++count;
  }
  EXPECT_EQ(count, kThreads * kLinesEach);
  std::filesystem::remove_all(folder);
}

TEST_F(LogTest, OpenLogFileInMissingFolderFails) {
  const auto file = OpenLogFile("/nonexistent-trelm-folder/trelm.log");
  ASSERT_FALSE(file.has_value());
  // O_CREAT makes a missing file but not a missing folder.
  EXPECT_EQ(file.error().message(),
            "open /nonexistent-trelm-folder/trelm.log: no such file or directory");
}

TEST_F(LogTest, FatalLogsAndExitsWithStatusOne) {
  // LogFatal ends the process, so it runs in a child whose standard error is matched; the clock is
  // real here, hence digits rather than a fixed stamp.
  EXPECT_EXIT(LogFatal("config: {}", "unknown key"), ::testing::ExitedWithCode(1),
              "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} config: unknown key\n");
}

}  // namespace
}  // namespace trelm::base
