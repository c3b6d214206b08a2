// A new server's record and, for the protocols the sing-box core serves, its core document,
// generated from the install flags.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "serverhost/server_config.h"

namespace trelm::serverhost {

struct generateRequest {
  std::string protocol;  // as typed; normalised here
  std::string host;
  std::string sni;
  std::string listen;
  std::int64_t port = 0;
  std::string password;
  bool udp_lane = false;  // reality only: a hysteria2 lane on UDP beside it
};

struct generatedServer {
  serverConfig record;
  std::string core_doc;  // empty for brook
};

base::Result<generatedServer> generateServerConfig(const generateRequest& request);

}  // namespace trelm::serverhost
