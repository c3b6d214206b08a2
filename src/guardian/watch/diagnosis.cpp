// Why a tunnel is down: the direct path to the internet, a probe of the current server by the
// Core outside the tunnel, and, when the current server does not answer, probes of the others.
#include <algorithm>

#include "doctorfacts/tunnel_fact.h"
#include "base/thread.h"
#include "guardian/watch/tunnel_watch.h"
#include "linkkind/kind.h"
#include "setup/links.h"

namespace trelm::guardian {

// The order decides: a failed direct path wins over whatever the probe said, so a "dns" answer
// with no direct egress is "local_network".
std::string ClassifyTunnelDown(const TunnelDownFacts& facts) {
  if (facts.DirectEgress == tristate::Tristate::False || facts.Answer == "local") return "local_network";
  if (facts.Answer == "dns") return "server_name_fails";
  if (facts.Answer == "answered") return "server_tunnel_failed";
  // A UDP-only server may have no usable probe answer, so it goes on to be judged by how the
  // others fared.
  if (facts.Answer != "no_answer" && !facts.UDPOnly) return "undetermined";
  if (facts.OthersProbed > 0 && facts.OthersAnswered == 0) return "no_server_reachable";
  if (facts.OthersAnswered > 0 || facts.Answer == "no_answer") return "server_unreachable";
  return "undetermined";
}

// Looks at the first five others and returns those that answered, in configured order, with the
// number actually probed.
std::pair<std::vector<config::Server>, std::size_t> TunnelWatch::ProbeOthers(
    const base::Context& ctx, const std::vector<config::Server>& others) const {
  const std::size_t count = std::min(others.size(), kMaxOtherServersProbed);
  // One char per server, not vector<bool>, whose packed bits would make neighbouring threads write
  // to the same memory.
  std::vector<char> answered(count, 0);
  std::size_t probed = 0;
  {
    // The inner scope destroys the threads before the answers are read; this relies on
    // base::Thread joining in its destructor.
    std::vector<base::Thread> probes;
    for (std::size_t i = 0; i < count && deps_.Probe; ++i) {
      const std::string link = setup::DecodeLink(others[i].link);
      // Servers that cannot be probed over TCP are not counted, so they cannot lead to
      // "no_server_reachable".
      if (!linkkind::AnswersTCP(linkkind::Kind(link))) continue;
      const auto host = setup::LinkHost(link);
      const int port = setup::LinkPort(link);
      if (!host || host->empty() || port == 0) continue;
      ++probed;
      probes.emplace_back([this, &ctx, &answered, i, host = *host, port] {
        auto result = deps_.Probe(ctx, host, port);
        answered[i] = result && result->Reachable ? 1 : 0;
      });
    }
  }
  std::vector<config::Server> candidates;
  for (std::size_t i = 0; i < count; ++i) {
    if (answered[i] != 0) candidates.push_back(others[i]);
  }
  return {candidates, probed};
}

TunnelWatch::Diagnosis TunnelWatch::Diagnose(const base::Context& ctx, bool health_failed,
                                             const std::vector<std::string>& transports,
                                             const std::vector<config::Server>& others) const {
  if (health_failed) return {.cause = "trelm", .candidates = {}};
  // One 12 s budget covers the egress test, the probe of the current server and the probes of the
  // others together.
  auto [budget, cancel] = base::WithTimeout(ctx, kTunnelWatchProbeBudget);
  TunnelDownFacts facts;
  if (deps_.DirectEgress) facts.DirectEgress = deps_.DirectEgress(budget);
  // The tick has already found the tunnel down, so the fact is built on that instead of another
  // health read.
  const auto never_healthy = [](const base::Context&) -> base::Result<bool> { return false; };
  const doctor::TunnelFact fact = doctorfacts::DoctorTunnelFact(budget, transports, never_healthy, deps_.Probe);
  facts.Answer = fact.Answer;
  facts.UDPOnly = fact.UDPOnly;
  std::vector<config::Server> candidates;
  if ((fact.Answer == "no_answer" || fact.UDPOnly) && !others.empty()) {
    auto [answered, probed] = ProbeOthers(budget, others);
    candidates = std::move(answered);
    facts.OthersProbed = probed;
    facts.OthersAnswered = candidates.size();
  } else if (fact.Answer == "answered" || fact.Answer == "dns") {
    // Here the others become candidates without being probed, while in the branch above only those
    // that answered do.
    candidates = others;
  }
  cancel();
  return {.cause = ClassifyTunnelDown(facts), .candidates = std::move(candidates)};
}

}  // namespace trelm::guardian
