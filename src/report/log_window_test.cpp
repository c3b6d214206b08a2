#include "report/log_window.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "base/cpu_time.h"
#include "base/file.h"

namespace trelm::report {
namespace {

using namespace std::chrono_literals;

// The log stamps are local times; the tests read them in UTC.
class LogWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  base::TempDir tmp;

  std::string Write(std::string_view name, std::string_view text) {
    std::string path = tmp.Join(name);
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  // Bytes this process has read so far, by any read call.
  static std::int64_t BytesRead() {
    std::ifstream io("/proc/self/io");
    std::string key;
    std::int64_t value = 0;
    while (io >> key >> value) {
      if (key == "rchar:") return value;
    }
    return -1;
  }
  static base::TimePoint At(std::string_view rfc3339) { return base::ParseRFC3339(rfc3339).value().time; }
  base::TimePoint from = At("2026-12-13T10:00:00Z");
  base::TimePoint to = At("2026-12-13T10:10:00Z");
};

TEST_F(LogWindowTest, MergesSourcesByTimeInsideTheWindow) {
  std::string guardian = Write("g.log",
                               "2026/12/13 09:59:59 before\n"
                               "2026/12/13 10:00:00 g first\r\n"
                               "panic: x\n"
                               "\tgoroutine 1\n"
                               "2026/12/13 10:05:00 g equal\n"
                               "2026/12/13 10:10:01 after\n");
  std::string core = Write("c.log",
                           "no stamp yet\n"
                           "2026/12/13 10:02:00 c second\n"
                           "0275/12/13 10:00:00 a year no time point holds\n"
                           "2026/12/13 10:05:00 c equal\n"
                           "2026/12/13 10:10:00 c last");
  std::string bare = Write("bare.log", "plain line\nanother\n");
  auto lines = LogWindow({{"guardian", guardian}, {"core", core}, {"bare", bare}, {"gone", tmp.Join("none")}}, from,
                         to, 40960);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "[guardian] 2026/12/13 10:00:00 g first",
                       "[guardian] panic: x",
                       "[guardian] \tgoroutine 1",
                       "[core] 2026/12/13 10:02:00 c second",
                       "[core] 0275/12/13 10:00:00 a year no time point holds",
                       "[guardian] 2026/12/13 10:05:00 g equal",
                       "[core] 2026/12/13 10:05:00 c equal",
                       "[core] 2026/12/13 10:10:00 c last",
                   }));
}

TEST_F(LogWindowTest, KeepsTheNewestLinesWithinTheBudget) {
  std::string text;
  for (int i = 0; i < 10; ++i) text += "2026/12/13 10:01:0" + std::to_string(i) + " line\n";
  std::string path = Write("a.log", text);
  // Each line counts 28 bytes and its newline; 64 bytes are kept for the notice.
  auto lines = LogWindow({{"a", path}}, from, to, 64 + 90);
  EXPECT_EQ(lines, (std::vector<std::string>{"\u2026 7 earlier lines in the window were left out",
                                             "[a] 2026/12/13 10:01:07 line", "[a] 2026/12/13 10:01:08 line",
                                             "[a] 2026/12/13 10:01:09 line"}));
  EXPECT_EQ(LogWindow({{"a", path}}, from, to, 64 + 28),
            (std::vector<std::string>{"\u2026 10 earlier lines in the window were left out"}));
}

TEST_F(LogWindowTest, ReadsOnlyTheTailAndDropsThePartialLineAtTheCut) {
  std::string text = "2026/12/13 10:00:01 head\n";
  std::string filler = "2026/12/13 10:00:02 " + std::string(80, 'x') + "\n";
  while (text.size() < kTailBytes + 1000) text += filler;
  text += "2026/12/13 10:00:03 tail\n";
  std::string path = Write("big.log", text);
  // The cut falls inside a filler line: its rest must not come back as a line of its own.
  std::size_t cut = text.size() - kTailBytes;
  ASSERT_NE(text[cut - 1], '\n');
  auto lines = LogWindow({{"a", path}}, from, to, 64 << 20);
  ASSERT_FALSE(lines.empty());
  for (const auto& line : lines) EXPECT_TRUE(line.starts_with("[a] 2026/12/13 10:00:0")) << line.substr(0, 40);
  EXPECT_EQ(lines.back(), "[a] 2026/12/13 10:00:03 tail");
  EXPECT_NE(lines.front(), "[a] 2026/12/13 10:00:01 head");
}

TEST_F(LogWindowTest, ALineOverOneMebibyteEndsThatFile) {
  std::string path = Write("long.log", "2026/12/13 10:00:01 kept\n2026/12/13 10:00:02 " + std::string(kMaxLineBytes, 'y') +
                                           "\n2026/12/13 10:00:03 never\n");
  EXPECT_EQ(LogWindow({{"a", path}}, from, to, 40960), (std::vector<std::string>{"[a] 2026/12/13 10:00:01 kept"}));
}

TEST_F(LogWindowTest, TwoLargeLogsCostAtMostTheirTails) {
  std::string line = "2026/12/13 10:05:00 " + std::string(100, 'z') + "\n";
  std::string text;
  text.reserve(10 << 20);
  while (text.size() < (10u << 20)) text += line;
  std::string a = Write("a.log", text);
  std::string noline = Write("noline.log", std::string(10 << 20, 'q'));
  // The processor time is the cost; the wall time also holds the machine's other work.
  const std::int64_t read_before = BytesRead();
  std::vector<std::string> lines;
  const auto start = std::chrono::steady_clock::now();
  const auto cpu = base::CpuTimeOf([&] { lines = LogWindow({{"a", a}, {"b", noline}}, from, to, 40960); });
  const auto wall = std::chrono::steady_clock::now() - start;
  const std::int64_t read = BytesRead() - read_before;
  std::printf("LogWindow over two 10 MiB logs: %lld ms of processor time, %lld ms in all, %lld bytes read\n",
              static_cast<long long>(cpu / 1ms), static_cast<long long>(wall / 1ms), static_cast<long long>(read));
  EXPECT_LT(cpu, 200ms);
  ASSERT_GE(read_before, 0);
  // Both tails, and the few hundred bytes of the second look at /proc/self/io.
  EXPECT_LE(read, 2 * static_cast<std::int64_t>(kTailBytes) + 4096);
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.front().starts_with("\u2026 "));
  for (std::size_t i = 1; i < lines.size(); ++i) EXPECT_TRUE(lines[i].starts_with("[a] ")) << i;
  std::size_t total = 0;
  for (const auto& l : lines) total += l.size() + 1;
  EXPECT_LE(total, 40960u);
}

}  // namespace
}  // namespace trelm::report
