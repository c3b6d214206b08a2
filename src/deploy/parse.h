// Readers of what the host's commands printed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace trelm::deploy {

struct Survey {
  // The "type:" of an existing server configuration, "unknown" without one, empty when the
  // host has no configuration.
  std::string Existing;
  // The processes listening on the port, each once, in the order first seen.
  std::vector<std::string> PortHolders;
};

Survey ParseSurvey(std::string_view output);

// "id -u": false for root ("0"), true for any other uid.
base::Result<bool> NeedsSudo(std::string_view id_output);

// "uname -m" to "amd64" or "arm64".
base::Result<std::string> ArchFromUname(std::string_view uname_output);

struct ClientLinks {
  std::string Main;
  std::string UDP;
};

// The "trelm://" link, and the one after "--udp", out of `server install` or `server link`.
base::Result<ClientLinks> ClientLinksFromInstallOutput(std::string_view output);

// The decimal port KeptPortCommand printed, 1 to 65535.
base::Result<int> ParseKeptPort(std::string_view output);

// The private folder mktemp printed, or an error when it is not one of ours.
base::Result<std::string> ParsePrivateDir(std::string_view output);

// A remote download failure other than a checksum mismatch: the binary may still be uploaded.
bool ShouldFallBackToLocalUpload(const base::Error* err);

}  // namespace trelm::deploy
