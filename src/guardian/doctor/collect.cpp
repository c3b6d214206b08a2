/*
 * Gathers the doctor's facts in one sequential pass. CollectDoctorFactsWith reads and parses the
 * configuration, and a parsed one with a server leads on to the probe, the tunnel fact and the
 * rule review; the facts that need no configuration are gathered whatever became of the file. The
 * outside world is reached through DoctorCollectorDeps, which LiveDoctorDeps binds to the Core's
 * socket and tests replace. Two answers are shared within a pass, the Core's status report and the
 * probe outcome of an address, so neither is asked for twice. A failed step leaves its text in a
 * fact and the pass goes on.
 */
#include "guardian/doctor/collect.h"

#include <sys/stat.h>

#include <map>
#include <mutex>

#include "base/file.h"
#include "base/host_port.h"
#include "config/config.h"
#include "coreapi/client.h"
#include "doctor/component_checks.h"
#include "doctorfacts/bounded.h"
#include "doctorfacts/bypass_routes_fact.h"
#include "doctorfacts/socket_dial.h"
#include "doctorfacts/tunnel_fact.h"
#include "guardian/rules/rule_review.h"
#include "install/guardian_unit.h"
#include "install/launchd_control.h"
#include "observe/live_deps.h"
#include "platformcheck/platformcheck.h"
#include "setup/links.h"

