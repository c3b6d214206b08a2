/*
 * Forces the exit in the child process that EXPECT_EXIT starts, then checks from the parent what
 * is left. Parent and child share a temporary directory: the shell standing in for the proxy core
 * leaves its pid there, and the parent uses it to look the process up in /proc.
 */
#include "supervisor/run/watchdog.h"

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/file.h"
#include "tunnel/tunnel.h"

namespace trelm::supervisor::detail {
namespace {

using namespace std::chrono_literals;

bool GoneWithin10s(int pid) {
  for (int i = 0; i < 1000; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!stat || !std::getline(stat, text)) return true;
    // The command name in stat sits in parentheses and may itself hold ')', so the state letter is
    // taken two characters after the last one. Z is a process that has ended but is not yet
    // reaped, which counts as gone.
    const auto paren = text.rfind(')');
    if (paren != std::string::npos && text.size() > paren + 2 && text[paren + 2] == 'Z') return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// A forced exit with a proxy core running and its configuration file on disk leaves neither.
TEST(ExitWatchdog, TheForcedExitLeavesNoProxyCoreAndNoConfigurationFile) {
  base::TempDir dir;
  // The shell writes its pid under another name and renames it, so the wait never finds a
  // half-written file; exec then keeps that pid for the sleep.
  const std::string pid_file = dir.Join("core.pid");
  const std::string config = dir.Join("core.json");
  EXPECT_EXIT(
      {
        (void)base::WriteFileAtomic(config, "{}");
        auto core = tunnel::New(tunnel::TunnelOptions{
            .socks_addr = "127.0.0.1:1",
            .child = {.executable = "/bin/sh",
                      .args = {"-c", "echo $$ > " + pid_file + ".new; mv " + pid_file +
                                         ".new " + pid_file + "; exec sleep 1000"}},
            .health = [](const std::string&) -> base::Result<std::int64_t> { return 1; }});
        core->CleanupFileOnStop(config);
        core->Start();
        while (::access(pid_file.c_str(), F_OK) != 0) std::this_thread::sleep_for(10ms);
        dumpAndExit(15s);
      },
      testing::ExitedWithCode(1), "shutdown timed out after 15s: cleanup is stuck");
  std::ifstream in(pid_file);
  int pid = 0;
  ASSERT_TRUE(in >> pid) << "the core never started";
  EXPECT_TRUE(GoneWithin10s(pid)) << "the proxy core outlived the exit";
  EXPECT_NE(::access(config.c_str(), F_OK), 0) << "its configuration file is left behind";
}

}  // namespace
}  // namespace trelm::supervisor::detail
