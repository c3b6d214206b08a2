/*
 * Lists named egresses with a live check of their SOCKS5 ports, and sends add, route and remove
 * requests to the Guardian. Listing fetches the settings, probes the addresses in parallel with
 * non-blocking connects, and joins the results to the egresses by index before rendering. The
 * edits check only that their arguments are present, then share one path through changeEgress.
 * Probing dials loopback addresses only, and probeListening closes each socket that startProbe
 * opened.
 */
#include "cli/settings/egress_commands.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <ostream>

#include "base/duration.h"
#include "base/host_port.h"
#include "base/ip_addr.h"
#include "base/strings.h"
#include "cli/guardian/settings_request_error.h"
#include "cli/settings/settings_change.h"
#include "guardianapi/client.h"

namespace trelm::cli {
namespace {

using namespace std::chrono_literals;

// Bounds the settings request only; the probes that follow have their own limit.
constexpr base::Duration kListDeadline = 10s;
// Applies to a whole round of probes, not to each address in turn.
constexpr base::Duration kProbeLimit = 300ms;
constexpr base::Duration kChangeDeadline = 60s;
// Probes open at the same time; more egresses than this are probed in rounds.
constexpr std::size_t kProbesAtOnce = 256;

// One non-blocking connect in flight.
struct pendingProbe {
  // Stays -1 when no socket was opened, which tells probeListening there is nothing to close. The
  // struct has no destructor, so copying it into a vector cannot close the descriptor early.
  int fd = -1;
  // False only while the connect is still pending; `ok` means something only once this is true.
  bool done = false;
  bool ok = false;
};

// Turns "host:port" into a socket address, or nothing unless the host is a loopback IP and the
// port is 1 to 65535. `length` is written only on success.
std::optional<sockaddr_storage> loopbackAddress(const std::string& address, socklen_t& length) {
  auto split = base::SplitHostPort(base::TrimSpace(address));
  if (!split) return std::nullopt;
  auto ip = base::ParseAddr(split->host);
  int port = 0;
  const auto* end = split->port.data() + split->port.size();
  auto [stop, failed] = std::from_chars(split->port.data(), end, port);
  // `stop != end` rejects trailing text: "1080x" parses as 1080 but stops at the x. An empty port
  // fails in from_chars, and 70000 parses but is out of range.
  if (!ip || !ip->IsLoopback() || failed != std::errc() || stop != end || port < 1 ||
      port > 65535) {
    return std::nullopt;
  }
  // Zeroed so that the fields not set below, such as the IPv6 flow and scope, hold no stray bytes.
  sockaddr_storage storage{};
  // An IPv4-mapped IPv6 address becomes plain IPv4 here, so the family chosen below is AF_INET.
  const base::IPAddr plain = ip->Unmap();
  if (plain.Is4()) {
    auto* in = reinterpret_cast<sockaddr_in*>(&storage);
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<std::uint16_t>(port));
    const auto bytes = plain.As4();
    std::memcpy(&in->sin_addr, bytes.data(), bytes.size());
    length = sizeof(sockaddr_in);
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<std::uint16_t>(port));
    const auto bytes = plain.As16();
    std::memcpy(&in6->sin6_addr, bytes.data(), bytes.size());
    length = sizeof(sockaddr_in6);
  }
  return storage;
}

