// The person logged in at a test's Mac: a local user added to the account files of a private
// mount namespace, with a home of their own under "/Users", and named by the stand-in's stat
// as the owner of "/dev/console" when the namespace's stand-in state is private too.
#pragma once

#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/dir.h"
#include "base/file.h"

namespace trelm::e2e {

inline constexpr uid_t kConsoleUID = 1501;
inline constexpr char kConsoleName[] = "trelm-console";
inline const std::string kConsoleHome = std::string("/Users/") + kConsoleName;

// On the thread of a private mount namespace (see private_mounts.h): the machine's account
// files with the console user added, bound over the originals there only, and the user's
// home made. The copies are kept in `accounts`.
inline void AddTheConsoleUser(const base::TempDir& accounts) {
  const std::string id = std::to_string(kConsoleUID);
  const std::vector<std::pair<std::string, std::string>> files = {
      {"/etc/passwd", std::string(kConsoleName) + ":x:" + id + ":" + id + "::" + kConsoleHome + ":/bin/sh\n"},
      {"/etc/group", std::string(kConsoleName) + ":x:" + id + ":\n"},
      {"/etc/shadow", std::string(kConsoleName) + ":*:19000:0:99999:7:::\n"},
  };
  for (const auto& [path, line] : files) {
    const std::string copy = accounts.Join(std::filesystem::path(path).filename().string());
    ASSERT_TRUE(base::WriteFileAtomic(copy, base::ReadFile(path).value_or("") + line, {.mode = 0644}));
    ASSERT_EQ(::mount(copy.c_str(), path.c_str(), nullptr, MS_BIND, nullptr), 0) << path;
  }
  std::filesystem::create_directories(kConsoleHome);
  ASSERT_EQ(::chown(kConsoleHome.c_str(), kConsoleUID, kConsoleUID), 0);
}

// The stand-in's stat answers with the console user from then on (its state folder,
// "/var/run/macos-standin" unless the environment names another, must be the namespace's own).
inline void LogInAtTheConsole(const std::string& standin_state = "/var/run/macos-standin") {
  ASSERT_TRUE(base::MkdirAll(standin_state, 0755));
  ASSERT_TRUE(base::WriteFileAtomic(standin_state + "/console-user", std::to_string(kConsoleUID) + "\n", {.mode = 0644}));
}

}  // namespace trelm::e2e
