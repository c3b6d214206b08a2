// macOS update packages for the install's tests, written by python3's tarfile so that the
// reader meets archives of another writer: the helper's Trelm.app under
// "trelm-macos-ARCH/Trelm.app/", with whatever entries a case adds or takes away.
#pragma once

#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/dir.h"
#include "base/file.h"
#include "base/process.h"
#include "install/bundle_fixture_test.h"
#include "trelm_test_paths.h"

namespace trelm::install {

inline const std::vector<std::string> kBundleFiles = {
    "Contents/Info.plist", "Contents/MacOS/TrelmMenu", "Contents/Resources/release.json",
    "Contents/Resources/trelm-bridge", "Contents/Resources/trelm-cli"};

struct packageSpec {
  std::string format = "pax";
  nlohmann::json entries = nlohmann::json::array();

  // The helper's bundle written under `at`, each file an entry under the prefix of `arch`.
  packageSpec& Bundle(const testBundle& bundle, std::string_view arch = "amd64") {
    for (const auto& file : kBundleFiles) {
      entries.push_back({{"name", Prefix(arch) + file}, {"from", bundle.path + "/" + file}});
    }
    return *this;
  }
  packageSpec& Add(nlohmann::json entry) {
    entries.push_back(std::move(entry));
    return *this;
  }
  static std::string Prefix(std::string_view arch = "amd64") {
    return "trelm-macos-" + std::string(arch) + "/Trelm.app/";
  }

  nlohmann::json Json() const { return {{"format", format}, {"entries", entries}}; }
  // This archive's bytes alone.
  std::string Write(const base::TempDir& dir) const;
};

// The archives' bytes in the order of `specs`; the case fails when python3 does.
inline std::vector<std::string> writePackages(const base::TempDir& dir, const std::vector<packageSpec>& specs) {
  const std::string specs_path = dir.Join("specs.json");
  const std::string out = dir.Join("packages");
  nlohmann::json all = nlohmann::json::array();
  for (const auto& spec : specs) all.push_back(spec.Json());
  EXPECT_TRUE(base::MkdirAll(out, 0700));
  EXPECT_TRUE(base::WriteFileAtomic(specs_path, all.dump()));
  base::ProcessSpec run{.path = "python3",
                        .args = {std::string(TRELM_SOURCE_DIR) + "/src/install/testdata/make_package.py", out,
                                 specs_path}};
  auto result = base::RunProcess(base::Context::Background(), run.Combined());
  EXPECT_TRUE(result && result->Success()) << (result ? result->output : result.error().message());
  std::vector<std::string> packages;
  for (std::size_t i = 0; i < specs.size(); ++i) {
    auto bytes = base::ReadFile(out + "/" + std::to_string(i) + ".tar.gz");
    EXPECT_TRUE(bytes) << i;
    packages.push_back(bytes ? *bytes : std::string());
  }
  return packages;
}

inline std::string packageSpec::Write(const base::TempDir& dir) const { return writePackages(dir, {*this})[0]; }

}  // namespace trelm::install
