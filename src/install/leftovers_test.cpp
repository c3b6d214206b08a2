/*
 * Fills a temporary folder with entries that each differ from a removable leftover in one respect,
 * sweeps once, and checks what went and what stayed. A second test pins the name pattern the sweep
 * relies on.
 */
#include "install/leftovers.h"

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/dir.h"
#include "base/file.h"

namespace trelm::install {
namespace {

namespace fs = std::filesystem;

// The ID of a process that has ended.
pid_t EndedProcess() {
  const pid_t child = ::fork();
  // _exit ends the child without running the test program's exit handlers or flushing its copied
  // buffers.
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  // The wait above has reaped the child; as a zombie it would still answer signal 0 and count as
  // running.
  return child;
}

TEST(LeftoversTest, OnlyRootsEntriesOfEndedRunsGo) {
  // The sweep takes only root's entries, and the chown below needs root too.
  if (::geteuid() != 0) GTEST_SKIP() << "owners need root";
  base::TempDir dir;
  const std::string prefix = ".trelm-update-app-";
  const std::string dead = std::to_string(EndedProcess());
  const auto at = [&](const std::string& name) { return dir.Join(name); };
  ASSERT_TRUE(base::MkdirAll(at(prefix + dead + "-abc123/Trelm.app/Contents"), 0700));
  ASSERT_TRUE(base::WriteFileAtomic(at(prefix + dead + "-abc123/Trelm.app/Contents/Info.plist"), "x", {.mode = 0644}));
  ASSERT_TRUE(base::WriteFileAtomic(at(prefix + dead + "-file.tmp"), "x", {.mode = 0600}));
  ASSERT_TRUE(base::MkdirAll(at(prefix + "1-live"), 0700));  // init runs
  ASSERT_TRUE(base::MkdirAll(at(prefix + std::to_string(::getpid()) + "-mine"), 0700));
  ASSERT_TRUE(base::MkdirAll(at(prefix + dead + "-users"), 0700));
  // The maker has ended here, so the owner alone must save this entry.
  ASSERT_EQ(::chown(at(prefix + dead + "-users").c_str(), 65534, 65534), 0);
  ASSERT_TRUE(base::MkdirAll(at("target/kept"), 0755));
  fs::create_directory_symlink(at("target"), at(prefix + dead + "-link"));
  // There is no dash after the prefix, so no process ID can be read.
  ASSERT_TRUE(base::MkdirAll(at(prefix + "nopid"), 0700));
  // The maker has ended, but the prefix is not the one swept.
  ASSERT_TRUE(base::MkdirAll(at(".trelm-other-" + dead + "-x"), 0700));

  // The bundle folder, the file and the link make three; what lies inside the bundle is not
  // counted separately.
  EXPECT_EQ(SweepLeftovers(dir.path(), prefix), 3);
  EXPECT_FALSE(fs::exists(at(prefix + dead + "-abc123"))) << "an ended run's bundle goes, whole";
  EXPECT_FALSE(fs::exists(at(prefix + dead + "-file.tmp")));
  // The link's own status is asked for, since fs::exists would follow it to the target.
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(at(prefix + dead + "-link")))) << "a link goes itself";
  EXPECT_TRUE(fs::exists(at("target/kept"))) << "never what it points to";
  for (const std::string& kept : {prefix + "1-live", prefix + std::to_string(::getpid()) + "-mine", prefix + dead + "-users",
                                 prefix + "nopid", ".trelm-other-" + dead + "-x"}) {
    EXPECT_TRUE(fs::exists(at(kept))) << kept;
  }
}

TEST(LeftoversTest, ThePatternNamesThisProcess) {
  EXPECT_EQ(LeftoverPattern("/var/lib/trelm", ".trelm-update-app-"),
            "/var/lib/trelm/.trelm-update-app-" + std::to_string(::getpid()) + "-XXXXXX");
}

}  // namespace
}  // namespace trelm::install
