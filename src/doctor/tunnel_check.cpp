/*
 * Turns what was learned about the tunnel into one line of the doctor's output. TunnelCheck first
 * settles the cases that need no diagnosis and passes only a tunnel that is down to
 * DownTunnelCheck, which picks a cause and its hint. Both are chains of early returns, so the
 * order of the branches decides which explanation wins.
 */
#include "doctor/component_checks.h"

namespace trelm::doctor {
namespace {

Check Tunnel(std::string_view status, const Phrase& detail, const Phrase& hint = {}) {
  return Line("tunnel", status, detail, hint);
}

// Gives fail where a cause can be named and warn where none could be told.
Check DownTunnelCheck(const TunnelFact& fact, tristate::Tristate direct_egress) {
  // Local trouble goes first because a probe sent from a Mac that cannot get out says nothing
  // about the server: with egress False, even "no_answer" must not blame it.
  if (direct_egress == tristate::Tristate::False || fact.Answer == "local") {
    return Tunnel(kFail,
                  Say("the tunnel is down, and connections from this Mac that do not use the tunnel fail too: this "
                      "network is not getting out, or trelm's own direct route is broken. The server is not the "
                      "first place to look"),
                  Say("check whether other devices on this network can get online; if they can, turn protection "
                      "off and on again"));
  }
  if (fact.UDPOnly) {
    return Tunnel(kFail,
                  Say("the tunnel is down. Your server is reached over UDP (hysteria2), so trelm cannot check from "
                      "here whether it is up: the server may be down, or this network may be blocking UDP"),
                  Say("add a reality link as a fallback under transports: in the config, or check the server in "
                      "your provider's console"));
  }
  if (fact.Answer == "dns") {
    return Tunnel(kFail, Say("the tunnel is down because the server's name in {0} does not resolve", fact.Server),
                  Say("check the domain's DNS record, or use a link with the server's IP address"));
  }
  if (fact.Answer == "answered") {
    return Tunnel(kFail,
                  Say("{0} answers, but the tunnel cannot be established: the link or its keys may have changed (was "
                      "the server reinstalled?), or something on the path interferes",
                      fact.Server),
                  Say("get a fresh link from the server (sudo trelm user invite <name>) and add it again"));
  }
  if (fact.Answer == "no_answer") {
    return Tunnel(kFail,
                  Say("the tunnel is down because {0} does not answer from this Mac: the server is down, or this "
                      "network blocks it. This is not a fault in trelm",
                      fact.Server),
                  Say("check the server in your provider's console; if its IP got blocked, give it a new IP (see "
                      "docs/guide/server-ip-blocked.md), or switch to another server"));
  }
  // Reached when the answer matched none of the above, for example "unknown"; the error text is
  // added if there is one.
  if (!fact.AnswerErr.empty()) {
    return Tunnel(kWarn,
                  Say("the tunnel is down, and trelm could not tell whether the server is reachable this time: {0}",
                      fact.AnswerErr));
  }
  return Tunnel(kWarn, Say("the tunnel is down, and trelm could not tell whether the server is reachable this time"));
}

}  // namespace

Check TunnelCheck(const std::optional<TunnelFact>& fact, bool desired_off, tristate::Tristate direct_egress) {
  // Tested before the fact, so protection that is off reads as ok even when nothing was collected.
  if (desired_off) return Tunnel(kOK, Say("protection is off, so there is no tunnel to check"));
  if (!fact) return Tunnel(kNotChecked, Say("this check did not look at the tunnel"));
  // Err comes before Healthy, because the flag means nothing when the question itself failed.
  if (!fact->Err.empty()) {
    return Tunnel(kNotChecked,
                  Say("trelm is not answering, so it cannot say whether the tunnel or the server is at fault: {0}",
                      fact->Err));
  }
  if (fact->Healthy) return Tunnel(kOK, Say("the tunnel to your server is working"));
  return DownTunnelCheck(*fact, direct_egress);
}

}  // namespace trelm::doctor
