#include "guardian/doctor/collect.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>

#include "base/file.h"
#include "base/host_port.h"
#include "guardian/doctor/bypass_record.h"
#include "config/config.h"
#include "coreapi/client.h"
#include "doctor/bypass_table.h"
#include "guardian/rules/rule_review.h"
#include "hostnet/route_lookup.h"
#include "linkkind/kind.h"
#include "platform/system_command.h"
#include "setup/links.h"

namespace trelm::guardian {
namespace {

using doctor::Say;

constexpr std::string_view kBypassRecordPath = "/var/run/trelm/bypass-routes.json";
constexpr std::string_view kGuardianPlist = "/Library/LaunchDaemons/com.orvane.trelm.guard.plist";

template <typename F>
auto Bounded(const base::Context& ctx, base::Duration bound, F&& step) {
  auto [child, cancel] = base::WithTimeout(ctx, bound);
  auto result = step(child);
  cancel();
  return result;
}

std::string ErrText(const base::Error& err) { return err.message(); }

std::string HostPortKey(const std::string& host, std::int64_t port) {
  return base::JoinHostPort(host, std::to_string(port));
}

doctor::FileFact ReadFailureFact(const base::Error& err) {
  return {.ReadErr = ErrText(err), .PermissionDenied = base::IsErrno(err, EACCES) || base::IsErrno(err, EPERM),
          .Mode0600 = tristate::Tristate::Unknown};
}

std::string ClassifyProbe(const coreapi::ProbeResult& result) {
  if (result.Reachable) return "answered";
  const std::string& code = result.ErrorCode;
  if (code == "dns") return "dns";
  if (code == "refused" || code == "timeout") return "no_answer";
  if (code == "no_route" || code == "network_unreachable") return "local";
  return "unknown";
}

doctor::GuardianFact GuardianFactOf(const guardianapi::Status& status) {
  return {.DNS = {.State = status.DNSState, .Managed = status.DNSManaged, .Service = status.DNSService},
          .Recovery = {.State = status.Recovery.State,
                       .Stage = status.Recovery.Stage,
                       .Attempt = status.Recovery.Attempt,
                       .ErrorCode = status.Recovery.LastErrorCode},
          .Desired = status.Desired};
}

doctor::TrafficFact GuardianTrafficFact(const base::Context& ctx, const std::string& socket,
                                        const DoctorCollectorDeps& deps) {
  doctor::TrafficFact fact;
  auto report = Bounded(ctx, deps.bounds.core_read,
                        [&](const base::Context& c) { return coreapi::FetchStatusReportContext(c, socket); });
  if (report) {
    fact.Report = std::move(*report);
  } else {
    fact.Err = ErrText(report.error());
  }
  if (deps.direct_egress) fact.DirectEgress = Bounded(ctx, deps.bounds.command, deps.direct_egress);
  return fact;
}

base::Status DialControlSocket(const base::Context& ctx, const std::string& path) {
  if (auto err = ctx.Err()) return base::Fail(*err);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof(address.sun_path)) return base::Fail(base::Errorf("dial unix {}: path too long", path));
  std::copy(path.begin(), path.end(), address.sun_path);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(base::PathError("dial unix", path, errno));
  // A unix-socket connect does not wait on the network: it is answered or refused at once.
  const int connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  const int connect_errno = errno;
  if (::close(fd) != 0 && connected == 0) return base::Fail(base::PathError("close", path, errno));
  if (connected != 0) return base::Fail(base::PathError("dial unix", path, connect_errno));
  return base::Ok();
}

std::vector<doctor::Check> LiveServiceChecks(const base::Context& ctx) {
  struct stat info {};
  const bool installed = ::stat(std::string(kGuardianPlist).c_str(), &info) == 0;
  auto printed = platform::RunSystemCommand(ctx, "launchctl", {"print", "system/com.orvane.trelm.guard"});
  const bool loaded = printed && printed->Success();
  return {doctor::Line("guardian_installed", installed ? doctor::kOK : doctor::kFail,
                       Say(installed ? "the trelm Guardian is installed" : "the trelm Guardian is not installed"),
                       installed ? std::nullopt : std::optional(Say("run sudo trelm setup"))),
          doctor::Line("guardian_active", loaded ? doctor::kOK : doctor::kFail,
                       Say(loaded ? "the trelm Guardian is running" : "the trelm Guardian is not running"),
                       loaded ? std::nullopt : std::optional(Say("run sudo trelm setup")))};
}

}  // namespace

