// A Trelm.app built from this build for the install tests: the real `trelm` as "trelm-cli",
// the real `trelm-bridge`, a menu stand-in that records each start with its PID and version,
// the menu's "Info.plist" and a "release.json" with the real digests.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/dir.h"
#include "base/file.h"
#include "release/release.h"
#include "trelm_test_paths.h"

namespace trelm::e2e {

struct TrelmAppBundle {
  std::string path;
  std::string version;
  // Where the menu stand-in appends one line per start: its PID and the bundle's version.
  std::string menu_starts;
  // The program carried as "trelm-cli".
  std::string cli_program = TRELM_EXE_PATH;
};

inline void BuildTrelmApp(const TrelmAppBundle& app) {
  const std::string contents = app.path + "/Contents";
  ASSERT_TRUE(base::MkdirAll(contents + "/Resources", 0755));
  ASSERT_TRUE(base::MkdirAll(contents + "/MacOS", 0755));
  auto cli = base::ReadFile(app.cli_program);
  auto bridge = base::ReadFile(TRELM_BRIDGE_PATH);
  ASSERT_TRUE(cli && bridge);
  ASSERT_TRUE(base::WriteFileAtomic(contents + "/Resources/trelm-cli", *cli, {.mode = 0755}));
  ASSERT_TRUE(base::WriteFileAtomic(contents + "/Resources/trelm-bridge", *bridge, {.mode = 0755}));
  // It stays up for a while, as the menu does, so that a reload is seen to end it and start
  // the new copy.
  ASSERT_TRUE(base::WriteFileAtomic(contents + "/MacOS/TrelmMenu",
                                    "#!/bin/sh\necho \"$$ " + app.version + "\" >> '" + app.menu_starts +
                                        "'\nexec sleep 120\n",
                                    {.mode = 0755}));
  ASSERT_TRUE(base::WriteFileAtomic(contents + "/Info.plist",
                                    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n"
                                    "<dict>\n  <key>CFBundleIdentifier</key>\n"
                                    "  <string>com.orvane.trelm.menu</string>\n</dict>\n</plist>\n",
                                    {.mode = 0644}));
  const release::Info info{.SchemaVersion = release::SchemaVersion,
                           .Version = app.version,
                           .Platform = "darwin/amd64",
                           .Assets = {{"trelm-cli", base::Sha256Hex(*cli)},
                                      {"trelm-bridge", base::Sha256Hex(*bridge)}}};
  ASSERT_TRUE(release::Write(contents + "/Resources/release.json", info));
}

}  // namespace trelm::e2e
