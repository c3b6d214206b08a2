// The server record of a Linux proxy server: "/etc/trelm/server.yaml" and, one file per
// share, the files of the share directory. Both are the same strict YAML record.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace trelm::serverhost {

inline constexpr std::string_view kServerConfigPath = "/etc/trelm/server.yaml";
inline constexpr std::string_view kShareDir = "/etc/trelm/shares";
inline constexpr std::string_view kServerSingboxPath = "/var/lib/trelm/sbserver.json";

// One server or share record. The fields are the file's keys, in this order; an empty
// (or 0) field is left out of the file.
struct serverConfig {
  std::string Type;  // "reality", "hysteria2" or "brook"; empty means brook
  std::string Listen;
  std::string Password;
  std::string SNI;
  std::int64_t Port = 0;  // 0 stands for 443 wherever a port is shown
  std::string Link;
  std::string UDPLink;

  bool operator==(const serverConfig&) const = default;
};

struct shareInfo {
  std::string Name;
  serverConfig Config;

  bool operator==(const shareInfo&) const = default;
};

// True for the protocols the sing-box core serves; every other type is brook.
bool servedBySingbox(const serverConfig& cfg);

// "" and "brook" give "brook"; "reality" and "hysteria2" unchanged; anything else fails.
base::Result<std::string> normalizeServerProtocol(std::string_view protocol);

// What the record's protocol needs: a link for reality and hysteria2, listen and
// password for brook (any unknown type counts as brook).
base::Status serverConfigComplete(const serverConfig& cfg);

// The record as the file's YAML text, keys in field order.
std::string encodeServerConfig(const serverConfig& cfg);

// Reads, strictly decodes and checks one record file.
base::Result<serverConfig> readServerConfig(std::string_view path);

// Every "*.yaml" file of the folder (not folders), sorted by name in byte order; a
// missing folder gives none, and the first unreadable file fails the call.
base::Result<std::vector<shareInfo>> readShares(std::string_view dir);
base::Result<shareInfo> readShare(std::string_view dir, std::string_view name);
std::string shareFilePath(std::string_view dir, std::string_view name);

// Writes a complete record with mode 0600 (the folder made 0755 when missing), replacing
// the file through a temporary file and a rename so that a failed write leaves the previous
// file whole. Without force, an existing file is refused.
base::Status writeServerConfig(std::string_view path, bool force, const serverConfig& cfg);

// Replaces the password of the record at path and writes it back.
base::Result<serverConfig> rotateServerConfig(std::string_view path, std::string_view password);

}  // namespace trelm::serverhost
