// What the update's checks cost on inputs of the largest sizes they accept: a bundle is
// fingerprinted streaming, in constant memory, and a package is read once.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/dir.h"
#include "base/file.h"
#include "guardian/update/fingerprint.h"
#include "guardian/update/package_reader.h"

namespace trelm::guardian {
namespace {

// A field of /proc/self/<file> in its own units (kB for the memory figures, bytes for I/O).
long long ProcField(const std::string& file, const std::string& field) {
  std::ifstream in("/proc/self/" + file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field + ":")) return std::stoll(line.substr(field.size() + 1));
  }
  ADD_FAILURE() << field << " missing from /proc/self/" << file;
  return 0;
}

TEST(UpdateCostTest, FingerprintOfALargeBundleStreamsInConstantMemory) {
  base::TempDir dir;
  const std::string top = dir.Join("Trelm.app");
  constexpr int kFolders = 50;
  constexpr int kFilesPerFolder = 100;
  const std::string content(100 * 1024 * 1024 / (kFolders * kFilesPerFolder), 'b');
  for (int f = 0; f < kFolders; ++f) {
    const std::string folder = top + "/Contents/Resources/f" + std::to_string(f);
    ASSERT_TRUE(base::MkdirAll(folder, 0755));
    for (int i = 0; i < kFilesPerFolder; ++i) {
      ASSERT_TRUE(base::WriteFileAtomic(folder + "/" + std::to_string(i), content,
                                        {.mode = 0644, .sync_file = false, .sync_dir = false}));
    }
  }
  // A first small walk brings the walk's own code and buffers in; then the peak resident size
  // is reset to the current one, so the peak measures what the large walk adds.
  ASSERT_TRUE(base::WriteFileAtomic(dir.Join("small"), content));
  ASSERT_TRUE(fingerprintArtifact(dir.Join("small")));
  ASSERT_TRUE(fingerprintArtifact(top + "/Contents/Resources/f0"));
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  const long long before_kb = ProcField("status", "VmRSS");
  const auto start = std::chrono::steady_clock::now();
  auto fingerprint = fingerprintArtifact(top);
  const auto took = std::chrono::steady_clock::now() - start;
  const long long peak_kb = ProcField("status", "VmHWM");
  ASSERT_TRUE(fingerprint) << fingerprint.error().message();
  std::printf("fingerprint of 100 MiB in %d files: %lld ms, resident growth %lld KiB\n", kFolders * kFilesPerFolder,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
              peak_kb - before_kb);
  EXPECT_LT(peak_kb - before_kb, 2048);
}

TEST(UpdateCostTest, LargestPackageIsReadOnce) {
  base::TempDir dir;
  const Paths paths{.Staging = dir.Join("staging")};
  ASSERT_TRUE(base::MkdirAll(paths.Staging + "/tx", 0700));
  ASSERT_EQ(::chmod(paths.Staging.c_str(), 0700), 0);
  const std::string path = paths.Staging + "/tx/trelm.tar.gz";
  std::string digest;
  {
    const std::string bytes(maxUpdatePackageBytes, 'p');
    digest = base::Sha256Hex(bytes);
    ASSERT_TRUE(base::WriteFileAtomic(path, bytes, {.mode = 0600, .sync_file = false, .sync_dir = false}));
  }
  const long long read_before = ProcField("io", "rchar");
  const auto start = std::chrono::steady_clock::now();
  auto package = readVerifiedUpdatePackage({.TransactionID = "tx", .AssetSHA256 = digest, .PackagePath = path}, paths);
  const auto took = std::chrono::steady_clock::now() - start;
  const long long read = ProcField("io", "rchar") - read_before;
  ASSERT_TRUE(package) << package.error().message();
  std::printf("package of 128 MiB checked in %lld ms, %lld bytes read\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()), read);
  EXPECT_GE(read, static_cast<long long>(maxUpdatePackageBytes));
  EXPECT_LT(read, static_cast<long long>(maxUpdatePackageBytes) + 1024 * 1024);
}

}  // namespace
}  // namespace trelm::guardian