pendingProbe startProbe(const std::string& address) {
  // Starts as finished and failed, so each early return already reports a dead address. Only a
  // connect in progress reopens the probe.
  pendingProbe probe{.done = true};
  socklen_t length = 0;
  auto target = loopbackAddress(address, length);
  if (!target) return probe;
  probe.fd = ::socket(target->ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (probe.fd < 0) return probe;
  // A loopback connect may complete at once even on a non-blocking socket; the probe is then done
  // and never enters poll.
  if (::connect(probe.fd, reinterpret_cast<const sockaddr*>(&*target), length) == 0) {
    probe.ok = true;
  } else if (errno == EINPROGRESS) {
    probe.done = false;
  }
  return probe;
}

// Writability alone does not prove a connection, since a refused connect also wakes poll. SO_ERROR
// holds the outcome: 0 when connected, ECONNREFUSED when nobody listens.
bool connectSucceeded(int fd) {
  int error = 0;
  socklen_t length = sizeof(error);
  return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}

void waitForProbes(std::vector<pendingProbe>& probes, base::Duration limit) {
  // Fixed once, so repeated wake-ups cannot stretch the wait: with a 300ms limit and a wake-up at
  // 120ms, the next poll waits at most 180ms.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::vector<pollfd> waiting;
    // Parallel to `waiting`, since finished probes are skipped and the indexes differ from those
    // of `probes`. The pointers stay valid because `probes` is not resized here.
    std::vector<pendingProbe*> owners;
    for (auto& probe : probes) {
      if (probe.done) continue;
      waiting.push_back({.fd = probe.fd, .events = POLLOUT, .revents = 0});
      owners.push_back(&probe);
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Ends when nothing is pending or time is up. A remainder under 1ms truncates to 0 and ends it
    // too; probes still pending keep `done` false.
    if (waiting.empty() || left <= 0ms) return;
    const int ready = ::poll(waiting.data(), waiting.size(), static_cast<int>(left.count()));
    // An interrupted poll is retried with the time left: revents started at 0, so the loop below
    // changes nothing on that pass.
    if (ready < 0 && errno != EINTR) return;
    for (std::size_t i = 0; i < waiting.size(); ++i) {
      // Any event counts, including POLLERR and POLLHUP, which poll reports without being asked.
      if (waiting[i].revents == 0) continue;
      owners[i]->done = true;
      owners[i]->ok = connectSucceeded(waiting[i].fd);
    }
  }
}

// The egress name and the address argument, trimmed; empty when either is missing.
std::vector<std::string> trimmedArgs(const std::vector<std::string>& args, std::size_t count) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < count; ++i) {
    std::string value = i < args.size() ? std::string(base::TrimSpace(args[i])) : "";
    // One blank value empties the whole result, so callers need a single empty() test: {"office",
    // " "} with count 2 gives {}. Arguments past `count` are ignored.
    if (value.empty()) return {};
    out.push_back(std::move(value));
  }
  return out;
}

base::Status changeEgress(const base::Context& ctx, const std::string& socket,
                          const std::string& done, const guardianapi::SettingsChange& change,
                          std::ostream& out) {
  // Keeps the socket, time bound and wording the same for the three edits; callers supply just the
  // change and its success text. `out` is lent by pointer for progress, so it must outlive the
  // call.
  return changeSettings(ctx,
                        guardianAsk{.socket = socket,
                                    .what = "change the egresses",
                                    .bound = kChangeDeadline,
                                    .progress = &out},
                        done, out, change);
}

}  // namespace

// Returns one flag per address in input order, which callers rely on to index it. Each round has
// its own limit: 600 addresses make rounds of 256, 256 and 88, taking up to about three times
// `limit`.
std::vector<bool> probeListening(const std::vector<std::string>& addresses, base::Duration limit) {
  std::vector<bool> alive;
  for (std::size_t first = 0; first < addresses.size(); first += kProbesAtOnce) {
    std::vector<pendingProbe> probes;
    for (std::size_t i = first; i < std::min(addresses.size(), first + kProbesAtOnce); ++i) {
      probes.push_back(startProbe(addresses[i]));
    }
    waitForProbes(probes, limit);
    for (auto& probe : probes) {
      // A probe that ran out of time has `done` false and counts as not listening.
      alive.push_back(probe.done && probe.ok);
      // Closing within the round keeps at most kProbesAtOnce probe sockets open.
      if (probe.fd >= 0) ::close(probe.fd);
    }
  }
  return alive;
}

base::Status dialLoopback(const std::string& address, base::Duration limit) {
  // One address in gives exactly one flag out, so front() is valid. An address that
  // loopbackAddress rejects is never dialled and ends in the error below.
  if (probeListening({address}, limit).front()) return base::Ok();
  return base::Fail(base::Errorf("nothing accepted a connection on {} within {}", address,
                                 base::FormatDuration(limit)));
}

