// A writer of the configuration killed at any moment: the file is replaced by a rename of a
// flushed side file, so what is left is always a whole configuration, the old one or the
// new one, and the next editor takes the lock and the side file over without a hitch.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/file.h"
#include "config/config.h"
#include "setup/first_config.h"
#include "trelmlink/code.h"

namespace trelm::setup {
namespace {

const std::string kLinkA = trelmlink::Encode("trojan://pw@a.example:443");
const std::string kLinkB = trelmlink::Encode("trojan://pw@b.example:443");
constexpr char kStart[] =
    "# my machine\nserver: trojan://pw@old.example:443  # main\nglobal: true\nrules:\n  - direct: [a.example]\n";

std::string WithServer(const std::string& link) {
  return "# my machine\nserver: " + link + "  # main\nglobal: true\nrules:\n  - direct: [a.example]\n";
}

// Replaces the transports back and forth until killed; one byte on ready after its first write.
[[noreturn]] void ReplaceForever(const std::string& path, int ready) {
  for (int i = 0;; ++i) {
    if (!UpdateTransports(path, {i % 2 == 0 ? kLinkA : kLinkB}, "")) ::_exit(2);
    if (i == 0 && ::write(ready, "x", 1) != 1) ::_exit(3);
  }
}

TEST(KilledWriter, LeavesTheOldOrTheNewConfigurationNeverATornOne) {
  base::TempDir dir;
  const std::string path = dir.Join("config.yaml");
  ASSERT_TRUE(base::WriteFileAtomic(path, kStart, {.mode = 0600}));
  const std::set<std::string> whole = {WithServer(kLinkA), WithServer(kLinkB)};
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> delay_us(0, 20000);
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(pipe_fds[0]);
      ReplaceForever(path, pipe_fds[1]);
    }
    ::close(pipe_fds[1]);
    char byte = 0;
    const bool wrote = ::read(pipe_fds[0], &byte, 1) == 1;
    ::close(pipe_fds[0]);
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(wrote) << "the writer failed before its first write, status " << status;
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped on its own, status " << status;

    const std::string left = base::ReadFile(path).value_or("<unreadable>");
    EXPECT_TRUE(whole.contains(left)) << left;
    auto parsed = config::Parse(left, path);
    EXPECT_TRUE(parsed) << parsed.error().message();
  }
  // The editor after the last kill finds the lock free and the side file no obstacle.
  ASSERT_TRUE(UpdateTransports(path, {kLinkA}, ""));
  EXPECT_EQ(base::ReadFile(path).value(), WithServer(kLinkA));
}

}  // namespace
}  // namespace trelm::setup
