#include "supervisor/run/watchdog.h"

#include <dirent.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "base/log.h"
#include "supervisor/run/crash.h"

namespace trelm::supervisor::detail {
namespace {

constexpr std::size_t kDumpLimit = 1 << 20;

std::string readSmallFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string trimmedLine(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace

std::string threadDump(std::size_t limit) {
  std::string dump = "the watchdog thread:\n" + currentStack() + "\n";
  if (DIR* tasks = ::opendir("/proc/self/task")) {
    while (const dirent* entry = ::readdir(tasks)) {
      if (entry->d_name[0] == '.') continue;
      const std::string task = std::string("/proc/self/task/") + entry->d_name;
      dump += "thread " + std::string(entry->d_name) + " (" +
              trimmedLine(readSmallFile(task + "/comm")) + ") waiting in " +
              trimmedLine(readSmallFile(task + "/wchan")) + "\n";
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
  base::Log("⚠ shutdown timed out after {}: cleanup is stuck, forcing an exit. thread dump:\n{}",
            budget, threadDump(kDumpLimit));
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