std::string DoctorCollectorDeps::SockPath() const {
  return sock.empty() ? std::string(coreapi::kCoreSocketPath) : sock;
}

ProbeFunc OnceProbeOutcome(ProbeFunc probe) {
  struct Memo {
    std::mutex mu;
    std::map<std::string, base::Result<ProbeOutcome>> answers;
  };
  auto memo = std::make_shared<Memo>();
  return [memo, probe = std::move(probe)](const base::Context& ctx, const std::string& host,
                                          std::int64_t port) -> base::Result<ProbeOutcome> {
    std::lock_guard lock(memo->mu);
    const std::string key = HostPortKey(host, port);
    if (auto found = memo->answers.find(key); found != memo->answers.end()) return found->second;
    auto answer = probe(ctx, host, port);
    memo->answers.emplace(key, answer);
    return answer;
  };
}

doctor::Check DoctorProbeCheck(const base::Context& ctx, const std::string& link, const ProbeFunc& probe) {
  const auto host = setup::LinkHost(link);
  const std::int64_t port = setup::LinkPort(link);
  if (!host || port == 0) {
    return doctor::Line("probe", doctor::kWarn, Say("could not read the server address from the link"), std::nullopt);
  }
  const std::string target = "tcp " + *host + ":" + std::to_string(port);
  auto outcome = probe(ctx, *host, port);
  if (!outcome) {
    return doctor::Line("probe", doctor::kWarn, Say("{0} not probed: {1}", target, ErrText(outcome.error())),
                        std::nullopt);
  }
  if (outcome->Reachable) {
    return doctor::Line("probe", doctor::kOK, Say("{0} {1}ms", target, std::to_string(outcome->RTTMS)), std::nullopt);
  }
  return doctor::Line("probe", doctor::kFail, Say("{0}", target + " " + outcome->Error), std::nullopt);
}

doctor::TunnelFact DoctorTunnelFact(const base::Context& ctx, const std::vector<std::string>& links,
                                    const std::function<base::Result<bool>(const base::Context&)>& tunnel_healthy,
                                    const std::function<base::Result<coreapi::ProbeResult>(
                                        const base::Context&, const std::string&, std::int64_t)>& probe) {
  doctor::TunnelFact fact;
  auto healthy = tunnel_healthy(ctx);
  if (!healthy) {
    fact.Err = ErrText(healthy.error());
    return fact;
  }
  if (*healthy) {
    fact.Healthy = true;
    return fact;
  }
  if (links.empty()) {
    fact.AnswerErr = "this check could not read the server list; run sudo trelm doctor to check the server";
    return fact;
  }
  for (const std::string& link : links) {
    if (!linkkind::AnswersTCP(linkkind::Kind(link))) continue;
    const auto host = setup::LinkHost(link);
    const std::int64_t port = setup::LinkPort(link);
    if (!host || port == 0) {
      fact.AnswerErr = "could not read the server address from the link";
      return fact;
    }
    fact.Server = HostPortKey(*host, port);
    if (!probe) {
      fact.AnswerErr = "this check does not dial the server";
      return fact;
    }
    auto result = probe(ctx, *host, port);
    if (!result) {
      fact.AnswerErr = ErrText(result.error());
    } else {
      fact.Answer = ClassifyProbe(*result);
    }
    return fact;
  }
  fact.UDPOnly = true;
  return fact;
}

doctor::BypassRoutesFact DoctorBypassRoutesFact(const base::Context& ctx, const std::string& record_path,
                                                base::Duration command_bound) {
  doctor::BypassRoutesFact fact;
  std::vector<std::string> entries;
  auto bytes = base::ReadFileLimited(record_path, 1 << 20);
  if (!bytes && (base::IsErrno(bytes.error(), EACCES) || base::IsErrno(bytes.error(), EPERM))) {
    fact.Err = "reading them needs sudo trelm doctor";
    return fact;
  }
  if (!bytes && !base::IsErrno(bytes.error(), ENOENT)) {
    fact.Err = ErrText(bytes.error());
    return fact;
  }
  if (bytes) {
    auto list = ParseBypassRecord(*bytes);
    if (!list) {
      fact.Err = "trelm's record of its bypass routes is unreadable";
      return fact;
    }
    entries = std::move(*list);
  }
  auto gateway = [&] {
    auto route = Bounded(ctx, command_bound, [](const base::Context& c) { return hostnet::DarwinDefaultRoute(c); });
    return route ? route->gateway : std::string();
  };
  if (entries.empty()) {
    fact.Gateway = gateway();
    return fact;
  }
  auto table = Bounded(ctx, command_bound, [](const base::Context& c) {
    return platform::RunSystemCommand(c, "netstat", {"-rn", "-f", "inet"}, platform::CommandStreams::kStdoutOnly);
  });
  if (!table || !table->Success()) {
    fact.Err = "the routing table could not be read: " + (table ? ErrText(table->Exit().error()) : ErrText(table.error()));
    return fact;
  }
  return doctor::BypassRoutesFromTable(table->output, entries, gateway());
}

