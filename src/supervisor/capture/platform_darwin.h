// The Core's macOS layer: opening the utun device, the dialer for direct connections, the
// first capture of the machine's traffic (`Hijack`, which returns the restore action) and the
// re-capture in place (`RehijackRoutes`). Every operation reads the system afresh; the only
// state is the capture record of the routes installed, which every capture keeps up to date
// and the restore removes. Route changes go through the `route` command, the utun address
// through `ifconfig`.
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
#include "platform/device_handover.h"
#include "supervisor/capture/route_plan.h"
#include "supervisor/capture/route_record.h"
#include "supervisor/capture/tun_handle.h"
#include "tun/device_endpoint.h"
#include "tun/event_loop.h"

namespace trelm::supervisor {

// A re-capture that failed before it touched any route wraps this.
inline const base::Sentinel ErrRehijackNoChange{"rehijack left the installed routes unchanged"};

using RouteArgs = std::vector<std::string>;

// Runs a system program with a context (the underlay rebind's runner).
using SystemCommandRunner = std::function<base::Status(
    const base::Context&, const std::string& program, const std::vector<std::string>& args)>;

struct OpenedTUN {
  std::shared_ptr<tun::DeviceEndpoint> endpoint;  // the stack's link endpoint
  detail::tunHandle handle;
  std::function<void()> close;  // closes the endpoint and the device; safe to call twice
  // A duplicate of the device's descriptor, for the hand-over to the Guardian; what is left
  // of it (nothing once moved out) closes with the device.
  std::shared_ptr<platform::OwnedDevice> device;
};

// What the platform reads and runs; the real ones unless a test swaps one. A long plan runs
// `route`, `routeQuiet` and `lookupRoute` from several threads at once.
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
  // The route a destination takes now (`route -n get`), IPv6 when the flag is set.
  std::function<base::Result<hostnet::RouteSelection>(const std::string&, bool)> lookupRoute;
  std::string ledgerPath;
  std::string routeRecordPath;  // the capture record (kCaptureRoutesPath)

  static DarwinSystem Real();
};

class DarwinPlatform {
 public:
  DarwinPlatform() : DarwinPlatform(DarwinSystem::Real()) {}
  // Copies share one capture record, read from the system's record path here. The egress
  // prefixes are the configuration's: those inside the private ranges get capture routes of
  // their own (detail::egressCapturesWithin).
  explicit DarwinPlatform(DarwinSystem system, const std::vector<std::string>& egressPrefixes = {});

  // Creates the utun device (a name not starting with "utun" lets the system pick the unit)
  // and its link endpoint on `loop`. The address is only recorded in the handle. Errors:
  // "creating the utun (needs root): %w".
  base::Result<OpenedTUN> OpenTUN(tun::EventLoop& loop, const std::string& name,
                                  const std::string& addr, std::uint32_t mtu) const;

  // Direct connections, bound to the interface of the default route as read now (not bound
  // at all when it cannot be read).
  hostnet::BoundInterfaceDialer DirectDialer() const;

  // Addresses the utun, records the bypass entries, installs the capture plan and returns
  // the action that tears down every route the capture record then holds (re-captures
  // included). The user bypass entries are read with ReadUserBypass first; a refused entry
  // changes nothing. A user entry whose destination already leaves straight onto a link or
  // through the physical interface keeps that route. Errors: the refused entry, "probing the
  // default gateway: %w", "configuring the utun address: %w", or the plan's "route %s: %w"
  // after the routes already installed are removed again; when `stop` ends during the
  // installation, its error after the same removal.
  base::Result<std::function<void()>> Hijack(
      const detail::tunHandle& t, const std::vector<std::string>& serverBypass,
      const std::vector<std::string>& userBypass,
      const base::Context& stop = base::Context::Background()) const;

  // `run`, with every route a successful `route` add installs, and every one a successful
  // delete removes, kept in the capture record: the path recovery moves routes too.
  SystemCommandRunner RecordingRoutes(SystemCommandRunner run) const;
  // Keeps one `route` change (its arguments) that succeeded elsewhere in the capture record.
  void RecordRouteChange(const std::vector<std::string>& args) const;

  // Reinstalls the plan (without hand-off) for the bypass lists now wanted, keeping the
  // capture record up to date. Failures before any route changed wrap ErrRehijackNoChange;
  // once `abandoned` says so, it stops before its next route (detail::ErrRecaptureAbandoned).
  base::Status RehijackRoutes(const detail::tunHandle& t,
                              const std::vector<std::string>& serverBypass,
                              const std::vector<std::string>& userBypass,
                              const std::function<bool()>& abandoned = {}) const;

 private:
  std::string Gateway6For(const std::vector<std::string>& serverBypass,
                          const std::vector<std::string>& userBypass) const;
  detail::routeInstallContext InstallContext(const std::string& physicalDev,
                                             const detail::bypassLedger& ledger) const;

  DarwinSystem system_;
  std::shared_ptr<detail::captureRouteRecord> record_;
  std::vector<std::string> egressCaptures_;
};

// Removes what a Core that never reached its stop left of its capture: every route of the
// capture record at `system.routeRecordPath` (the private ranges, the scoped default, the
// bypass routes, both halves and the IPv6 reject halves it had installed), and nothing else.
// Server routes named by the Guardian's hand-off are its barrier's now: they leave the record
// and stay. Run at the Core's start once no other Core serves, and by the Guardian at its
// own start.
void RemoveHijackResidue(const DarwinSystem& system = DarwinSystem::Real());

namespace detail {

// Whether the host has an IPv6 address other than "::1" (link-local ones count).
base::Result<bool> ipv6HostEnabledWithError();
bool ipv6HostEnabled();
// Whether the capture rejects IPv6: when the host has it, and when the interfaces cannot be
// listed (an unknown answer must not leave IPv6 open).
bool ipv6Blocked(const base::Result<bool>& enabled);
// The same decision over "address/bits" texts.
bool hasIPv6Address(const std::vector<std::string>& addresses);

// The arguments that delete what `route` arguments of an add install ("-n" "add" and the
// destination's arguments up to its prefix or "default"); empty for anything else.
std::vector<std::string> deleteArgsOfAdd(const std::vector<std::string>& add);

// The utun address without its "/len".
std::string tunAddress(const std::string& addr);

}  // namespace detail
}  // namespace trelm::supervisor
