// The release record "release.json" shipped with every build: its version, platform and
// the SHA-256 of each executable belonging to it, so that nothing is installed unchecked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace trelm::release {

inline constexpr std::int64_t SchemaVersion = 1;

// The record is a few hundred bytes; a longer file is refused rather than read whole.
inline constexpr std::size_t kMaxRecordBytes = 1 << 20;

struct Info {
  std::int64_t SchemaVersion = 0;
  std::string Version;
  // Operating system and processor joined by "/", such as "darwin/amd64".
  std::string Platform;
  // File name to 64 hexadecimal digits of its SHA-256.
  std::map<std::string, std::string> Assets;
};

// Reads the first JSON value of `bytes` strictly (unknown keys refused) and checks every
// field; what follows that value is not looked at.
base::Result<Info> Parse(std::string_view bytes);
// Parse of the file; read failures are returned as they are.
base::Result<Info> Load(std::string_view path);
// Writes the record indented by two spaces with a trailing newline; a record that would
// not parse back is refused before anything is written.
base::Status Write(std::string_view path, const Info& info);

base::Status MatchesPlatform(const Info& info, std::string_view os, std::string_view processor);
// The SHA-256 of `bytes` against the asset's digest, compared in constant time.
base::Status VerifyAsset(const Info& info, std::string_view name, std::string_view bytes);

}  // namespace trelm::release
