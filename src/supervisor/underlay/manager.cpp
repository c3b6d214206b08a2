/*
 * Keeps the tunnel's capture of the Mac's traffic in place while the network beneath it changes.
 * Observe reads the default route and its interface into a snapshot; Rebind takes the old and new
 * snapshots, confirms the capture and only then plans and runs the route changes. The manager
 * reaches the system through function fields that Real() fills, so each can be replaced on its
 * own. Observe and BlockIPv6 report a cancelled request as such and turn other failures into path
 * recovery errors with a code.
 */
#include "supervisor/underlay/manager.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <array>
#include <bit>
#include <memory>

#include <fmt/format.h>

#include "base/process.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/system_error.h"
#include "platform/system_command.h"
#include "supervisor/capture/platform_darwin.h"
#include "supervisor/capture/route_plan.h"
#include "supervisor/underlay/recovery_error.h"
#include "supervisor/underlay/rebind_plan.h"

namespace trelm::supervisor::detail {

namespace {

// A failure to read the network is reported without its cause, unless it is the request's
// own end (the caller went away or ran out of time).
base::Error darwinNetworkUnavailable(const base::Context& ctx, const base::Error& err) {
  // The context is asked first, since a command cut short by it may fail with an error that does
  // not say so.
  if (auto ended = ctx.Err()) return *ended;
  if (base::Is(err, base::ErrCanceled) || base::Is(err, base::ErrDeadlineExceeded)) return err;
  return NewPathRecoveryError(kCodeNetworkUnavailable, "");
}

base::Error captureMissing(std::string detail) {
  return NewPathRecoveryError(kCodeCaptureMissing, std::move(detail));
}

// One address from each half of the IPv4 space, because the capture is two routes, 0/1 and
// 128.0/1, and either can be missing by itself. The IPv6 pair covers ::/1 and 8000::/1 in the same
// way.
constexpr std::array<std::string_view, 2> kIPv4Probes = {"1.1.1.1", "129.1.1.1"};
constexpr std::array<std::string_view, 2> kIPv6Probes = {"2001:4860:4860::8888", "9000::1"};
constexpr std::array<std::string_view, 2> kCaptureHalves = {"0/1", "128.0/1"};

}  // namespace

darwinUnderlayManager darwinUnderlayManager::Real() {
  darwinUnderlayManager m;
  m.runner = darwinCommandRunner;
  m.defaultRoute = hostnet::DarwinDefaultRoute;
  m.interfacePrefixes = darwinInterfacePrefixes;
  m.routeLookup = hostnet::DarwinRouteLookup;
  m.ipv4Table = darwinIPv4RoutingTable;
  m.ipv6Capability = ipv6HostEnabledWithError;
  return m;
}

base::Result<UnderlaySnapshot> darwinUnderlayManager::Observe(const base::Context& ctx) {
  auto route = defaultRoute(ctx);
  if (!route) return base::Fail(darwinNetworkUnavailable(ctx, route.error()));
  auto prefixes = interfacePrefixes(route->interface);
  if (!prefixes) return base::Fail(darwinNetworkUnavailable(ctx, prefixes.error()));
  auto gateway = base::ParseAddr(base::TrimSpace(route->gateway));
  if (!gateway) return base::Fail(darwinNetworkUnavailable(ctx, gateway.error()));
  auto snapshot = newUnderlaySnapshot(route->interface, *gateway, *prefixes);
  if (!snapshot) return base::Fail(darwinNetworkUnavailable(ctx, snapshot.error()));
  return snapshot;
}

base::Status darwinUnderlayManager::ValidateCapture(const base::Context& ctx,
                                                    const tunHandle& tun) {
  for (std::string_view probe : kIPv4Probes) {
    auto selected = routeLookup(ctx, probe, false);
    if (!selected) {
      return base::Fail(captureMissing(
          fmt::format("query IPv4 capture for {}: {}", probe, selected.error().message())));
    }
    if (selected->interface == tun.Name) continue;
    // A loopback reject here is the barrier, which hides the capture routes from a route lookup.
    // The routing table still lists them, and that check covers both halves, so no further probe
    // is made.
    if (selected->reject && selected->gateway == "127.0.0.1") {
      return validateCaptureBeneathBarrier(ctx, tun);
    }
    return base::Fail(captureMissing(fmt::format("IPv4 capture for {} selected {}, want {}", probe,
                                                 base::Quote(selected->interface),
                                                 base::Quote(tun.Name))));
  }
  if (!ipv6Blocked(ipv6Capability())) return base::Ok();
  for (std::string_view probe : kIPv6Probes) {
    auto selected = routeLookup(ctx, probe, true);
    if (!selected) {
      return base::Fail(captureMissing(
          fmt::format("query IPv6 capture for {}: {}", probe, selected.error().message())));
    }
    // IPv6 is refused, not tunnelled, so a good answer is a reject route through ::1; a route into
    // the tunnel would fail too.
    if (!selected->reject || selected->gateway != "::1") {
      return base::Fail(captureMissing(fmt::format("IPv6 capture for {} is not trelm reject", probe)));
    }
  }
  return base::Ok();
}

// The two halves are more specific than a default route and so win over it without replacing it. A
// failure ends the loop at once, and a half already in place stays.
base::Status darwinUnderlayManager::BlockIPv6(const base::Context& ctx) {
  if (!ipv6Blocked(ipv6Capability())) return base::Ok();
  const routeRunner route = [&](const std::vector<std::string>& args) {
    return runner(ctx, "route", args);
  };
  for (const auto& half : darwinIPv6RejectSpecs()) {
    if (auto put = changeOrAddRoute(half, route); !put) {
      if (auto ended = ctx.Err()) return base::Fail(*ended);
      return base::Fail(captureMissing(fmt::format(
          "block IPv6: route {}: {}", base::JoinStrings(half.add, " "), put.error().message())));
    }
  }
  return base::Ok();
}

base::Status darwinUnderlayManager::validateCaptureBeneathBarrier(const base::Context& ctx,
                                                                  const tunHandle& tun) {
  auto table = ipv4Table(ctx);
  if (!table) {
    return base::Fail(captureMissing(fmt::format(
        "read IPv4 routing table beneath the barrier: {}", table.error().message())));
  }
  auto interfaces = darwinSplitDefaultInterfaces(*table);
  for (std::string_view half : kCaptureHalves) {
    auto found = interfaces.find(std::string(half));
    // A half absent from the table leaves the name empty, which differs from the tunnel's and is
    // reported as such.
    std::string on = found == interfaces.end() ? "" : found->second;
    if (on != tun.Name) {
      return base::Fail(captureMissing(
          fmt::format("IPv4 capture {} beneath the barrier is on {}, want {}", half,
                      base::Quote(on), base::Quote(tun.Name))));
    }
  }
  return base::Ok();
}

base::Status darwinUnderlayManager::Rebind(const base::Context& ctx, const tunHandle& tun,
                                           const UnderlaySnapshot& previous,
                                           const UnderlaySnapshot& next,
                                           const std::vector<std::string>& serverBypass,
                                           const std::vector<std::string>& userBypass) {
  // Nothing is changed until the capture checks out and a plan exists, so an error up to that
  // point leaves the routes as they were.
  if (auto valid = ValidateCapture(ctx, tun); !valid) return valid;
  auto plan = darwinUnderlayPlan(previous, next, serverBypass, userBypass);
  if (!plan) return base::Fail(NewPathRecoveryError(kCodeUnderlayRebindFailed, plan.error().message()));
  return executeDarwinUnderlayPlan(ctx, runner, *plan);
}

base::Status darwinCommandRunner(const base::Context& ctx, const std::string& program,
                                 const std::vector<std::string>& args) {
  base::ProcessSpec spec = platform::SystemCommand(program, args);
  spec.Combined();
  auto result = base::RunProcess(ctx, std::move(spec));
  if (!result) return base::Fail(result.error());
  // When the context ended the run, its error is the cause and the exit status a mere effect.
  // Without one, the status decides.
  if (result->context_ended) {
    if (auto ended = ctx.Err()) return base::Fail(*ended);
  }
  auto status = result->Exit();
  if (status) return status;
  std::string_view output = base::TrimSpace(result->output);
  if (output.empty()) return status;
  return base::Fail(base::Errorf("{}: {}", status.error(), output));
}

// Both arguments are raw bytes in network order, 4 for IPv4 and 16 for IPv6. The mask becomes a
// prefix length by counting its leading ones: ff ff ff 00 gives 24.
base::Result<base::IPPrefix> darwinPrefixFromIPNet(std::string_view addr, std::string_view mask) {
  if (addr.empty()) return base::Fail(base::Error("nil interface address"));
  int ones = 0;
  bool zeros = false;
  for (unsigned char byte : mask) {
    for (int bit = 7; bit >= 0; --bit) {
      bool set = (byte >> bit) & 1U;
      // A one after a zero means the mask has a hole: ff 00 ff 00 is refused at its third byte.
      if (set && zeros) return base::Fail(base::Error("invalid interface mask"));
      if (set) ++ones; else zeros = true;
    }
  }
  // Also catches an empty mask, for which the loop never ran.
  if (ones == 0) return base::Fail(base::Error("invalid interface mask"));
  auto ip = base::IPAddr::FromBytes(
      std::span(reinterpret_cast<const uint8_t*>(addr.data()), addr.size()));
  if (!ip) return base::Fail(base::Error("invalid interface address"));
  int maskBits = static_cast<int>(mask.size() * 8);
  if (ip->Is4In6()) {
    *ip = ip->Unmap();
    // For an IPv4 address in IPv6 form, the first 96 bits are the mapping prefix, so a 16-byte
    // mask with 120 ones becomes 24 of 32. A 4-byte mask already counts IPv4 bits and is left
    // alone.
    if (maskBits == 128) {
      if (ones < 96) return base::Fail(base::Error("invalid mapped IPv4 mask"));
      ones -= 96;
      maskBits = 32;
    }
  }
  if (maskBits != ip->BitLen()) return base::Fail(base::Error("address and mask family differ"));
  return base::IPPrefix(*ip, ones);
}

namespace {
// Gives empty text for a null pointer or another family; darwinPrefixFromIPNet turns that into an
// error.
std::string sockaddrBytes(const sockaddr* sa) {
  if (sa == nullptr) return "";
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    return std::string(reinterpret_cast<const char*>(&in->sin_addr), 4);
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    return std::string(reinterpret_cast<const char*>(&in6->sin6_addr), 16);
  }
  return "";
}
}  // namespace

