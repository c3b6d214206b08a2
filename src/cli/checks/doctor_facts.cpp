/*
 * Gathers the facts behind the client doctor's report and hands them to doctor::Judge.
 * collectDoctorFacts fills one doctor::Facts step by step, reaching much of the system through the
 * functions in doctorFactDeps, which liveDoctorFactDeps sets up for real use. A config file that
 * can be read leads to the parse, the probe and the rule review; one that can't leads to asking
 * the Guardian for its review instead. Failures are mostly kept as text in the facts, so one
 * failed read does not stop the others.
 */
#include "cli/checks/doctor_facts.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "base/system_error.h"
#include "cli/guardian/start_failure_advice.h"
#include "cli/guardian/status_report.h"
#include "cli/shared/output.h"
#include "cli/shared/user_runtime_dir.h"
#include "config/config.h"
#include "coreapi/client.h"
#include "doctor/component_checks.h"
#include "doctor/judge.h"
#include "doctorfacts/bounded.h"
#include "doctorfacts/bypass_routes_fact.h"
#include "doctorfacts/fleet_fact.h"
#include "doctorfacts/socket_dial.h"
#include "doctorfacts/tunnel_fact.h"
#include "embedded/embedded.h"
#include "guardianapi/client.h"
#include "install/guardian_unit.h"
#include "install/launchd_control.h"
#include "observe/live_deps.h"
#include "platform/os.h"
#include "platformcheck/platformcheck.h"
#include "rulereviewsrc/assemble.h"
#include "setup/links.h"