namespace trelm::guardian {
namespace {

using doctor::Say;

using doctorfacts::Bounded;
std::string ErrText(const base::Error& err) { return err.message(); }

// The memo key of a probe: the same host with ports 1 and 2 gives two entries.
std::string HostPortKey(const std::string& host, std::int64_t port) {
  return base::JoinHostPort(host, std::to_string(port));
}

// The mode is Unknown because a file that could not be read is not looked at further; False would
// claim a wrong mode.
doctor::FileFact ReadFailureFact(const base::Error& err) {
  return {.ReadErr = ErrText(err), .PermissionDenied = doctorfacts::PermissionRefused(err),
          .Mode0600 = tristate::Tristate::Unknown};
}

// Copies from the status the caller took beforehand, so this step does no I/O and uses none of the
// budget.
doctor::GuardianFact GuardianFactOf(const guardianapi::Status& status) {
  return {.DNS = {.State = status.DNSState, .Managed = status.DNSManaged, .Service = status.DNSService},
          .Recovery = {.State = status.Recovery.State,
                       .Stage = status.Recovery.Stage,
                       .Attempt = status.Recovery.Attempt,
                       .ErrorCode = status.Recovery.LastErrorCode},
          .Desired = status.Desired};
}

// Fills either Report or Err, depending on the result. The direct way out is asked for in both
// cases, since it does not depend on the Core's report having arrived.
doctor::TrafficFact GuardianTrafficFact(const base::Context& ctx, const base::Result<stats::Report>& report,
                                        const DoctorCollectorDeps& deps) {
  doctor::TrafficFact fact;
  if (report) {
    fact.Report = *report;
  } else {
    fact.Err = ErrText(report.error());
  }
  if (deps.direct_egress) fact.DirectEgress = Bounded(ctx, deps.bounds.command, deps.direct_egress);
  return fact;
}

// Installed: the Guardian's launchd property list exists; active: launchd has its label
// loaded (a failed query counts as not loaded).
std::vector<doctor::Check> LiveServiceChecks(const base::Context& ctx) {
  auto loaded = install::execGuardianLaunchdControl().Loaded(ctx, install::kGuardianLabel);
  return doctor::DarwinServiceChecks(install::GuardianInstalled(), loaded && *loaded);
}

}  // namespace

std::string DoctorCollectorDeps::SockPath() const {
  return sock.empty() ? std::string(coreapi::kCoreSocketPath) : sock;
}

// The memo sits behind a shared_ptr because std::function needs a copyable callable and a mutex
// cannot be copied; copies of the returned function therefore share one set of answers. Entries do
// not expire, so wrap the probe anew for each collection.
ProbeFunc OnceProbeOutcome(ProbeFunc probe) {
  struct Memo {
    std::mutex mu;
    std::map<std::string, base::Result<ProbeOutcome>> answers;
  };
  auto memo = std::make_shared<Memo>();
  return [memo, probe = std::move(probe)](const base::Context& ctx, const std::string& host,
                                          std::int64_t port) -> base::Result<ProbeOutcome> {
    // Held while the probe runs: a second caller for the same address waits and finds the answer
    // instead of dialling again. Callers for other addresses wait their turn too.
    std::lock_guard lock(memo->mu);
    const std::string key = HostPortKey(host, port);
    if (auto found = memo->answers.find(key); found != memo->answers.end()) return found->second;
    auto answer = probe(ctx, host, port);
    memo->answers.emplace(key, answer);
    return answer;
  };
}

// An error from the probe means nobody learned anything about the server, hence warn; an outcome
// with Reachable false is an answer about the server, hence fail. A link without a host or with
// port 0 is reported before the probe is called.
doctor::Check DoctorProbeCheck(const base::Context& ctx, const std::string& link, const ProbeFunc& probe) {
  const auto host = setup::LinkHost(link);
  const std::int64_t port = setup::LinkPort(link);
  if (!host || port == 0) {
    return doctor::Line("probe", doctor::kWarn, Say("could not read the server address from the link"), {});
  }
  const std::string target = "tcp " + *host + ":" + std::to_string(port);
  auto outcome = probe(ctx, *host, port);
  if (!outcome) {
    return doctor::Line("probe", doctor::kWarn, Say("{0} not probed: {1}", target, ErrText(outcome.error())),
                        {});
  }
  if (outcome->Reachable) {
    return doctor::Line("probe", doctor::kOK, Say("{0} {1}ms", target, outcome->RTTMS), {});
  }
  // The Core's error text goes in as an argument, not as part of the pattern, so braces in it are
  // not taken for placeholders.
  return doctor::Line("probe", doctor::kFail, Say("{0}", target + " " + outcome->Error), {});
}

// The steps run one after another on one context. With the default bounds the probe (4 s), the
// tunnel's health (3 s) and the bypass routes (6 s) could already take 13 s, more than the 10 s
// budget, so the order decides which steps may find no time left.
doctor::Facts CollectDoctorFactsWith(const base::Context& parent, const std::string& config_path,
                                     const guardianapi::Status& status, const DoctorCollectorDeps& deps) {
  auto [ctx, cancel] = base::WithTimeout(parent, deps.bounds.budget);
  const DoctorBounds& bounds = deps.bounds;
  doctor::Facts facts;
  facts.Version = status.GuardianVersion;
  facts.ConfigPath = config_path;
  facts.Darwin = true;
  const std::string socket = deps.SockPath();
  // One read of the Core's status serves both the rule review's history and the traffic checks.
  std::optional<base::Result<stats::Report>> core_status;
  // Read at the first call and kept, failure included. The rule review is the first to ask when
  // the configuration parsed; otherwise the traffic fact makes the read.
  const auto read_core_status = [&]() -> base::Result<stats::Report> {
    if (!core_status) {
      core_status = Bounded(ctx, bounds.core_read,
                            [&](const base::Context& c) { return coreapi::FetchStatusReportContext(c, socket); });
    }
    return *core_status;
  };

  auto bytes = config::ReadFile(config_path);
  if (!bytes) {
    facts.Config = ReadFailureFact(bytes.error());
    facts.GuardianRules = {.Review = std::nullopt,
                           .ConfigPath = config_path,
                           .Err = "guardian cannot read this config either: " + ErrText(bytes.error())};
  } else {
    struct stat info {};
    if (::stat(config_path.c_str(), &info) == 0) {
      // The mask keeps the setuid, setgid and sticky bits, so 04600 is as much a mismatch as 0640.
      // If stat fails, the field keeps its default.
      facts.Config.Mode0600 = (info.st_mode & 07777) == 0600 ? tristate::Tristate::True : tristate::Tristate::False;
    }
    auto parsed = config::Parse(*bytes, config_path);
    if (!parsed) {
      facts.ParseErr = ErrText(parsed.error());
    } else {
      facts.Parsed = std::move(*parsed);
      if (!facts.Parsed->server.empty()) {
        // Stays empty when the caller gave no probe; the check below is then left out and the
        // tunnel fact gets an empty server probe.
        ProbeFunc once;
        if (deps.probe) {
          // The bound sits inside the memo, so it covers a real dial. The captured references are
          // good because the function is used within this call alone.
          once = OnceProbeOutcome([&deps, &bounds](const base::Context& c, const std::string& host, std::int64_t port) {
            return Bounded(c, bounds.probe, [&](const base::Context& b) { return deps.probe(b, host, port); });
          });
          facts.Probe = DoctorProbeCheck(ctx, facts.Parsed->server, once);
        }
        if (deps.tunnel_healthy) {
          doctorfacts::ServerProbeFunc as_result;
          if (once) {
            // Recasts the remembered outcome in the type the tunnel fact takes. The address was
            // already asked by DoctorProbeCheck, so this normally costs no second dial.
            as_result = [&once](const base::Context& c, const std::string& host,
                                std::int64_t port) -> base::Result<coreapi::ProbeResult> {
              auto outcome = once(c, host, port);
              if (!outcome) return base::Fail(outcome.error());
              return coreapi::ProbeResult{.Host = host, .Port = port, .Reachable = outcome->Reachable,
                                          .RTTMS = outcome->RTTMS, .Error = outcome->Error,
                                          .ErrorCode = outcome->ErrorCode};
            };
          }
          auto healthy = [&](const base::Context& c) { return Bounded(c, bounds.core_read, deps.tunnel_healthy); };
          facts.Tunnel = doctorfacts::DoctorTunnelFact(ctx, facts.Parsed->transports, healthy, as_result);
        }
        facts.RuleReview = ReviewRules(*facts.Parsed, read_core_status);
      }
    }
  }
  // Twice the command bound, 6 s by default, as the live function passes a command bound of its
  // own to the work inside.
  if (deps.bypass_routes) facts.BypassRoutes = Bounded(ctx, bounds.command * 2, deps.bypass_routes);
  if (!config_path.empty() && deps.fleet) facts.Fleet = deps.fleet(config_path);
  // A missing service function falls back to the live launchd checks, whereas a missing probe or
  // platform function skips its step. A caller that wants no live query must supply one.
  facts.Service = Bounded(ctx, bounds.command, deps.service ? deps.service : LiveServiceChecks);
  auto dialled = Bounded(ctx, bounds.dial, [&](const base::Context& c) {
    return deps.dial ? deps.dial(c, socket) : doctorfacts::DialControlSocket(c, socket);
  });
  if (!dialled) facts.StatusSocketErr = ErrText(dialled.error());
  facts.Guardian = GuardianFactOf(status);
  if (deps.platform) facts.Platform = Bounded(ctx, bounds.command, deps.platform);
  // Takes the report kept by the rule review, if that asked for it.
  facts.Traffic = GuardianTrafficFact(ctx, read_core_status(), deps);
  cancel();
  return facts;
}

// Leaves fleet unset, so no fleet fact is gathered unless the caller adds that function. The
// lambdas hold the resolved path by value because they outlive this call.
DoctorCollectorDeps LiveDoctorDeps(const std::string& socket) {
  DoctorCollectorDeps deps;
  deps.sock = socket;
  const std::string path = deps.SockPath();
  deps.probe = [path](const base::Context& ctx, const std::string& host,
                      std::int64_t port) -> base::Result<ProbeOutcome> {
    auto result = coreapi::ProbeControlContext(ctx, path, host, port);
    if (!result) return base::Fail(result.error());
    return ProbeOutcome{.Reachable = result->Reachable, .RTTMS = result->RTTMS, .Error = result->Error,
                        .ErrorCode = result->ErrorCode};
  };
  deps.service = LiveServiceChecks;
  deps.platform = [](const base::Context& ctx) { return platformcheck::Collect(ctx); };
  deps.dial = doctorfacts::DialControlSocket;
  deps.tunnel_healthy = doctorfacts::CoreTunnelHealthy(path);
  // Takes the default command bound, so changing deps.bounds later moves the outer limit alone.
  deps.bypass_routes = [](const base::Context& ctx) {
    return doctorfacts::DoctorBypassRoutesFact(ctx, std::string(doctorfacts::kBypassRecordPath),
                                               DoctorBounds{}.command);
  };
  deps.direct_egress = [path](const base::Context& ctx) {
    return observe::DirectEgress(ctx, observe::LiveDeps(path));
  };
  return deps;
}

doctor::Facts CollectDoctorFacts(const base::Context& ctx, const std::string& config_path,
                                 const guardianapi::Status& status) {
  return CollectDoctorFactsWith(ctx, config_path, status, LiveDoctorDeps(std::string(coreapi::kCoreSocketPath)));
}

}  // namespace trelm::guardian
