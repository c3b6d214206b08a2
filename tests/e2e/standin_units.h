// The units the systemctl stand-in in tools/linux-standin runs for a test's server host, and
// their clean-up once the test ends.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

#include "base/file.h"
#include "base/strings.h"

namespace trelm::e2e {

// A process ID read from a file the units write; 0 for anything that is not one.
inline pid_t StandinPID(std::string_view text) {
  text = base::TrimSpace(text);
  pid_t pid = 0;
  const auto [end, failed] = std::from_chars(text.data(), text.data() + text.size(), pid);
  return failed == std::errc() && end == text.data() + text.size() && pid > 0 ? pid : 0;
}

// Where the systemctl stand-in whose state folder is `state` makes its units' cgroups.
inline std::filesystem::path StandinUnitGroups(const std::string& state) {
  return "/sys/fs/cgroup/unified/trelm-standin/" + std::filesystem::path(state).filename().string() + "/system.slice";
}

// The units' cgroups emptied (what is left in them killed) and removed. This alone is what a
// host in a PID namespace of its own needs once that namespace has ended: its units' process
// files name PIDs of that namespace, which mean other processes here.
inline void RemoveStandinUnitGroups(const std::string& state) {
  std::error_code ec;
  const std::filesystem::path groups = StandinUnitGroups(state);
  for (const auto& unit : std::filesystem::directory_iterator(groups, ec)) {
    // The units' cgroups are the folders among the slice's control files.
    if (!unit.is_directory()) continue;
    for (int tries = 0; tries < 100 && ::rmdir(unit.path().c_str()) != 0; ++tries) {
      // Held by name: the lines are views into it.
      const std::string procs = base::ReadFile((unit.path() / "cgroup.procs").string()).value_or("");
      for (const auto& line : base::Split(procs, "\n")) {
        if (const pid_t pid = StandinPID(line); pid > 0) ::kill(pid, SIGKILL);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ::rmdir(groups.c_str());
  ::rmdir(groups.parent_path().c_str());
}

// Whatever the stand-in's units still run, stopped by its process group, and the units'
// cgroups emptied and removed.
inline void KillStandinUnits(const std::string& state) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(state, ec)) {
    if (entry.path().extension() != ".pid") continue;
    if (const pid_t group = StandinPID(base::ReadFile(entry.path().string()).value_or("")); group > 0) {
      ::kill(-group, SIGKILL);
    }
  }
  RemoveStandinUnitGroups(state);
}

}  // namespace trelm::e2e
