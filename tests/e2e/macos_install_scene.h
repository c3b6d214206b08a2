// The install transaction over this build's own programs: the real trelm-bridge as the new
// launcher and a signed Trelm.app built by the helper as the new bundle, replacing an older
// launcher and an older helper-built bundle. Used inside the private folders of
// `install::inInstallMounts`.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/dir.h"
#include "base/file.h"
#include "install/install_transaction_fixture_test.h"
#include "private_mounts.h"
#include "trelm_app_bundle.h"
#include "trelm_test_paths.h"

namespace trelm::e2e {

inline const std::string kOldLauncher = "#!/bin/sh\necho old launcher\n";

struct realInstall {
  install::installScene scene;
  base::TempDir work;
  std::string old_bundle = work.Join("old/Trelm.app");
  install::MacOSPayload payload;
  // What both bundles carry as their main program.
  std::string cli_program = TRELM_EXE_PATH;

  // Both bundles, the new one signed by the stand-in's codesign as a release is.
  void Build() {
    BuildTrelmApp({.path = old_bundle, .version = "v0.5.20", .menu_starts = work.Join("old-starts"), .cli_program = cli_program});
    const std::string fresh = work.Join("new/Trelm.app");
    BuildTrelmApp({.path = fresh, .version = "v0.5.22", .menu_starts = work.Join("new-starts"), .cli_program = cli_program});
    ASSERT_EQ(RunProgram({.path = TRELM_MACOS_STANDIN_PATH, .args = {"codesign", "--sign", "-", fresh}}).exit_code, 0);
    auto bridge = base::ReadFile(TRELM_BRIDGE_PATH);
    ASSERT_TRUE(bridge);
    payload.CLI = *bridge;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(fresh)) {
      if (!entry.is_regular_file()) continue;
      payload.Menu[std::filesystem::relative(entry.path(), fresh).string()] = *base::ReadFile(entry.path().string());
    }
  }

  // The old launcher and the old bundle in place, the bundle owned by its owner.
  void WriteOld() const {
    ASSERT_TRUE(base::WriteFileAtomic(install::kCLI, kOldLauncher, {.mode = 0755}));
    std::filesystem::copy(old_bundle, scene.app, std::filesystem::copy_options::recursive);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(scene.app)) {
      ASSERT_EQ(::lchown(entry.path().c_str(), scene.uid, scene.gid), 0);
    }
    ASSERT_EQ(::lchown(scene.app.c_str(), scene.uid, scene.gid), 0);
  }
};

}  // namespace trelm::e2e
