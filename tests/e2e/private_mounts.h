// A mount namespace of a test's own in which some system folders ("/Library",
// "/usr/local/bin") are fresh, empty tmpfs folders: real folders the product writes with its
// real paths, private to the test and gone with it. The test's body runs on a thread that
// entered the namespace, so every process it starts (and every thread it makes) is inside.
// A thread can also enter the mount namespace of a process that made such folders its own.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/process.h"

namespace trelm::e2e {

inline void InPrivateMounts(const std::vector<std::string>& folders, const std::function<void()>& body) {
  std::thread([&] {
    // A thread's own file-system attributes come first: a mount namespace cannot be shared
    // by threads that share them.
    if (::unshare(CLONE_FS | CLONE_NEWNS) != 0) {
      ADD_FAILURE() << "unshare: " << std::strerror(errno);
      return;
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      ADD_FAILURE() << "make mounts private: " << std::strerror(errno);
      return;
    }
    for (const auto& folder : folders) {
      std::error_code ec;
      std::filesystem::create_directories(folder, ec);
      if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, "mode=0755") != 0) {
        ADD_FAILURE() << "mount tmpfs on " << folder << ": " << std::strerror(errno);
        return;
      }
    }
    body();
  }).join();
}

// Runs `body` on a thread that entered the mount namespace of process `pid` (a test's PID
// namespace's init, whose folders were made private with its own mounts), so that the
// product's code in this process writes the very paths the processes inside read.
inline void InMountsOf(pid_t pid, const std::function<void()>& body) {
  std::thread([&] {
    if (::unshare(CLONE_FS) != 0) {
      ADD_FAILURE() << "unshare: " << std::strerror(errno);
      return;
    }
    const std::string path = "/proc/" + std::to_string(pid) + "/ns/mnt";
    const int ns = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0) {
      ADD_FAILURE() << "open " << path << ": " << std::strerror(errno);
      return;
    }
    const int entered = ::setns(ns, CLONE_NEWNS);
    const int entry_errno = errno;
    ::close(ns);
    if (entered != 0) {
      ADD_FAILURE() << "setns " << path << ": " << std::strerror(entry_errno);
      return;
    }
    body();
  }).join();
}

// Runs a program to its end within `limit`; stdout and stderr captured apart.
inline base::ProcessResult RunProgram(base::ProcessSpec spec, std::chrono::seconds limit = std::chrono::seconds(30)) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), limit);
  auto ran = base::RunProcess(ctx, std::move(spec));
  cancel();
  if (!ran) {
    ADD_FAILURE() << "run " << ran.error().message();
    return {};
  }
  return *ran;
}

// The same program as the unprivileged user `nobody`.
inline base::ProcessResult RunAsNobody(std::vector<std::string> argv, std::vector<std::string> env_add = {}) {
  base::ProcessSpec spec{.path = "runuser", .args = {"-u", "nobody", "--"}};
  spec.args.insert(spec.args.end(), argv.begin(), argv.end());
  spec.env_add = std::move(env_add);
  return RunProgram(std::move(spec));
}

}  // namespace trelm::e2e
