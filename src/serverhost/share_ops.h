// Creating, finding and revoking the users of a server: a reality user is one more UUID in
// the main server; a brook share is a brook server of its own under its own unit.
#pragma once

#include <functional>
#include <string>
#include <vector>
#include <string_view>

#include "base/error.h"
#include "serverhost/host_units.h"
#include "serverhost/safe_rewrite.h"
#include "serverhost/server_config.h"
#include "serverhost/shares.h"

namespace trelm::serverhost {

struct shareDeps {
  std::string main_config_path = std::string(kServerConfigPath);  // for the port search
  std::string core_config_path = std::string(kServerSingboxPath);
  std::string lock_path;
  serverHost* host = nullptr;
  hostUnits units;
  listeningProbe listening;
  // `systemctl` with the arguments, its output on the terminal.
  std::function<base::Status(const std::vector<std::string>&)> systemctl;
};

struct createdShare {
  std::string link;  // trelm:// text; empty without a host
  std::string listen;
};

base::Result<createdShare> createShare(std::string_view name, std::string_view host,
                                       std::string_view dir, std::string_view listen,
                                       std::string_view password, const shareDeps& deps);

base::Result<serverConfig> realityShare(std::string_view name, std::string_view dir,
                                        const serverConfig& main, const shareDeps& deps);

// The share called name with its Link filled in, created when its file does not exist.
base::Result<serverConfig> inviteShareConfig(std::string_view name, std::string_view config_path,
                                             std::string_view dir, std::string_view host,
                                             std::string_view listen, std::string_view password,
                                             const shareDeps& deps);

base::Status revokeShare(std::string_view name, std::string_view dir, const shareDeps& deps);

}  // namespace trelm::serverhost
