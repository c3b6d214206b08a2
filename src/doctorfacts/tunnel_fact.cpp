/*
 * Builds the tunnel fact in two stages: the health flag first, then, unless that settles it, a
 * probe of the first link whose kind answers TCP. A probe can overrule a healthy flag, but only
 * when the server gave no answer or its name did not resolve. Failures end up as text in the fact
 * instead of being returned.
 */
#include "doctorfacts/tunnel_fact.h"

#include "base/host_port.h"
#include "coreapi/client.h"
#include "linkkind/kind.h"
#include "setup/links.h"

namespace trelm::doctorfacts {
namespace {

// Only "no_answer" and "dns" count against a healthy flag later; "local" and "unknown" leave it
// standing.
std::string ClassifyProbe(const coreapi::ProbeResult& result) {
  if (result.Reachable) return "answered";
  const std::string& code = result.ErrorCode;
  if (code == "dns") return "dns";
  if (code == "refused" || code == "timeout") return "no_answer";
  if (code == "no_route" || code == "network_unreachable") return "local";
  return "unknown";
}

}  // namespace

namespace {

// How the first server reached over TCP answers from this Mac, into the fact.
void ProbeFirstServer(const base::Context& ctx, const std::vector<std::string>& links, const ServerProbeFunc& probe,
                      doctor::TunnelFact& fact) {
  if (links.empty()) {
    fact.AnswerErr = "this check could not read the server list; run sudo trelm doctor to check the server";
    return;
  }
  for (const std::string& link : links) {
    // The first link that passes this test ends the loop on each path below, so later servers are
    // not tried.
    if (!linkkind::AnswersTCP(linkkind::Kind(link))) continue;
    const auto host = setup::LinkHost(link);
    const std::int64_t port = setup::LinkPort(link);
    if (!host || host->empty() || port == 0) {
      fact.AnswerErr = "could not read the server address from the link";
      return;
    }
    // Set before the probe is looked at, so the fact names the server even when nothing dials it.
    fact.Server = base::JoinHostPort(*host, std::to_string(port));
    if (!probe) {
      fact.AnswerErr = "this check does not dial the server";
      return;
    }
    auto result = probe(ctx, *host, port);
    if (!result) {
      fact.AnswerErr = result.error().message();
    } else {
      fact.Answer = ClassifyProbe(*result);
    }
    return;
  }
  // Reached only when there were links and none of them answers TCP.
  fact.UDPOnly = true;
}

}  // namespace

doctor::TunnelFact DoctorTunnelFact(const base::Context& ctx, const std::vector<std::string>& links,
                                    const TunnelHealthFunc& tunnel_healthy, const ServerProbeFunc& probe) {
  doctor::TunnelFact fact;
  auto healthy = tunnel_healthy(ctx);
  if (!healthy) {
    fact.Err = healthy.error().message();
    return fact;
  }
  // Without a probe nothing could refute the flag, so the links are not read.
  if (*healthy && !probe) {
    fact.Healthy = true;
    return fact;
  }
  ProbeFirstServer(ctx, links, probe, fact);
  // The Core's flag is only as new as its last health round (tens of seconds): a server that
  // does not answer now says the tunnel is down now.
  const bool refuted = fact.Answer == "no_answer" || fact.Answer == "dns";
  // A new fact drops the server name and any probe error gathered above.
  if (*healthy && !refuted) return doctor::TunnelFact{.Healthy = true};
  return fact;
}

TunnelHealthFunc CoreTunnelHealthy(std::string socket_path) {
  // The closure owns the path and fetches the state anew on each call.
  return [socket_path = std::move(socket_path)](const base::Context& ctx) -> base::Result<bool> {
    auto state = coreapi::FetchRuntimeStateContext(ctx, socket_path);
    if (!state) return base::Fail(state.error());
    return state->TunnelHealthy;
  };
}

}  // namespace trelm::doctorfacts
