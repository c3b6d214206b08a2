// The configuration `trelm setup` writes: a fresh first configuration from the resolved links,
// or, on an existing file, only its transports replaced (everything else, comments included,
// stays byte for byte).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "setup/transport_replace.h"

namespace trelm::setup {

// The first configuration: `server` (one link) or `transports` (several, in order), global and
// the kill switch on, `owner_uid` from a positive SUDO_UID, `owner_sid` when given, and
// `udp.transport` when udp_transport is not empty. It replaces the file durably (mode 0600);
// an existing file, or a symbolic link there, is refused unless force is set.
base::Status WriteConfig(std::string_view path, const std::vector<std::string>& links,
                         std::string_view udp_transport, bool force, std::string_view owner_sid = "");

// The first configuration's bytes.
struct MinimalConfig {
  std::string Server;
  std::vector<std::string> Transports;
  bool Global = true;
  bool Killswitch = true;
  long long OwnerUID = 0;
  std::string OwnerSID;
  std::string UDPTransport;  // `udp` is written only when this is not empty
};
std::string SerializeMinimalConfig(const MinimalConfig& config);

// ReplaceTransports on the file at path, written durably; a refusal writes nothing.
base::Result<TransportsBefore> UpdateTransports(std::string_view path, const std::vector<std::string>& links,
                                                std::string_view udp_transport);

}  // namespace trelm::setup
