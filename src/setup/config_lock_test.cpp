#include "setup/config_lock.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "base/file.h"
#include "config/config.h"
#include "setup/first_config.h"
#include "setup/servers.h"
#include "trelmlink/code.h"

namespace trelm::setup {
namespace {

// Editors in several processes at once, as `trelm setup`, the Guardian's handlers and the
// fleet member are: without the lock two of them read the same old file (or write the same
// side file) and one edit is lost.
TEST(ConfigLock, EditsFromSeveralProcessesAreNeverLost) {
  base::TempDir dir;
  const std::string path = dir.Join("config.yaml");
  ASSERT_TRUE(base::WriteFileAtomic(path, "# mine\nserver: trojan://pw@main.example:443\nglobal: true\n"));
  constexpr int kWriters = 4;
  constexpr int kEach = 10;
  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      bool ok = true;
      for (int i = 0; i < kEach; ++i) {
        const std::string name = "w" + std::to_string(w) + "-" + std::to_string(i);
        auto added = AddServer(path, name, "trojan://pw@" + name + ".example:443", "");
        if (!added) {
          std::fprintf(stderr, "%s\n", added.error().message().c_str());
          ok = false;
        }
      }
      ::_exit(ok ? 0 : 1);
    }
    children.push_back(pid);
  }
  // Meanwhile the transports are replaced again and again, and the file parses after each.
  for (int i = 0; i < 20; ++i) {
    const std::string link = trelmlink::Encode("trojan://pw@main" + std::to_string(i) + ".example:443");
    auto replaced = UpdateTransports(path, {link}, "");
    EXPECT_TRUE(replaced) << replaced.error().message();
    auto parsed = config::Parse(base::ReadFile(path).value_or(""), path);
    EXPECT_TRUE(parsed) << parsed.error().message();
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto list = ListServers(path);
  ASSERT_TRUE(list) << list.error().message();
  std::set<std::string> names;
  for (const config::Server& server : list->servers) names.insert(server.name);
  for (int w = 0; w < kWriters; ++w) {
    for (int i = 0; i < kEach; ++i) EXPECT_TRUE(names.contains("w" + std::to_string(w) + "-" + std::to_string(i)));
  }
  EXPECT_EQ(base::ReadFile(path).value().substr(0, 7), "# mine\n");
}

TEST(ConfigLock, ALinkInPlaceOfTheLockFileIsRefused) {
  base::TempDir dir;
  const std::string path = dir.Join("config.yaml");
  ASSERT_EQ(::symlink(dir.Join("elsewhere").c_str(), (path + ".lock").c_str()), 0);
  EXPECT_FALSE(ConfigLock::Acquire(path));
  EXPECT_FALSE(base::ReadFile(dir.Join("elsewhere")));
}

}  // namespace
}  // namespace trelm::setup
