// The units the systemctl stand-in in tools/linux-standin runs for a test's server host, and
// their clean-up once the test ends.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "base/file.h"
#include "base/strings.h"

namespace trelm::e2e {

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
      for (const auto& pid : base::Split(base::ReadFile((unit.path() / "cgroup.procs").string()).value_or(""), "\n")) {
        if (!pid.empty()) ::kill(std::stoi(std::string(pid)), SIGKILL);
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
    const auto pid = base::ReadFile(entry.path().string());
    if (pid && !base::TrimSpace(*pid).empty()) ::kill(-std::stoi(std::string(base::TrimSpace(*pid))), SIGKILL);
  }
  RemoveStandinUnitGroups(state);
}

}  // namespace trelm::e2e
