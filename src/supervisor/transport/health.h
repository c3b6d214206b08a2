// The wait for a fresh proxy-core tunnel to prove healthy, and, when the Core's first main
// tunnel never does, the diagnosis that tells why from one direct TCP dial to its server.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "hostnet/dialer.h"
#include "tunnel/tunnel.h"

namespace trelm::supervisor::detail {

// (context, network, address) -> connection.
using diagnosisDial = std::function<base::Result<std::unique_ptr<hostnet::Conn>>(
    const base::Context&, std::string_view, std::string_view)>;
// Gives the dial function, or an empty one when there is none.
using diagnosisDialFactory = std::function<diagnosisDial()>;

// Carried by the error of a dial that connected bound to the physical interface but not
// along the routing table.
struct answersOffTheTunnelPath {
  base::Error unbound;
};

// Success once the tunnel is healthy (checked every 100 ms); after `timeout` "the trelm tunnel
// health check timed out after ...", with the tunnel's last error when it has one, tagged
// ErrTunnelUnhealthy; the context's error when it ends first.
base::Status waitTunnelHealthy(const base::Context& ctx, const tunnel::Tunnel& tunnel,
                               base::Duration timeout);

// The health wait; a time-out is replaced by its diagnosis, a cancellation is returned as is.
base::Status awaitTunnelHealthOrDiagnose(const base::Context& ctx, const tunnel::Tunnel& tunnel,
                                         base::Duration timeout, std::string_view link,
                                         const diagnosisDialFactory& factory);

// The start-failure the cause stands for, from one TCP dial (at most 5 s) to the server.
base::Error diagnoseUnhealthyTunnel(const base::Context& ctx, std::string_view link,
                                    const diagnosisDialFactory& factory, base::Error cause);

base::Error tunnelUndetermined(const base::Sentinel& sentinel, base::Error cause,
                               std::string_view why);

// "host:port" of the link's server, an IPv6 host in brackets.
base::Result<std::string> serverDialAddress(std::string_view link);

// Dials bound first; a bound connection is confirmed along the routing table, and a bound
// dial that never left this machine is retried unbound.
diagnosisDial diagnosisDialWithUnboundRetry(diagnosisDial bound, diagnosisDial unbound);

// The error's text followed by the tunnel's last 5 error-output lines, each on its own line
// indented by two spaces; the error unchanged when there are none.
base::Error withTunnelStderr(base::Error err, const std::vector<std::string>& lines);

}  // namespace trelm::supervisor::detail