std::string renderEgressList(const std::vector<guardianapi::Egress>& egresses,
                             const std::map<std::string, bool, std::less<>>& alive) {
  if (egresses.empty()) {
    return "No named egresses are configured.\n\nThey are the fallback for when a mesh like "
           "Tailscale will not work — if a mesh works, use the mesh\n(turn on a subnet router on "
           "that internal machine or on the VPS — trelm does not get in its way).\n\nIf you "
           "really need one:\n  trelm egress add office 127.0.0.1:1080\n  trelm egress route "
           "office 10.84.0.0/16\n";
  }
  std::string out = "Named egresses:\n";
  for (const auto& egress : egresses) {
    auto found = alive.find(egress.Name);
    // A name missing from `alive` is shown as unreachable rather than being an error.
    const bool listening = found != alive.end() && found->second;
    out +=
        fmt::format("  {:<16} {:<22} {}\n", egress.Name, egress.SOCKS5,
                    listening ? "listening" : "unreachable — did the SOCKS5 you had open go away?");
    if (egress.Routes.empty()) {
      out += "    (nothing has been handed to it yet — it does nothing right now)\n";
    }
    for (const auto& prefix : egress.Routes) out += fmt::format("    {}\n", prefix);
  }
  out +=
      "\nThis is an allowlist: only the prefixes listed above go through an egress; every other "
      "private address goes direct as before.\n";
  return out;
}

base::Status listEgresses(const base::Context& ctx, const std::string& socket, std::ostream& out) {
  auto settings = askGuardian<guardianapi::Settings>(
      ctx, guardianAsk{.socket = socket, .what = "list the egresses", .bound = kListDeadline},
      [](const base::Context& bounded, const guardianapi::Client& client) {
        return client.GetSettings(bounded);
      });
  if (!settings) return base::Fail(settingsRequestError(settings.error()));
  std::vector<std::string> addresses;
  for (const auto& egress : settings->Egresses) addresses.push_back(egress.SOCKS5);
  // Runs after the settings request has finished, so slow ports do not use up its deadline.
  const std::vector<bool> listening = probeListening(addresses, kProbeLimit);
  std::map<std::string, bool, std::less<>> alive;
  for (std::size_t i = 0; i < settings->Egresses.size(); ++i) {
    // `addresses` was filled in the order of Egresses, so index i refers to the same egress in
    // both. The loop above must not skip entries, or states would land on the wrong names.
    alive[settings->Egresses[i].Name] = listening[i];
  }
  out << renderEgressList(settings->Egresses, alive);
  return base::Ok();
}

base::Status egressAdd(const base::Context& ctx, const std::string& socket,
                       const std::vector<std::string>& args, std::ostream& out) {
  const auto given = trimmedArgs(args, 2);
  if (given.empty()) {
    return base::Fail(base::Error(
        "usage: trelm egress add <name> <socks5>   (for example: trelm egress add office "
        "127.0.0.1:1080)"));
  }
  // {0} appears twice so the hint can be typed as shown: "office" yields "trelm egress route
  // office <prefix>". The address is passed on as given apart from trimming.
  return changeEgress(ctx, socket,
                      fmt::format("✓ egress {0} → {1}\n  Next: trelm egress route {0} <prefix>\n",
                                  given[0], given[1]),
                      {.Action = "egress_add", .Name = given[0], .SOCKS5 = given[1]}, out);
}

base::Status egressRoute(const base::Context& ctx, const std::string& socket,
                         const std::vector<std::string>& args, std::ostream& out) {
  const auto given = trimmedArgs(args, 2);
  if (given.empty()) {
    return base::Fail(base::Error(
        "usage: trelm egress route <name> <cidr>   (for example: trelm egress route office "
        "10.84.0.0/16)"));
  }
  // The arguments come as name then prefix, but the message puts the prefix first, hence given[1]
  // before given[0].
  return changeEgress(ctx, socket,
                      fmt::format("✓ {} is now handed to the egress {}\n", given[1], given[0]),
                      {.Action = "egress_route", .Name = given[0], .CIDR = given[1]}, out);
}

base::Status egressRemove(const base::Context& ctx, const std::string& socket,
                          const std::vector<std::string>& args, std::ostream& out) {
  // Only the name is needed; the request carries no prefixes, although the success text says they
  // go too.
  const auto given = trimmedArgs(args, 1);
  if (given.empty()) return base::Fail(base::Error("usage: trelm egress rm <name>"));
  return changeEgress(
      ctx, socket,
      fmt::format("✓ deleted the egress {}, along with the prefixes handed to it\n", given[0]),
      {.Action = "egress_remove", .Name = given[0]}, out);
}

}  // namespace trelm::cli