namespace trelm::cli {
namespace {

using namespace std::chrono_literals;

// Each limit covers its own read, and collectDoctorFacts makes the reads one after another, so
// waits add up: the tunnel's 12 s and 5 s each for egress, routes and fleet can come to 27 s.
constexpr base::Duration kTunnelFactBudget = 12s;
constexpr base::Duration kSocketDialBound = 500ms;
constexpr base::Duration kDirectEgressBound = 5s;
constexpr base::Duration kBypassRoutesBound = 5s;
constexpr base::Duration kFleetBound = 5s;
constexpr base::Duration kGuardianRulesBound = 3s;

using doctorfacts::Bounded;
using doctorfacts::PermissionRefused;
rulereview::Report ReviewOf(const config::Config& config, const rulereviewsrc::StatusFetcher& core_status) {
  return rulereview::Review(rulereviewsrc::Assemble(config, embedded::ChinaDomainList(), core_status));
}

doctor::TunnelFact DoctorTunnelFactFor(const base::Context& ctx, const std::vector<std::string>& links,
                                       bool skip_probe, const doctorFactDeps& deps) {
  doctorfacts::ServerProbeFunc probe;
  // With skip_probe the function stays empty, so DoctorTunnelFact is given no way to probe a
  // server.
  if (!skip_probe) {
    probe = [socket = deps.core_socket](const base::Context& c, const std::string& host, std::int64_t port) {
      return coreapi::ProbeControlContext(c, socket, host, port);
    };
  }
  return Bounded(ctx, kTunnelFactBudget, [&](const base::Context& c) {
    return doctorfacts::DoctorTunnelFact(c, links, doctorfacts::CoreTunnelHealthy(deps.core_socket), probe);
  });
}

// Works from cheap to costly and stops early: a parse error or a config without a server leaves
// the probe, tunnel and rule review facts unset. The mode is taken before the parse, so a file
// that does not parse still has its permissions judged.
void FactsOfReadableFile(const base::Context& ctx, doctor::Facts& facts, const std::string& bytes,
                         const doctorOptions& options, const doctorFactDeps& deps,
                         const rulereviewsrc::StatusFetcher& core_status) {
  struct stat info {};
  if (::stat(facts.ConfigPath.c_str(), &info) == 0) {
    // The mask keeps setuid, setgid and sticky along with the permission bits, so only exactly
    // 0600 counts: 0400 and 04600 are both False. If stat fails, the field keeps its default.
    facts.Config.Mode0600 = (info.st_mode & 07777) == 0600 ? tristate::Tristate::True : tristate::Tristate::False;
  }
  auto parsed = config::Parse(bytes, facts.ConfigPath);
  if (!parsed) {
    facts.ParseErr = parsed.error().message();
    return;
  }
  facts.Parsed = std::move(*parsed);
  const config::Config& config = *facts.Parsed;
  if (config.server.empty()) return;
  if (!options.skip_probe && deps.probe) {
    facts.Probe = deps.probe(config.server, options.target, options.timeout,
                             {.singbox = config.singbox_bin, .brook = config.brook});
  }
  facts.Tunnel = DoctorTunnelFactFor(ctx, config.transports, options.skip_probe, deps);
  facts.RuleReview = ReviewOf(config, core_status);
}

// Without the file's text there is nothing to parse or review here, so the Guardian is asked for
// its review and config path. PermissionDenied sets a refused read apart from other failures, such
// as a file that does not exist.
void FactsOfUnreadFile(const base::Context& ctx, doctor::Facts& facts, const base::Error& err,
                       const doctorOptions& options, const doctorFactDeps& deps) {
  facts.Config.ReadErr = err.message();
  facts.Config.PermissionDenied = PermissionRefused(err);
  if (deps.guardian_rules) {
    auto rules = deps.guardian_rules(ctx);
    if (rules) {
      // The answer may hold no review and still be a success; an empty Err tells that apart from a
      // request that failed.
      facts.GuardianRules = {.Review = std::move(rules->review), .ConfigPath = rules->config_path, .Err = ""};
    } else {
      facts.GuardianRules.Err = rules.error().message();
    }
  }
  // The transports are known only from the config, so the tunnel is examined with an empty list of
  // links.
  facts.Tunnel = DoctorTunnelFactFor(ctx, {}, options.skip_probe, deps);
}

doctor::GuardianFact GuardianFactOf(const guardianapi::Status& status) {
  return {.DNS = {.State = status.DNSState, .Managed = status.DNSManaged, .Service = status.DNSService},
          .Recovery = {.State = status.Recovery.State, .Stage = status.Recovery.Stage,
                       .Attempt = status.Recovery.Attempt, .ErrorCode = status.Recovery.LastErrorCode},
          .Desired = status.Desired};
}

doctor::TrafficFact DoctorTrafficFacts(const base::Context& ctx, const base::Result<stats::Report>& report,
                                       const doctorFactDeps& deps) {
  doctor::TrafficFact fact;
  if (report) {
    fact.Report = *report;
  } else {
    fact.Err = report.error().message();
  }
  // Without a direct_egress function the fact is a plain False, not an unknown.
  fact.DirectEgress = deps.direct_egress ? Bounded(ctx, kDirectEgressBound, deps.direct_egress)
                                         : tristate::Tristate::False;
  return fact;
}

// A Guardian that does not serve the fleet route yet has no fleet state to tell.
std::optional<doctor::FleetFact> DoctorFleetFactFor(const base::Context& ctx, const doctorFactDeps& deps) {
  if (!deps.fleet_status) return std::nullopt;
  auto reply = Bounded(ctx, kFleetBound, deps.fleet_status);
  if (!reply) {
    // Only HTTP 501 means there is no fleet fact. Other failures, a timeout or a reply that does
    // not parse included, become a fleet fact that carries the error.
    if (const auto* http = base::As<guardianapi::HTTPError>(reply.error()); http != nullptr && http->Status == 501) {
      return std::nullopt;
    }
    return doctorfacts::DoctorFleetFact(reply.error(), {});
  }
  auto status = doctorfacts::ParseFleetStatus(*reply);
  if (!status) return doctorfacts::DoctorFleetFact(status.error(), {});
  return doctorfacts::DoctorFleetFact(std::nullopt, *status);
}

std::vector<doctor::Check> GuardianServiceChecks(const base::Context& ctx) {
  auto loaded = install::execGuardianLaunchdControl().Loaded(ctx, install::kGuardianLabel);
  // A failed launchd query counts as not loaded; its error is not passed on.
  return doctor::DarwinServiceChecks(install::GuardianInstalled(), loaded && *loaded);
}

}  // namespace

// Tells a probe that could not start from one that failed: no runtime directory gives a warning,
// since the server was not tested, while an error from ProbeServer gives a fail. Success shows the
// target and the latency, such as "example.com 42ms".
doctor::Check probeCheck(const std::string& link, const std::string& target, base::Duration timeout,
                         const setup::ProbeExecutables& executables) {
  const std::string plain = setup::DecodeLink(link);
  auto dir = userRuntimeDir();
  if (!dir) return doctor::Line("probe", doctor::kWarn, doctor::Raw(dir.error().message()), {});
  auto latency = setup::ProbeServer(*dir, plain, target, timeout, executables);
  if (!latency) return doctor::Line("probe", doctor::kFail, doctor::Raw(latency.error().message()), {});
  return doctor::Line("probe", doctor::kOK, doctor::Raw(target + " " + std::to_string(*latency) + "ms"), {});
}

// Expects at least one holder, as its caller checks; an empty list would give a kill command
// without a PID.
doctor::Check dnsPortCheck(const std::vector<sockaudit::PortHolder>& holders) {
  std::string pids;
  // Each PID brings its own leading space, which is why the hint has none after "kill": PIDs 120
  // and 340 give "sudo kill 120 340".
  for (const auto& holder : holders) pids += " " + std::to_string(holder.PID);
  return doctor::Line("dns_port", "fail",
                      doctor::Say("another program holds port 53, which trelm needs for this Mac's DNS: {0}",
                                  doctor::Raw(portHoldersLabel(holders))),
                      doctor::Say("stop it (sudo kill{0}), then trelm up", doctor::Raw(pids)));
}

doctorFactDeps liveDoctorFactDeps(std::string version, std::string core_socket, std::string guardian_socket) {
  doctorFactDeps deps;
  deps.version = std::move(version);
  deps.core_socket = std::move(core_socket);
  deps.guardian_socket = std::move(guardian_socket);
  // The functions set here outlive this call, so each one that needs a socket path captures its
  // own copy; a reference to the local deps would dangle.
  deps.guardian_rules = [socket = deps.guardian_socket](const base::Context& ctx) -> base::Result<guardianRulesAnswer> {
    auto rules = Bounded(ctx, kGuardianRulesBound, [&](const base::Context& c) {
      return guardianapi::Client(socket, kGuardianRulesBound).Rules(c);
    });
    if (!rules) return base::Fail(rules.error());
    guardianRulesAnswer answer{.review = std::nullopt, .config_path = rules->ConfigPath};
    // An empty ReviewJSON is no error: the answer then has the config path and no review. A review
    // that does not parse fails the whole answer, the path included.
    if (!rules->ReviewJSON.empty()) {
      auto review = rulereview::ParseReport(rules->ReviewJSON);
      if (!review) return base::Fail(review.error());
      answer.review = std::move(*review);
    }
    return answer;
  };
  deps.direct_egress = [socket = deps.core_socket](const base::Context& ctx) {
    return observe::DirectEgress(ctx, observe::LiveDeps(socket));
  };
  deps.fleet_status = [socket = deps.guardian_socket](const base::Context& ctx) {
    // The reply stays raw here; DoctorFleetFactFor parses it, so transport errors and bad replies
    // are handled in one place.
    return guardianapi::Client(socket, kFleetBound).Raw(ctx, "POST", "/v1/fleet", R"({"action":"status"})");
  };
  deps.probe = probeCheck;
  deps.service = GuardianServiceChecks;
  deps.dns_port_holders = dnsPortHolders;
  deps.observed = [socket = deps.core_socket](const base::Context& ctx, const guardianapi::Status& status) {
    // The same comparison `trelm status --json` shows.
    clientStatusReport report =
        assembleClientStatusReportWithCoreForPlatform(status, std::nullopt, "unavailable", platform::kOS);
    attachObservation(report, liveObservation(ctx, socket));
    doctor::ObservedFact fact;
    // Of the assembled report only the divergences are kept.
    for (const observe::Divergence& divergence : report.divergence) {
      fact.Divergence.push_back({.Field = divergence.Field, .Note = divergence.Note});
    }
    return fact;
  };
  deps.platform = [](const base::Context& ctx) { return platformcheck::Collect(ctx); };
  return deps;
}

// The order of steps matters in places: the Guardian's status must come before the fleet step,
// which depends on its capabilities, and the platform checks before the port check that is
// appended to them.
doctor::Facts collectDoctorFacts(const base::Context& ctx, const doctorOptions& options, const doctorFactDeps& deps) {
  doctor::Facts facts;
  facts.Version = deps.version;
  facts.ConfigPath = resolveConfigPath(options.config_path);
  facts.Darwin = platform::kOS == "darwin";
  // One read of the Core's status serves both the rule review's history and the traffic checks.
  std::optional<base::Result<stats::Report>> core_status;
  const auto read_core_status = [&]() -> base::Result<stats::Report> {
    // A failed read is remembered like a good one, so the Core is asked at most once and later
    // callers get the same error. The lambda refers to locals of this function and must not be
    // kept beyond it.
    if (!core_status) core_status = coreapi::FetchStatusReportContext(ctx, deps.core_socket);
    return *core_status;
  };
  auto bytes = config::ReadFile(facts.ConfigPath);
  if (bytes) {
    FactsOfReadableFile(ctx, facts, *bytes, options, deps, read_core_status);
  } else {
    FactsOfUnreadFile(ctx, facts, bytes.error(), options, deps);
  }
  if (deps.service) facts.Service = deps.service(ctx);
  if (options.platform_checks && deps.platform) facts.Platform = deps.platform(ctx);
  if (deps.dns_port_holders) {
    // Must follow the assignment to Platform above, which replaces the whole list and would lose
    // this check. It runs even when platform_checks is off, and adds nothing when no one holds the
    // port.
    if (auto holders = deps.dns_port_holders(); !holders.empty()) facts.Platform.push_back(dnsPortCheck(holders));
  }
  auto dialled = Bounded(ctx, kSocketDialBound,
                         [&](const base::Context& c) { return doctorfacts::DialControlSocket(c, deps.core_socket); });
  // Kept apart from the status read's error in the traffic facts, so the doctor can tell whether
  // the socket accepts a connection at all.
  if (!dialled) facts.StatusSocketErr = dialled.error().message();
  std::vector<std::string> capabilities;
  // When the Guardian gives no status, its fact and the observed comparison stay unset and the
  // capability list stays empty, which also skips the fleet step below.
  if (auto status = readGuardianStatus(ctx, deps.guardian_socket)) {
    facts.Guardian = GuardianFactOf(*status);
    capabilities = status->Capabilities;
    if (deps.observed) facts.Observed = deps.observed(ctx, *status);
  }
  facts.Traffic = DoctorTrafficFacts(ctx, read_core_status(), deps);
  facts.BypassRoutes = Bounded(ctx, kBypassRoutesBound, [](const base::Context& c) {
    return doctorfacts::DoctorBypassRoutesFact(c, std::string(doctorfacts::kBypassRecordPath), kBypassRoutesBound);
  });
  // A Guardian that does not list "fleet" is never asked about it, which saves the request and its
  // wait of up to 5 s.
  if (std::find(capabilities.begin(), capabilities.end(), "fleet") != capabilities.end()) {
    facts.Fleet = DoctorFleetFactFor(ctx, deps);
  }
  return facts;
}

doctor::Report collectClientDoctorWith(const base::Context& ctx, const doctorOptions& options,
                                       const doctorFactDeps& deps) {
  return doctor::Judge(collectDoctorFacts(ctx, options, deps));
}

}  // namespace trelm::cli
