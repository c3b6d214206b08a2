// The official MCP SDK that the end-to-end driver (tests/e2e/mcp/drive.mjs) runs on, installed
// from its lockfile into the build folder once per lockfile. ctest runs each test in a process
// of its own, several at once: the first to take the folder's lock installs, the others wait
// and find the stamp.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "base/file.h"
#include "base/process.h"
#include "private_mounts.h"
#include "trelm_test_paths.h"

namespace trelm::e2e {

inline const std::string kMcpSources = std::string(TRELM_SOURCE_DIR) + "/tests/e2e/mcp";
inline const std::string kMcpSDKDir = std::string(TRELM_BUILD_DIR) + "/tests/e2e/mcp-sdk";
inline const std::string kMcpDriver = kMcpSDKDir + "/drive.mjs";
inline const std::string kMcpToolsGolden = std::string(TRELM_SOURCE_DIR) + "/src/mcp/testdata/tools.json";

// Empty once the SDK and the driver are in place; what went wrong otherwise.
inline std::string InstallMcpSDK() {
  std::filesystem::create_directories(kMcpSDKDir);
  const int lock_fd = ::open((kMcpSDKDir + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_fd < 0 || ::flock(lock_fd, LOCK_EX) != 0) {
    if (lock_fd >= 0) ::close(lock_fd);
    return "cannot lock " + kMcpSDKDir + ".lock";
  }
  // Replaced whole (a test beside this one may be starting node on drive.mjs).
  for (const char* file : {"package.json", "package-lock.json", "drive.mjs"}) {
    const auto source = base::ReadFile(kMcpSources + "/" + file);
    if (source && base::ReadFile(kMcpSDKDir + "/" + file).value_or("") != *source) {
      (void)base::WriteFileAtomic(kMcpSDKDir + "/" + file, *source, {.mode = 0644});
    }
  }
  std::string failure;
  const std::string stamp = kMcpSDKDir + "/node_modules/.installed-lock";
  const auto lock = base::ReadFile(kMcpSDKDir + "/package-lock.json");
  if (!lock || base::ReadFile(stamp).value_or("") != *lock) {
    base::ProcessSpec spec{.path = "npm", .args = {"ci", "--no-audit", "--no-fund", "--ignore-scripts"},
                           .dir = kMcpSDKDir};
    spec.Combined();
    const auto ran = e2e::RunProgram(std::move(spec), std::chrono::seconds(300));
    if (ran.Success() && lock) (void)base::WriteFileAtomic(stamp, *lock);
    if (!ran.Success()) failure = "npm ci failed:\n" + ran.output;
  }
  ::close(lock_fd);
  return failure;
}

}  // namespace trelm::e2e
