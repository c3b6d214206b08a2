#include "supervisor/run/watchdog.h"

#include <dirent.h>

#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "base/crash_text.h"
#include "base/file.h"
#include "base/log.h"
#include "base/strings.h"
#include "tunnel/forced_end.h"

namespace trelm::supervisor::detail {
namespace {

constexpr std::size_t kDumpLimit = 1 << 20;
constexpr auto kDumpWriteLimit = std::chrono::seconds(2);

// A /proc file of a few lines at most; empty when it cannot be read.
std::string readSmallFile(const std::string& path) {
  auto text = base::ReadFileLimited(path, kDumpLimit);
  return text ? std::move(*text) : std::string();
}

}  // namespace

std::string threadDump(std::size_t limit) {
  std::string dump = "the watchdog thread:\n" + base::CurrentStack() + "\n";
  if (DIR* tasks = ::opendir("/proc/self/task")) {
    while (const dirent* entry = ::readdir(tasks)) {
      if (entry->d_name[0] == '.') continue;
      const std::string task = std::string("/proc/self/task/") + entry->d_name;
      dump += "thread " + std::string(entry->d_name) + " (" +
              std::string(base::TrimSpace(readSmallFile(task + "/comm"))) + ") waiting in " +
              std::string(base::TrimSpace(readSmallFile(task + "/wchan"))) + "\n";
      const std::string kernel_stack = readSmallFile(task + "/stack");
      if (!kernel_stack.empty()) dump += kernel_stack;
      if (dump.size() >= limit) break;
    }
    ::closedir(tasks);
  }
  if (dump.size() > limit) dump.resize(limit);
  return dump;
}

void dumpAndExit(base::Duration budget) {
  // First, before anything that can stall: the proxy cores and their files would outlive the
  // exit, the cores still serving their loopback inbounds.
  tunnel::EndAllNow();
  // The log may be what is stuck (a full output pipe, a paused terminal): its line gets a
  // moment on a thread of its own, and the exit does not wait for it any longer.
  auto written = std::make_shared<std::promise<void>>();
  const std::future<void> done = written->get_future();
  std::thread([written, budget, dump = threadDump(kDumpLimit)] {
    base::Log("⚠ shutdown timed out after {}: cleanup is stuck, forcing an exit. thread dump:\n{}",
              budget, dump);
    written->set_value();
  }).detach();
  done.wait_for(kDumpWriteLimit);
  std::_Exit(1);
}

void armExitWatchdog(base::Duration budget) {
  // Detached on purpose: the watchdog outlives everything else and is never waited for.
  std::thread([budget] {
    std::this_thread::sleep_for(budget);
    dumpAndExit(budget);
  }).detach();
}

}  // namespace trelm::supervisor::detail
