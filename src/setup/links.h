// Share links and server names as the server list compares them: the host, port and
// deployment identity of a link (plain or inside a trelm:// envelope), the one rule by which
// two names are the same server, and the rewrites a server move needs.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "setup/first_config.h"

namespace trelm::setup {

// Equal after trimming surrounding white space, ignoring letter case.
bool SameServerName(std::string_view a, std::string_view b);

// The link trimmed, or the first link of a trelm:// envelope.
std::string DecodeLink(std::string_view link);

// The server host of a link, when there is one that looks like a host: an IP address, or
// ASCII letters, digits, ".", "-" and "_" with at least one letter or digit.
std::optional<std::string> LinkHost(std::string_view link);

// The server port, 0 when none can be read.
int LinkPort(std::string_view link);

// The link's host as a server name.
base::Result<std::string> DeriveServerName(std::string_view link);

// The deployment-and-credential identity of a VLESS REALITY link (the first such link of an
// envelope), else empty.
std::string ServerIdentity(std::string_view link);
// The identity without its user ID: the same deployment, any credential.
std::string ServerMatchKey(std::string_view link);

// The first server whose link has the link's identity.
std::optional<config::Server> SameDeployment(const std::vector<config::Server>& servers,
                                             std::string_view link);
// The only server whose link has the link's match key; none when none or several do.
std::optional<config::Server> SameServerOtherCredential(const std::vector<config::Server>& servers,
                                                        std::string_view link);

// `link` (opened from an envelope) carrying the user part of `from`.
std::optional<std::string> WithCredentialOf(std::string_view link, std::string_view from);

// The UDP link to keep after the main link moved from old_main to new_main: unchanged when it
// did not follow the old host or the host did not change; a Hysteria2 link re-pointed at the
// new host; otherwise empty (it cannot follow and must be dropped).
std::string MovedUDPLink(std::string_view udp, std::string_view old_main,
                         std::string_view new_main);

// The host of the previous UDP transport when it still points at the previous `server` and not
// at new_server: the UDP traffic would keep leaving through a machine that is no longer the
// exit. A configuration that used `transports` is never stale.
std::optional<std::string> StaleUDPTransport(const TransportsBefore& before, std::string_view new_server);

}  // namespace trelm::setup