doctor::Facts CollectDoctorFactsWith(const base::Context& parent, const std::string& config_path,
                                     const guardianapi::Status& status, const DoctorCollectorDeps& deps) {
  auto [ctx, cancel] = base::WithTimeout(parent, deps.bounds.budget);
  const DoctorBounds& bounds = deps.bounds;
  doctor::Facts facts;
  facts.Version = status.GuardianVersion;
  facts.ConfigPath = config_path;
  facts.Darwin = true;
  const std::string socket = deps.SockPath();

  auto bytes = config::ReadFile(config_path);
  if (!bytes) {
    facts.Config = ReadFailureFact(bytes.error());
    facts.GuardianRules = {.Review = std::nullopt,
                           .ConfigPath = config_path,
                           .Err = "guardian cannot read this config either: " + ErrText(bytes.error())};
  } else {
    struct stat info {};
    if (::stat(config_path.c_str(), &info) == 0) {
      facts.Config.Mode0600 = (info.st_mode & 07777) == 0600 ? tristate::Tristate::True : tristate::Tristate::False;
    }
    auto parsed = config::Parse(*bytes, config_path);
    if (!parsed) {
      facts.ParseErr = ErrText(parsed.error());
    } else {
      facts.Parsed = std::move(*parsed);
      if (!facts.Parsed->server.empty()) {
        ProbeFunc once;
        if (deps.probe) {
          once = OnceProbeOutcome([&deps, &bounds](const base::Context& c, const std::string& host, std::int64_t port) {
            return Bounded(c, bounds.probe, [&](const base::Context& b) { return deps.probe(b, host, port); });
          });
          facts.Probe = DoctorProbeCheck(ctx, facts.Parsed->server, once);
        }
        if (deps.tunnel_healthy) {
          std::function<base::Result<coreapi::ProbeResult>(const base::Context&, const std::string&, std::int64_t)>
              as_result;
          if (once) {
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
          facts.Tunnel = DoctorTunnelFact(ctx, facts.Parsed->transports, healthy, as_result);
        }
        facts.RuleReview = ReviewRulesAt(config_path);
      }
    }
  }
  if (deps.bypass_routes) facts.BypassRoutes = Bounded(ctx, bounds.command * 2, deps.bypass_routes);
  if (!config_path.empty() && deps.fleet) facts.Fleet = deps.fleet(config_path);
  facts.Service = Bounded(ctx, bounds.command, deps.service ? deps.service : LiveServiceChecks);
  auto dialled = Bounded(ctx, bounds.dial, [&](const base::Context& c) {
    return deps.dial ? deps.dial(c, socket) : DialControlSocket(c, socket);
  });
  if (!dialled) facts.StatusSocketErr = ErrText(dialled.error());
  facts.Guardian = GuardianFactOf(status);
  if (deps.platform) facts.Platform = Bounded(ctx, bounds.command, deps.platform);
  facts.Traffic = GuardianTrafficFact(ctx, socket, deps);
  cancel();
  return facts;
}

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
  deps.dial = DialControlSocket;
  deps.tunnel_healthy = [path](const base::Context& ctx) -> base::Result<bool> {
    auto state = coreapi::FetchRuntimeStateContext(ctx, path);
    if (!state) return base::Fail(state.error());
    return state->TunnelHealthy;
  };
  deps.bypass_routes = [](const base::Context& ctx) {
    return DoctorBypassRoutesFact(ctx, std::string(kBypassRecordPath), DoctorBounds{}.command);
  };
  return deps;
}

doctor::Facts CollectDoctorFacts(const base::Context& ctx, const std::string& config_path,
                                 const guardianapi::Status& status) {
  return CollectDoctorFactsWith(ctx, config_path, status, LiveDoctorDeps(std::string(coreapi::kCoreSocketPath)));
}

}  // namespace trelm::guardian
