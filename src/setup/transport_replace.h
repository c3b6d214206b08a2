// The transport replacement of `trelm setup` on a configuration already there: `server` or
// `transports` replaced by the new links and, when one is given, `udp.transport`; every other
// byte of the document stays.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "yaml/document.h"

namespace trelm::setup {

// What the replacement found before its change, for the report of what it replaced.
struct TransportsBefore {
  std::string Server;                   // `server` when it is a scalar
  std::vector<std::string> Transports;  // the items of `transports` when it is a sequence
  std::string UDPTransport;             // `udp.transport` when it is a scalar
};

// Replaces `server` / `transports` with the links (one link: `server`, several: `transports`)
// and, when udp_transport is not empty, `udp.transport`; an empty one leaves `udp` as it was.
// A `udp` that is no mapping refuses a UDP link. The links must not be empty.
base::Result<TransportsBefore> ReplaceTransports(yaml::Document& doc, const std::vector<std::string>& links,
                                                 std::string_view udp_transport);

}  // namespace trelm::setup
