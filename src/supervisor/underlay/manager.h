// Observing the underlay, checking that the capture still sends traffic into the utun, and
// moving the bypass routes to a new underlay, behind one interface the recovery drives.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/ip_addr.h"
#include "hostnet/route_lookup.h"
#include "supervisor/capture/tun_handle.h"
#include "supervisor/underlay/snapshot.h"

namespace trelm::supervisor {

namespace detail {

class underlayManager {
 public:
  virtual ~underlayManager() = default;
  virtual base::Result<UnderlaySnapshot> Observe(const base::Context& ctx) = 0;
  virtual base::Status Rebind(const base::Context& ctx, const tunHandle& tun,
                              const UnderlaySnapshot& previous, const UnderlaySnapshot& next,
                              const std::vector<std::string>& serverBypass,
                              const std::vector<std::string>& userBypass) = 0;
  virtual base::Status ValidateCapture(const base::Context& ctx, const tunHandle& tun) = 0;
  // Decides IPv6 blocking for the network as it is now: when the host has IPv6 (or its
  // interfaces cannot be listed) the IPv6 reject halves are put in place, so a network that
  // gained IPv6 since the capture does not leak it.
  virtual base::Status BlockIPv6(const base::Context&) { return base::Ok(); }
};

// Runs a program from the search path; a failure carries the tool's trimmed output.
using commandRunner = std::function<base::Status(const base::Context&, const std::string& program,
                                                 const std::vector<std::string>& args)>;

class darwinUnderlayManager final : public underlayManager {
 public:
  commandRunner runner;
  std::function<base::Result<hostnet::DefaultRoute>(const base::Context&)> defaultRoute;
  std::function<base::Result<std::vector<base::IPPrefix>>(const std::string&)> interfacePrefixes;
  std::function<base::Result<hostnet::DarwinRouteSelection>(const base::Context&,
                                                            std::string_view, bool)>
      routeLookup;
  std::function<base::Result<std::string>(const base::Context&)> ipv4Table;
  std::function<base::Result<bool>()> ipv6Capability;

  // The manager of this machine.
  static darwinUnderlayManager Real();

  base::Result<UnderlaySnapshot> Observe(const base::Context& ctx) override;
  base::Status Rebind(const base::Context& ctx, const tunHandle& tun,
                      const UnderlaySnapshot& previous, const UnderlaySnapshot& next,
                      const std::vector<std::string>& serverBypass,
                      const std::vector<std::string>& userBypass) override;
  base::Status ValidateCapture(const base::Context& ctx, const tunHandle& tun) override;
  base::Status BlockIPv6(const base::Context& ctx) override;

 private:
  base::Status validateCaptureBeneathBarrier(const base::Context& ctx, const tunHandle& tun);
};

// The runner of this machine: output and errors together, "%w: %s" when there was output.
base::Status darwinCommandRunner(const base::Context& ctx, const std::string& program,
                                 const std::vector<std::string>& args);

// The interface's own prefixes, host bits kept.
base::Result<std::vector<base::IPPrefix>> darwinInterfacePrefixes(const std::string& name);
// One interface address with its mask (raw bytes as the system gives them).
base::Result<base::IPPrefix> darwinPrefixFromIPNet(std::string_view addr, std::string_view mask);
// `netstat -rn -f inet`'s standard output.
base::Result<std::string> darwinIPv4RoutingTable(const base::Context& ctx);
// Destination → interface for the lines whose destination is "0/1" or "128.0/1".
std::map<std::string, std::string> darwinSplitDefaultInterfaces(std::string_view table);

}  // namespace detail
}  // namespace trelm::supervisor
