// Update packages for the update tests: a gzip'd ustar archive written here, so a case can add
// exactly the entries it needs (a bundle, a Guardian protocol entry, a damaged entry).
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "base/compress.h"
#include "base/crypto.h"
#include "base/json_writer.h"
#include "guardian/update/macos_preparer.h"
#include "install/macos_package.h"
#include "trelm_test_paths.h"

namespace trelm::guardian::testing {

struct tarEntrySpec {
  std::string name;
  std::string content;
  char type = '0';
};

inline std::string TarHeader(const std::string& name, std::size_t size, char type) {
  std::string block(512, '\0');
  name.copy(block.data(), std::min<std::size_t>(name.size(), 100));
  std::snprintf(block.data() + 100, 8, "%07o", 0644);
  std::snprintf(block.data() + 108, 8, "%07o", 0);
  std::snprintf(block.data() + 116, 8, "%07o", 0);
  std::snprintf(block.data() + 124, 12, "%011zo", size);
  std::snprintf(block.data() + 136, 12, "%011o", 0);
  block[156] = type;
  std::memcpy(block.data() + 257, "ustar\0" "00", 8);
  std::memset(block.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : block) sum += c;
  std::snprintf(block.data() + 148, 8, "%06o", sum);
  return block;
}

// At the fastest level: the end-to-end tests' packages hold this build's whole program, and
// a package any level makes reads the same.
inline std::string GzipTar(const std::vector<tarEntrySpec>& entries) {
  std::string tar;
  for (const auto& e : entries) {
    tar += TarHeader(e.name, e.content.size(), e.type);
    tar += e.content;
    tar.append((512 - e.content.size() % 512) % 512, '\0');
  }
  tar.append(1024, '\0');
  return base::GzipCompress(tar, base::kBestSpeed).value();
}

// The signature check runs "/usr/bin/codesign"; on this build the macOS stand-in answers it.
inline void AnswerCodesignWithTheStandin() { ::setenv("TRELM_MACOS_STANDIN", TRELM_MACOS_STANDIN_PATH, 1); }

// The preparer's checks that start programs, passed: for the crash matrices, whose traced
// child cannot start one (a process it starts is not traced, so its every system call would
// fail), and for packages whose programs are stand-in text. Both checks have tests of their own.
inline macOSUpdatePreparer::Checks ChecksTestedElsewhere() {
  return {.signature = [](const std::map<std::string, std::string>&) { return base::Status{}; },
          .runnable = [](const base::Context&, const std::string&, std::string_view) { return base::Status{}; }};
}

// `entries` with the code signature the stand-in's codesign would write for the bundle they
// hold: one "MODE SHA256 PATH" line per file, in path order, each file with its installed mode.
inline std::vector<tarEntrySpec> Signed(std::vector<tarEntrySpec> entries) {
  constexpr std::string_view kBundle = "trelm-macos-amd64/Trelm.app/";
  std::map<std::string, std::string> files;
  for (const auto& e : entries) {
    if (e.type != '0' || !e.name.starts_with(kBundle)) continue;
    const std::string rel = e.name.substr(kBundle.size());
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(install::MacOSAppFileMode(rel)));
    files[rel] = std::string(mode) + " " + base::Sha256Hex(e.content);
  }
  std::string seal;
  for (const auto& [rel, line] : files) seal += line + " " + rel + "\n";
  entries.push_back({std::string(kBundle) + "Contents/_CodeSignature/CodeResources", seal});
  return entries;
}

// A macOS update package of `version`: the bundle with its release record, the main program
// and the launcher, signed unless told otherwise, and, when `protocol` is set, the Guardian protocol entry.
inline std::string MacOSPackageOf(const std::string& version, int protocol = 0, bool sign = true) {
  const std::string cli = "\x7f" "ELF main program " + version;
  const std::string bridge = "\x7f" "ELF launcher " + version;
  base::json::Object assets = base::json::Map();
  assets.Add("trelm-bridge", base::Sha256Hex(bridge)).Add("trelm-cli", base::Sha256Hex(cli));
  base::json::Object release;
  release.Add("schema_version", 1).Add("version", version).Add("platform", "darwin/amd64").Add("assets", assets);
  const std::string prefix = "trelm-macos-amd64/Trelm.app/Contents/";
  std::vector<tarEntrySpec> entries = {
      {prefix + "Info.plist", "<plist>" + version + "</plist>"},
      {prefix + "MacOS/TrelmMenu", "menu " + version},
      {prefix + "Resources/release.json", base::json::Encode(release).value()},
      {prefix + "Resources/trelm-bridge", bridge},
      {prefix + "Resources/trelm-cli", cli},
  };
  if (sign) entries = Signed(std::move(entries));
  if (protocol != 0) {
    entries.push_back({"trelm-macos-amd64/guardian-update.json", "{\"guardian_protocol\":" + std::to_string(protocol) + "}"});
  }
  return GzipTar(entries);
}

}  // namespace trelm::guardian::testing
