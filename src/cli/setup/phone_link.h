// `trelm phone-link`: the link of the server this Mac uses, packed for the phone app, or with
// --json every configured server with what the phone needs of it. The phone app takes only
// REALITY servers; the others are listed so the menu can say why.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace trelm::cli {

struct phoneServer {
  std::string name;  // empty for the one server of a configuration without a list
  std::string host;
  std::int64_t port = 0;
  std::string kind;
  bool current = false;
  bool supported = false;
  std::string link;  // supported servers only
  std::string udp;   // supported servers with a Hysteria2 UDP link only
};

// The trimmed text, or the first link of a trelm:// envelope.
std::string bareLink(std::string_view link);

base::Result<std::string> phoneLinkFromConfig(std::string_view config_bytes);
base::Result<std::vector<phoneServer>> phoneServersFromConfig(std::string_view config_bytes);

// {"servers":[...]} on one line, "<", ">" and "&" escaped, ending with a newline.
std::string phoneServerListJSON(const std::vector<phoneServer>& servers);

// Reads `path` (permission refused: "reading %s needs administrator rights").
base::Result<std::string> readPhoneConfig(const std::string& path);

}  // namespace trelm::cli
