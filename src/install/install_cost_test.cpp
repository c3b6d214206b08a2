// What reading a large package and preparing a transaction over a large bundle cost: the
// reader's resident memory against the package's size, and the descriptors the preparation
// holds, with the times printed.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>

#include "install/install_transaction_fixture_test.h"
#include "install/macos_package.h"
#include "install/package_fixture_test.h"

namespace trelm::install {
namespace {

constexpr int kFiles = 5000;

// A field of /proc/self/status in kB.
long statusKB(std::string_view field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field)) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

template <typename F>
double secondsOf(F step) {
  const auto start = std::chrono::steady_clock::now();
  step();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(InstallCost, ReadsA120MiBPackageWithinTwiceItsSizeAndABit) {
  base::TempDir dir;
  testBundle bundle;
  bundle.Write(dir.Join("Trelm.app"));
  packageSpec spec;
  spec.Bundle(bundle);
  // 125,829,120 / 5000 rounds down to 25,165 bytes a file, so the contents come to slightly under
  // 120 MiB.
  const std::int64_t per_file = (120ll << 20) / kFiles;
  for (int i = 0; i < kFiles; ++i) {
    spec.Add({{"name", packageSpec::Prefix() + "Contents/Resources/f/" + std::to_string(i)}, {"random", per_file}});
  }
  const std::string path = dir.Join("package.tar.gz");
  ASSERT_TRUE(base::WriteFileAtomic(path, spec.Write(dir)));
  // In a child of its own, so the peak is the reader's alone.
  const pid_t child = ::fork();
  if (child == 0) {
    const long before = statusKB("VmRSS:");
    auto data = base::ReadFile(path);
    // Exit code 2 tells an unreadable package file apart from 1, which stands for a failed
    // extraction, a wrong file count or too much memory.
    if (!data) ::_exit(2);
    base::Result<MacOSPackage> package = base::Fail(base::Error("not run"));
    const double took = secondsOf([&] { package = ExtractMacOSPackage(*data, "amd64"); });
    const long peak = statusKB("VmHWM:");
    // The kernel reports kB, hence the 1024: growth of 245,760 kB over a package of 125,829,120
    // bytes is a ratio of 2.0, within the 2.2 accepted below.
    const double ratio = static_cast<double>(peak - before) * 1024 / static_cast<double>(data->size());
    std::printf("read a %.1f MiB package of %zu files in %.2f s; resident memory grew by %.2f times its size\n",
                static_cast<double>(data->size()) / (1 << 20), package ? package->App.size() : 0, took, ratio);
    // _exit leaves stdio buffers unwritten, so without this flush the line could be lost. _exit is
    // used so that the child runs no destructors or exit handlers for objects copied from the
    // parent.
    std::fflush(stdout);
    ::_exit(package && package->App.size() == kFiles + kBundleFiles.size() && ratio < 2.2 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child killed by a signal has no exit code to look at, so that case is ruled out first.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(InstallCost, PreparesOverA5000FileBundleWithFewDescriptors) {
  const installScene scene;
  inInstallMounts(scene, [&] {
    scene.WriteOld();
    MacOSPayload payload = installScene::Payload();
    for (int i = 0; i < kFiles; ++i) {
      // The files spread over 50 folders of 100 each: file 123 becomes d23/f123. Old and new
      // contents differ for each of them.
      const std::string name = "Contents/Resources/d" + std::to_string(i % 50) + "/f" + std::to_string(i);
      payload.Menu[name] = "file " + std::to_string(i);
      ASSERT_TRUE(base::MkdirAll(scene.app + "/Contents/Resources/d" + std::to_string(i % 50), 0755));
      ASSERT_TRUE(base::WriteFileAtomic(scene.app + "/" + name, "old " + std::to_string(i), {.mode = 0644, .sync_file = false, .sync_dir = false}));
    }
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit lowered = saved;
    // Only the soft limit drops, so the saved one can be put back without privileges. Holding one
    // descriptor per file would run out long before 5000.
    lowered.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    base::Result<PreparedInstall> tx = base::Fail(base::Error("not run"));
    const double prepare = secondsOf([&] { tx = PrepareMacOSInstall(scene.Options(), payload); });
    base::Status activated = base::Ok();
    base::Status restored = base::Ok();
    base::Status committed = base::Ok();
    const double rest = secondsOf([&] {
      // The statuses keep their Ok values when preparing failed; the assertion on tx below is what
      // reports it.
      if (!tx) return;
      activated = tx->Activate();
      restored = tx->Restore();
      committed = tx->Commit();
    });
    ::setrlimit(RLIMIT_NOFILE, &saved);
    // The assertions come after the limit is restored, because a failing ASSERT returns from the
    // lambda at once and would otherwise leave the process at 64 descriptors.
    ASSERT_TRUE(tx) << tx.error().message();
    EXPECT_TRUE(activated && restored && committed);
    std::printf("prepared over %d files in %.2f s; activate, restore and commit in %.2f s, within 64 descriptors\n",
                kFiles, prepare, rest);
  });
}

}  // namespace
}  // namespace trelm::install
