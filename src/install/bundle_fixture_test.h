// A Trelm.app tree for the install's tests: the main program and the launcher with their
// digests in "release.json", a menu executable and an "Info.plist" with the menu's identifier.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/dir.h"
#include "base/file.h"
#include "release/release.h"

namespace trelm::install {

inline std::string infoPlistWith(std::string_view identifier) {
  return "<?xml version=\"1.0\"?>\n<plist version=\"1.0\">\n<dict>\n"
         "  <key>CFBundleIdentifier</key>\n  <string>" +
         std::string(identifier) + "</string>\n</dict>\n</plist>\n";
}

struct testBundle {
  std::string path;
  // The programs begin as programs do; the rest tells them apart.
  std::string cli = std::string("\x7f" "ELF main program 1.2.3");
  std::string bridge = std::string("\x7f" "ELF launcher 1.2.3");
  std::string version = "1.2.3";

  void Write(const std::string& at) {
    path = at;
    ASSERT_TRUE(base::MkdirAll(path + "/Contents/Resources", 0755));
    ASSERT_TRUE(base::MkdirAll(path + "/Contents/MacOS", 0755));
    ASSERT_TRUE(base::WriteFileAtomic(path + "/Contents/Resources/trelm-cli", cli, {.mode = 0755}));
    ASSERT_TRUE(base::WriteFileAtomic(path + "/Contents/Resources/trelm-bridge", bridge, {.mode = 0755}));
    ASSERT_TRUE(base::WriteFileAtomic(path + "/Contents/MacOS/TrelmMenu", "menu", {.mode = 0755}));
    ASSERT_TRUE(base::WriteFileAtomic(path + "/Contents/Info.plist", infoPlistWith("com.orvane.trelm.menu"),
                                      {.mode = 0644}));
    WriteRelease();
  }
  void WriteRelease() {
    const release::Info info{.SchemaVersion = release::SchemaVersion,
                             .Version = version,
                             .Platform = "darwin/amd64",
                             .Assets = {{"trelm-cli", base::Sha256Hex(cli)},
                                        {"trelm-bridge", base::Sha256Hex(bridge)}}};
    ASSERT_TRUE(release::Write(path + "/Contents/Resources/release.json", info));
  }
};

}  // namespace trelm::install
