// The install transaction's tests on the real system paths: each body runs in a mount
// namespace of its own where "/usr/local/bin", "/Applications", "/var/lib/trelm" and "/Users"
// are fresh tmpfs folders, with an old launcher and bundle to replace when a case wants them
// and a new launcher and bundle as the payload.
#pragma once

#include <unistd.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "base/dir.h"
#include "base/file.h"
#include "e2e/private_mounts.h"
#include "install/install_transaction.h"
#include "install/install_tree_test.h"

namespace trelm::install {

inline const std::string kTxID = "20261217T090000-1.2.4";
inline const std::string kCLI = "/usr/local/bin/trelm";
inline const std::string kSystemApp = "/Applications/Trelm.app";
inline const std::string kUserApp = "/Users/alice/Applications/Trelm.app";
// "nobody", an account every machine has, so a test can act as the console user with runuser.
inline constexpr uid_t kAliceUID = 65534;
inline constexpr gid_t kAliceGID = 65534;

inline std::string sideName(std::string_view prefix) { return std::string(prefix) + kTxID; }

struct installScene {
  std::string app = kSystemApp;
  uid_t uid = 0;
  gid_t gid = 0;

  InstallOptions Options() const {
    return InstallOptions{
        .CLIDestination = kCLI,
        .AppDestination = app,
        .AppUID = uid,
        .AppGID = gid,
        .SnapshotDir = "/var/lib/trelm/update/snapshots/" + kTxID,
        .StagingDir = "/var/lib/trelm/update/staging/" + kTxID,
        .fileOps = nullptr,
        .consoleUser = [] {
          return base::Result<macOSConsoleUser>(macOSConsoleUser{.uid = kAliceUID, .gid = kAliceGID, .home = "/Users/alice"});
        }};
  }
  std::string AppDir() const { return app.substr(0, app.rfind('/')); }
  std::array<std::string, 8> SidePaths() const { return installTransactionPaths(Options()); }

  static MacOSPayload Payload() {
    return MacOSPayload{.CLI = "new launcher",
                        .Menu = {{"Contents/Info.plist", "new plist"},
                                 {"Contents/MacOS/TrelmMenu", "new menu"},
                                 {"Contents/Resources/release.json", "{}"},
                                 {"Contents/Resources/trelm-bridge", "new bridge"},
                                 {"Contents/Resources/trelm-cli", "new cli"}}};
  }

  // The folders the transaction works in, and the console user's home when the bundle is theirs.
  void MakeFolders() const {
    ASSERT_TRUE(base::MkdirAll("/var/lib/trelm/update/snapshots", 0700));
    ASSERT_TRUE(base::MkdirAll("/var/lib/trelm/update/staging", 0700));
    ASSERT_TRUE(base::MkdirAll("/Users/alice/Applications", 0755));
    ASSERT_EQ(::chown("/Users/alice", kAliceUID, kAliceGID), 0);
    ASSERT_EQ(::chown("/Users/alice/Applications", kAliceUID, kAliceGID), 0);
  }
  // An old launcher and an old bundle (owned as the bundle's owner), with a nested folder.
  void WriteOld() const {
    ASSERT_TRUE(base::WriteFileAtomic(kCLI, "old launcher", {.mode = 0755}));
    ASSERT_TRUE(base::MkdirAll(app + "/Contents/Resources/nested", 0755));
    ASSERT_TRUE(base::WriteFileAtomic(app + "/Contents/Info.plist", "old plist", {.mode = 0644}));
    ASSERT_TRUE(base::WriteFileAtomic(app + "/Contents/Resources/nested/data", "old data", {.mode = 0600}));
    ASSERT_EQ(::chmod((app + "/Contents").c_str(), 0750), 0);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(app)) {
      ASSERT_EQ(::lchown(entry.path().c_str(), uid, gid), 0);
    }
    ASSERT_EQ(::lchown(app.c_str(), uid, gid), 0);
  }
};

// `body` inside the private folders, after they are made.
inline void inInstallMounts(const installScene& scene, const std::function<void()>& body) {
  e2e::InPrivateMounts({"/usr/local/bin", "/Applications", "/var/lib/trelm", "/Users"}, [&] {
    scene.MakeFolders();
    if (!::testing::Test::HasFatalFailure()) body();
  });
}

}  // namespace trelm::install
