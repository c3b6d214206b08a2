// The summary `server status` prints, and the choice of the host the links of a new server
// carry.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "serverhost/server_config.h"

namespace trelm::serverhost {

std::string serverStatusSummary(std::size_t shares, const serverConfig& cfg);

struct chosenHost {
  std::string host;
  std::string note;
};

// A preferred domain is used when it resolves to the detected address; otherwise the detected
// address, with a note that says why.
chosenHost chooseServerHost(std::string_view preferred, std::string_view detected,
                            const std::vector<std::string>& addresses);

}  // namespace trelm::serverhost
