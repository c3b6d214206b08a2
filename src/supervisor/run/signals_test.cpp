#include "supervisor/run/signals.h"

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include <gtest/gtest.h>

namespace trelm::supervisor::detail {
namespace {

using namespace std::chrono_literals;

int threadsNamed(const std::string& name) {
  int count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string seen;
    if (std::getline(comm, seen) && seen == name) ++count;
  }
  return count;
}

// While the Core waits, the waiting thread serves the signals: the first ends the context
// with its name, and a later one is absorbed by the watcher thread that is back for the
// restore.
TEST(SignalContext, TheWaitingThreadServesTheSignalsInsteadOfAThreadOfTheirOwn) {
  signalContext signals(base::Context::Background());
  EXPECT_EQ(threadsNamed("signals"), 1);
  auto [waited, stop_waiting] = base::WithCancel(signals.ctx());
  auto waiting = std::async(std::launch::async, [&, waited = waited] {
    signals.waitDone(waited);
  });
  for (int i = 0; i < 1000 && threadsNamed("signals") > 0; ++i) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(threadsNamed("signals"), 0) << "a thread still waits for the signals";
  ASSERT_EQ(::raise(SIGTERM), 0);
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  waiting.get();
  EXPECT_EQ(signals.received(), SIGTERM);
  ASSERT_TRUE(signals.ctx().Cause());
  EXPECT_EQ(signals.ctx().Cause()->message(), "terminated signal received");
  EXPECT_EQ(threadsNamed("signals"), 1) << "the restore has no watcher";
  ASSERT_EQ(::raise(SIGINT), 0);
  signals.release();
  EXPECT_EQ(signals.received(), SIGTERM);
}

// A wait that ends without a signal hands the signals back all the same.
TEST(SignalContext, AWaitThatEndsWithoutASignalHandsTheSignalsBack) {
  signalContext signals(base::Context::Background());
  auto [waited, stop_waiting] = base::WithCancel(signals.ctx());
  stop_waiting();
  signals.waitDone(waited);
  EXPECT_EQ(signals.received(), 0);
  EXPECT_FALSE(signals.ctx().Done());
  EXPECT_EQ(threadsNamed("signals"), 1);
  ASSERT_EQ(::raise(SIGHUP), 0);
  for (int i = 0; i < 1000 && signals.received() == 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(signals.received(), SIGHUP);
  EXPECT_TRUE(signals.ctx().Done());
}

}  // namespace
}  // namespace trelm::supervisor::detail
