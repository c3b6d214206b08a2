// What a tail costs on a large log: the client's tail reads its 1 MiB window and no more, and
// answers quickly (its processor time); the Guardian's error-log tail reads its 64 KiB window. The bytes read are
// the process's own count of read bytes ("rchar" of /proc/self/io), taken around one call.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "base/cpu_time.h"
#include "base/file.h"
#include "install/log_sources.h"
#include "install/service_logs.h"

namespace trelm::install {
namespace {

using namespace std::chrono_literals;

// Reading /proc/self/io itself counts a little: far below any window.
constexpr std::uint64_t kSlack = 4 << 10;

std::uint64_t BytesReadSoFar() {
  const std::string io = base::ReadFile("/proc/self/io").value_or("");
  const auto at = io.find("rchar: ");
  return at == std::string::npos ? 0 : std::strtoull(io.c_str() + at + 7, nullptr, 10);
}

class LogTailCostTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string text;
    text.reserve(10 << 20);
    for (int i = 0; text.size() < (10u << 20); ++i) text += "line " + std::to_string(i) + " of a busy Guardian log\n";
    ASSERT_TRUE(base::WriteFileAtomic(path_, text));
    ASSERT_GT(BytesReadSoFar(), 0u) << "/proc/self/io has no rchar";
  }
  base::TempDir dir_;
  std::string path_ = dir_.Join("trelm-guard.err.log");
};

TEST_F(LogTailCostTest, ATenMiBLogIsTailedFromItsLastMiBWithinFiftyMilliseconds) {
  const std::uint64_t before = BytesReadSoFar();
  // The tail's own processor time: a wall clock would also count the waits for a CPU that the
  // rest of a parallel suite keeps busy.
  base::Result<std::string> tail = base::Fail(base::Error("not run"));
  const auto took = base::CpuTimeOf([&] { tail = tailFileLines(path_, 100); });
  const std::uint64_t read = BytesReadSoFar() - before;
  ASSERT_TRUE(tail) << tail.error().message();
  std::printf("tail of a 10 MiB log: %.2f ms of CPU, %llu bytes read\n",
              std::chrono::duration<double, std::milli>(took).count(), static_cast<unsigned long long>(read));
  EXPECT_LE(read, kClientTailWindow + kSlack);
  EXPECT_LT(took, 50ms);
  EXPECT_TRUE(tail->ends_with(" of a busy Guardian log\n"));
}

TEST_F(LogTailCostTest, TheGuardianTailReadsAtMostItsWindow) {
  const std::uint64_t before = BytesReadSoFar();
  const std::string tail = guardianLogTailAt(path_, 20);
  const std::uint64_t read = BytesReadSoFar() - before;
  EXPECT_LE(read, kGuardianTailWindow + kSlack);
  EXPECT_TRUE(tail.ends_with(" of a busy Guardian log")) << tail.substr(0, 80);
}

}  // namespace
}  // namespace trelm::install