base::Result<std::vector<base::IPPrefix>> darwinInterfacePrefixes(const std::string& name) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return base::Fail(base::Wrap(base::ErrnoError(errno), "getifaddrs"));
  std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> owned(list, freeifaddrs);
  bool found = false;
  std::vector<base::IPPrefix> out;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_name == nullptr || name != it->ifa_name) continue;
    // Set before the address filters: an interface that exists without an IP address gives an
    // empty list, not an error.
    found = true;
    if (it->ifa_addr == nullptr) continue;
    int family = it->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    auto prefix = darwinPrefixFromIPNet(sockaddrBytes(it->ifa_addr), sockaddrBytes(it->ifa_netmask));
    if (!prefix) return base::Fail(prefix.error());
    out.push_back(*prefix);
  }
  if (!found) return base::Fail(base::Error("interface not found"));
  return out;
}

base::Result<std::string> darwinIPv4RoutingTable(const base::Context& ctx) {
  auto result = platform::RunSystemCommand(ctx, "netstat", {"-rn", "-f", "inet"},
                                           platform::CommandStreams::kStdoutOnly);
  if (!result) return base::Fail(result.error());
  if (auto status = result->Exit(); !status) return base::Fail(status.error());
  return result->output;
}

std::map<std::string, std::string> darwinSplitDefaultInterfaces(std::string_view table) {
  std::map<std::string, std::string> out;
  for (std::string_view line : base::Split(table, "\n")) {
    auto fields = base::Fields(line);
    // The fourth column, the interface, is needed below; shorter lines such as titles and blanks
    // are passed over.
    if (fields.size() < 4) continue;
    if (fields[0] != "0/1" && fields[0] != "128.0/1") continue;
    // A row for 0/1 on utun4 maps 0/1 to utun4. If a destination occurs twice, the later row wins.
    out[std::string(fields[0])] = std::string(fields[3]);
  }
  return out;
}

}  // namespace trelm::supervisor::detail
