// The uplink the deep test captures on and the identity that tells whether Wi-Fi came back
// on the same network.
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <array>
#include <cstring>

#include "base/process.h"
#include "base/strings.h"
#include "hostnet/route_lookup.h"
#include "leakserve/canary.h"
#include "platform/interface_names.h"
#include "platform/system_command.h"

namespace trelm::leakserve {
namespace {

// Compared with the start of the device name, so "utun" covers utun4 and "lo" covers lo0. "tun"
// does not cover utun4, which is why both are listed.
constexpr std::array<std::string_view, 8> kTunnelInterfacePrefixes{"utun", "ipsec", "ppp", "tun",
                                                                    "tap",  "gif",   "stf", "lo"};
constexpr std::size_t kCommandOutputLimit = 64 << 10;

bool tunnelLike(std::string_view device) {
  for (auto prefix : kTunnelInterfacePrefixes) {
    if (device.starts_with(prefix)) return true;
  }
  return false;
}

// A macOS command's standard output, through the product's one way of running them.
std::string run(const base::Context& ctx, std::string_view name, std::vector<std::string> args) {
  auto result = platform::RunSystemCommand(ctx, name, std::move(args), platform::CommandStreams::kStdoutOnly);
  // A command that could not run, one that failed and one that printed nothing look alike to
  // callers: empty text, hence no ports or no gateway.
  if (!result || !result->Success()) return "";
  if (result->output.size() > kCommandOutputLimit) result->output.resize(kCommandOutputLimit);
  return result->output;
}

// Each line trimmed; the rest of the first that begins with `label`, trimmed.
std::vector<std::string> labelled(std::string_view output, std::string_view label, bool first_only) {
  std::vector<std::string> out;
  for (std::string_view line : base::Split(output, "\n")) {
    const std::string_view trimmed = base::TrimSpace(line);
    if (!trimmed.starts_with(label)) continue;
    out.emplace_back(base::TrimSpace(trimmed.substr(label.size())));
    if (first_only) break;
  }
  return out;
}

std::optional<base::IPPrefix> interfaceIPv4(std::string_view device) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::vector<base::IPPrefix> addrs;
  for (ifaddrs* at = list; at != nullptr; at = at->ifa_next) {
    // Entries may carry no address, and the family must be known before the cast to sockaddr_in.
    // An interface that is down counts as having no address.
    if (at->ifa_addr == nullptr || at->ifa_addr->sa_family != AF_INET || !(at->ifa_flags & IFF_UP)) continue;
    // The system's name is translated first, so device must be in the form MacInterfaceName
    // returns.
    if (platform::MacInterfaceName(at->ifa_name) != device) continue;
    std::array<std::uint8_t, 4> b{};
    std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in*>(at->ifa_addr)->sin_addr, 4);
    int bits = 32;
    if (at->ifa_netmask != nullptr) {
      bits = __builtin_popcount(reinterpret_cast<const sockaddr_in*>(at->ifa_netmask)->sin_addr.s_addr);
    }
    addrs.emplace_back(base::IPAddr::From4(b), bits);
  }
  ::freeifaddrs(list);
  return detail::FirstUplinkIPv4(addrs);
}

}  // namespace

namespace detail {

std::optional<base::IPPrefix> FirstUplinkIPv4(const std::vector<base::IPPrefix>& addrs) {
  static const base::IPPrefix kLinkLocal = *base::ParsePrefix("169.254.0.0/16");
  for (const auto& p : addrs) {
    if (!p.Addr().Is4() || kLinkLocal.Contains(p.Addr())) continue;
    return p.Masked();
  }
  return std::nullopt;
}

std::vector<std::string> ParseHardwarePorts(std::string_view output) { return labelled(output, "Device:", false); }

std::string ParseScopedGateway(std::string_view output) {
  auto found = labelled(output, "gateway:", true);
  return found.empty() ? "" : found.front();
}

}  // namespace detail

base::Result<UplinkChoice> FindUplink(const base::Context& ctx, const UplinkSources& sources) {
  // One test serves the default device and the hardware ports alike. The name is checked first
  // because a tunnel may well have an IPv4 address of its own.
  auto usable = [&](const std::string& device) -> std::optional<base::IPPrefix> {
    if (device.empty() || tunnelLike(device)) return std::nullopt;
    return sources.IPv4Of(device);
  };
  std::string device = sources.DefaultDevice(ctx);
  if (auto prefix = usable(device)) return UplinkChoice{device, *prefix};
  // The port list is fetched only once the default device has been ruled out, and its order
  // decides between several usable ports.
  for (const auto& port : sources.HardwarePorts(ctx)) {
    if (auto prefix = usable(port)) return UplinkChoice{port, *prefix};
  }
  return base::Fail(ErrNoUplink);
}

base::Result<Uplink> NetworkIdentityFrom(const base::Context& ctx, const UplinkSources& sources) {
  auto choice = FindUplink(ctx, sources);
  if (!choice) return base::Fail(choice.error());
  return Uplink{.Device = choice->device,
                .Identity = choice->prefix.String() + "|" + sources.ScopedGateway(ctx, choice->device)};
}

UplinkSources LiveUplinkSources() {
  return UplinkSources{
      .DefaultDevice =
          [](const base::Context& ctx) {
            auto route = hostnet::PhysicalDefaultRoute(ctx);
            return route ? route->interface : std::string();
          },
      .HardwarePorts =
          [](const base::Context& ctx) {
            return detail::ParseHardwarePorts(run(ctx, "/usr/sbin/networksetup", {"-listallhardwareports"}));
          },
      .IPv4Of = interfaceIPv4,
      .ScopedGateway =
          [](const base::Context& ctx, std::string_view device) {
            // The -ifscope option ties the query to this device, so the answer is its own gateway
            // even while the overall default route runs through a tunnel.
            return detail::ParseScopedGateway(
                run(ctx, "/sbin/route", {"-n", "get", "-ifscope", std::string(device), "default"}));
          },
  };
}

base::Result<Uplink> LiveNetworkIdentity(const base::Context& ctx) {
  return NetworkIdentityFrom(ctx, LiveUplinkSources());
}

}  // namespace trelm::leakserve
