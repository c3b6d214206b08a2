// Whether a server that systemd reports started really serves: every port its record gives
// is held by the trelm server, as every later change of its configuration also checks.
#pragma once

#include <string_view>
#include <vector>

#include "base/error.h"
#include "serverhost/safe_rewrite.h"
#include "serverhost/server_config.h"
#include "srvgen/server_doc.h"

namespace trelm::serverhost {

// The ports the server holds once up: the listeners of the core document at core_doc_path
// for a server the proxy core serves, the TCP listen port of a brook server.
base::Result<std::vector<srvgen::Listener>> serverListeners(const serverConfig& cfg,
                                                            std::string_view core_doc_path);

// Success once every port is held by the server; otherwise one line naming the first port
// that is not, and where to see why.
base::Status confirmServerStarted(const serverConfig& cfg, std::string_view core_doc_path,
                                  serverHost& host);

}  // namespace trelm::serverhost
