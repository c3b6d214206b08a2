// The Core's macOS layer: opening the utun device, the dialer for direct connections, the
// first capture of the machine's traffic (`Hijack`, which returns the restore action) and the
// re-capture in place (`RehijackRoutes`). Every operation reads the system afresh; route
// changes go through the `route` command, the utun address through `ifconfig`.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "hostnet/bound_dialer.h"
#include "hostnet/route_lookup.h"
#include "supervisor/capture/tun_handle.h"
#include "tun/device_endpoint.h"
#include "tun/event_loop.h"

namespace trelm::supervisor {

// A re-capture that failed before it touched any route wraps this.
inline const base::Sentinel ErrRehijackNoChange{"rehijack left the installed routes unchanged"};

using RouteArgs = std::vector<std::string>;

struct OpenedTUN {
  std::shared_ptr<tun::DeviceEndpoint> endpoint;  // the stack's link endpoint
  detail::tunHandle handle;
  std::function<void()> close;  // closes the endpoint and the device; safe to call twice
};

// What the platform reads and runs; the real ones unless a test swaps one.
struct DarwinSystem {
  std::function<base::Result<hostnet::DefaultRoute>()> defaultRoute;
  // The IPv6 default route's gateway ("fe80::1%en0"); an error when there is none.
  std::function<base::Result<std::string>()> defaultGateway6;
  std::function<base::Status(const RouteArgs&)> route;       // "/sbin/route", failures reported
  std::function<base::Status(const RouteArgs&)> routeQuiet;  // `route`, output discarded
  // Runs a program (ifconfig) with the Core's own output; "%s %s: %w" on failure.
  std::function<base::Status(const std::string&, const RouteArgs&)> runCmd;
  std::function<base::Status(const std::string&, const RouteArgs&)> runCmdQuiet;
  std::function<base::Result<bool>()> ipv6HostEnabled;
  std::function<std::string()> handoff;  // the hand-off variable's value
  std::string ledgerPath;

  static DarwinSystem Real();
};

class DarwinPlatform {
 public:
  DarwinPlatform() : DarwinPlatform(DarwinSystem::Real()) {}
  explicit DarwinPlatform(DarwinSystem system) : system_(std::move(system)) {}

  // Creates the utun device (a name not starting with "utun" lets the system pick the unit)
  // and its link endpoint on `loop`. The address is only recorded in the handle. Errors:
  // "creating the utun (needs root): %w".
  base::Result<OpenedTUN> OpenTUN(tun::EventLoop& loop, const std::string& name,
                                  const std::string& addr, std::uint32_t mtu) const;

  // Direct connections, bound to the interface of the default route as read now (not bound
  // at all when it cannot be read).
  hostnet::BoundInterfaceDialer DirectDialer() const;

  // Addresses the utun, records the bypass entries, installs the capture plan and returns
  // the action that tears it down again. The user bypass entries are read with
  // ReadUserBypass first; a refused entry changes nothing. Errors: the refused entry,
  // "probing the default gateway: %w", "configuring the utun address: %w", or the plan's
  // "route %s: %w" after the routes already installed are removed again; when `stop` ends
  // during the installation, its error after the same removal.
  base::Result<std::function<void()>> Hijack(
      const detail::tunHandle& t, const std::vector<std::string>& serverBypass,
      const std::vector<std::string>& userBypass,
      const base::Context& stop = base::Context::Background()) const;

  // Reinstalls the plan (without hand-off) for the bypass lists now wanted. Failures before
  // any route changed wrap ErrRehijackNoChange.
  base::Status RehijackRoutes(const detail::tunHandle& t,
                              const std::vector<std::string>& serverBypass,
                              const std::vector<std::string>& userBypass) const;

 private:
  std::string Gateway6For(const std::vector<std::string>& serverBypass,
                          const std::vector<std::string>& userBypass) const;

  DarwinSystem system_;
};

namespace detail {

// Whether the host has an IPv6 address other than "::1" (link-local ones count).
base::Result<bool> ipv6HostEnabledWithError();
bool ipv6HostEnabled();
// The same decision over "address/bits" texts.
bool hasIPv6Address(const std::vector<std::string>& addresses);

// The utun address without its "/len".
std::string tunAddress(const std::string& addr);

}  // namespace detail
}  // namespace trelm::supervisor
