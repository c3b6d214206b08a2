/*
 * Asks a list of target URLs over up to two network paths, the current route and a physical
 * interface outside any tunnel, and turns each attempt into a probe with a state and a detail.
 * CollectReach goes through the paths, ProbeReach through the targets and ProbeOne makes the
 * single request, one after another under a common time limit. The bypass path exists only if
 * WithBypass was called first: it finds the uplink and binds a dialer to it, over which host names
 * are resolved as well.
 */
#include "leakserve/reach.h"

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/host_port.h"
#include "base/ip_addr.h"
#include "base/url.h"
#include "hostnet/bound_dialer.h"
#include "hostnet/socket_conn.h"
#include "hostnet/socket_dial.h"
#include "leakcheck/judge.h"
#include "leakserve/canary.h"
#include "leakserve/https_get.h"

namespace trelm::leakserve {
namespace {

using leakcheck::ReachState;

// Given as an address, since a name would itself have to be resolved first.
constexpr std::string_view kBypassResolver = "1.1.1.1:53";
constexpr auto kResolveLimit = std::chrono::seconds(4);

// The dial pointer leads into the ReachDeps handed to Paths, so a path must not outlive it.
struct ReachPath {
  const DialFunc* dial;
  std::string_view name;
};

std::vector<ReachPath> Paths(const ReachDeps& deps) {
  std::vector<ReachPath> paths;
  if (deps.CurrentDial) paths.push_back({&deps.CurrentDial, "current"});
  if (deps.BypassDial) paths.push_back({&deps.BypassDial, "bypass"});
  return paths;
}

// A URL the probe can send to: http or https with a host.
std::optional<base::URL> ProbeURL(std::string_view raw) {
  auto url = base::ParseURL(raw);
  if (!url || (url->scheme != "https" && url->scheme != "http") || url->Hostname().empty()) return std::nullopt;
  return *url;
}

std::string DialAddress(const base::URL& url) {
  const std::string port = url.Port();
  return base::JoinHostPort(url.Hostname(), port.empty() ? (url.scheme == "https" ? "443" : "80") : port);
}

// Separates failures that say something about the target from those that do not. On the bypass
// path a failed lookup, or a dial that failed before leaving this machine, leaves the state
// undetermined; other failures, and all those on the current path, are judged as a failed send.
leakcheck::ReachProbe SendingFailed(leakcheck::ReachProbe probe, const base::Error& err) {
  if (probe.Path == "bypass" && base::Is(err, ErrBypassResolve)) {
    probe.State = ReachState::ReachUndetermined;
    probe.Detail = std::string(ErrBypassResolve.text());
  } else if (probe.Path == "bypass" && hostnet::DialFailedBeforeLeavingThisMachine(err)) {
    probe.State = ReachState::ReachUndetermined;
    probe.Detail = "trelm could not send from the physical network interface";
  } else {
    probe.State = leakcheck::JudgeReach(0, "", true);
    probe.Detail = "this path could not be reached";
  }
  return probe;
}

// Sends a single query and reads a single reply without a retry, so a lost packet ends as an error
// at the deadline.
base::Result<std::vector<std::string>> ResolveOver(const base::Context& parent, const hostnet::ContextDialer& bound,
                                                   const std::string& resolver, std::string_view host) {
  auto [ctx, cancel] = base::WithTimeout(parent, kResolveLimit);
  auto conn = bound.DialContext(ctx, "udp4", resolver);
  // The context covers the dial alone. From here on the deadline set on the connection bounds the
  // write and the read, so the two limits add up.
  cancel();
  if (!conn) return base::Fail(conn.error());
  // Two random bytes form the 16-bit id: 0x12 and 0x34 give 0x1234. AAnswers is handed the same id
  // with the reply.
  const auto id = static_cast<std::uint16_t>(static_cast<std::uint8_t>(base::RandomBytes(1)[0]) << 8 |
                                             static_cast<std::uint8_t>(base::RandomBytes(1)[0]));
  (void)(*conn)->SetDeadline(base::RealClock().Now() + kResolveLimit);
  const std::string query = detail::AQuery(host, id);
  if (auto sent = (*conn)->Write(std::as_bytes(std::span(query.data(), query.size()))); !sent) {
    return base::Fail(sent.error());
  }
  std::array<std::byte, 1500> reply;
  auto got = (*conn)->Read(reply);
  (void)(*conn)->Close();
  if (!got) return base::Fail(got.error());
  return detail::AAnswers(std::string_view(reinterpret_cast<const char*>(reply.data()), *got), id);
}

}  // namespace

// Reports whatever goes wrong as a probe and not as an error, so one bad target does not stop the
// rest. A URL that ProbeURL refuses is settled before anything is sent.
leakcheck::ReachProbe ProbeOne(const base::Context& parent, const DialFunc& dial, const leakcheck::ReachTarget& target,
                               std::string_view path) {
  leakcheck::ReachProbe probe{.TargetID = target.ID, .Path = std::string(path)};
  auto url = ProbeURL(target.URL);
  if (!url) {
    probe.State = ReachState::ReachUnreachable;
    probe.Detail = "this target URL could not be parsed";
    return probe;
  }
  // One time-out spans the dial and the HTTP exchange together, so a slow dial leaves less time
  // for the answer.
  auto [ctx, cancel] = base::WithTimeout(parent, kProbeTimeout);
  auto conn = dial(ctx, "tcp", DialAddress(*url));
  if (!conn) {
    cancel();
    return SendingFailed(std::move(probe), conn.error());
  }
  auto answer = detail::HttpGet(ctx, **conn, *url, kMaxReachBody);
  (void)(*conn)->Close();
  cancel();
  if (!answer) return SendingFailed(std::move(probe), answer.error());
  probe.State = leakcheck::JudgeReach(answer->status, answer->body, false);
  probe.Detail = fmt::format("HTTP {}", answer->status);
  return probe;
}

std::vector<leakcheck::ReachProbe> ProbeReach(const base::Context& ctx, const DialFunc& dial, std::string_view path) {
  std::vector<leakcheck::ReachProbe> probes;
  for (const auto& target : leakcheck::ReachTargets()) probes.push_back(ProbeOne(ctx, dial, target, path));
  return probes;
}

// Probes run one after another, so the time-outs add up: three targets over two paths would give
// six times kProbeTimeout plus the slack.
base::Duration ReachBudgetFor(const ReachDeps& deps) {
  return static_cast<long>(leakcheck::ReachTargets().size() * Paths(deps).size()) * kProbeTimeout + kReachBudgetSlack;
}

std::vector<leakcheck::ReachProbe> CollectReach(const base::Context& parent, const ReachDeps& deps) {
  const auto paths = Paths(deps);
  if (paths.empty()) return {};
  // As the limit has room for every probe to time out, a slow current path does not eat up the
  // time of the bypass path.
  auto [ctx, cancel] = base::WithTimeout(parent, ReachBudgetFor(deps));
  std::vector<leakcheck::ReachProbe> probes;
  for (const auto& path : paths) {
    auto some = ProbeReach(ctx, *path.dial, path.name);
    probes.insert(probes.end(), some.begin(), some.end());
  }
  cancel();
  return probes;
}

namespace detail {

// The returned function shares ownership of the dialer, so it can be called after its maker has
// let go of it. It ignores the network it is asked for and dials tcp4.
DialFunc BypassDialOver(std::shared_ptr<const hostnet::ContextDialer> bound, std::string resolver) {
  return [bound, resolver](const base::Context& ctx, std::string_view, std::string_view address)
             -> base::Result<std::unique_ptr<hostnet::Conn>> {
    auto split = base::SplitHostPort(address);
    if (!split) return base::Fail(split.error());
    if (base::ParseAddr(split->host)) return bound->DialContext(ctx, "tcp4", address);
    auto addresses = ResolveOver(ctx, *bound, resolver, split->host);
    if (!addresses) {
      // SendingFailed looks for ErrBypassResolve, so both lookup failures carry it; without it
      // they would not be recognised as failed lookups.
      return base::Fail(base::Errorf("{} ({}): {}", base::Error(ErrBypassResolve), split->host, addresses.error()));
    }
    if (addresses->empty()) return base::Fail(base::Errorf("{} ({}): no IPv4 address", base::Error(ErrBypassResolve), split->host));
    base::Result<std::unique_ptr<hostnet::Conn>> last = base::Fail(base::Error("no address"));
    // Addresses are tried in the order of the reply and the first that connects is used. If none
    // does, the error of the last one is returned.
    for (const auto& ip : *addresses) {
      last = bound->DialContext(ctx, "tcp4", base::JoinHostPort(ip, split->port));
      if (last) return last;
    }
    return last;
  };
}

}  // namespace detail

base::Result<ReachDeps> WithBypass(const base::Context& ctx, ReachDeps deps) {
  return WithBypassOver(ctx, std::move(deps), LiveUplinkSources());
}

base::Result<ReachDeps> WithBypassOver(const base::Context& ctx, ReachDeps deps, const UplinkSources& uplinks) {
  // The uplink as the deep test picks it: under another VPN the default route is the tunnel's.
  auto uplink = FindUplink(ctx, uplinks);
  if (!uplink) {
    if (base::Is(uplink.error(), ErrNoUplink)) {
      return base::Fail(base::Error(
          "no physical network interface was found to compare with: every route leads into a tunnel, or no "
          "interface outside one has an IPv4 address"));
    }
    return base::Fail(base::Errorf("finding the physical network interface: {}", uplink.error()));
  }
  auto bound = hostnet::InterfaceDialer(uplink->device);
  if (!bound) return base::Fail(bound.error());
  // Asked only after the interface has been found and bound, so a missing uplink is reported even
  // when nothing would be probed.
  if (!deps.WillProbe()) return deps;
  deps.BypassDial = detail::BypassDialOver(std::make_shared<hostnet::BoundInterfaceDialer>(std::move(*bound)),
                                           std::string(kBypassResolver));
  return deps;
}

// Leaves BypassDial unset, so CollectReach probes the current path alone until WithBypass has
// filled it in.
ReachDeps LiveReachDeps() {
  return ReachDeps{.CurrentDial = [](const base::Context& ctx, std::string_view network, std::string_view address)
                       -> base::Result<std::unique_ptr<hostnet::Conn>> {
    auto socket = hostnet::Dial(ctx, network, address);
    if (!socket) return base::Fail(socket.error());
    auto conn = hostnet::SocketConn::Adopt(std::move(*socket));
    if (!conn) return base::Fail(conn.error());
    return std::unique_ptr<hostnet::Conn>(std::move(*conn));
  }};
}

}  // namespace trelm::leakserve
