// The AI-service reach probes: one HTTPS request per target and path, each judged from its
// answer, over the machine's normal path and, on request, from the physical interface around
// any tunnel.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "hostnet/dialer.h"
#include "leakcheck/records.h"

namespace trelm::leakserve {

using DialFunc = std::function<base::Result<std::unique_ptr<hostnet::Conn>>(
    const base::Context& ctx, std::string_view network, std::string_view address)>;

struct ReachDeps {
  DialFunc CurrentDial;  // the system's own routing, through the tunnel when protection is on
  DialFunc BypassDial;   // bound to the physical interface
  bool WillProbe() const { return CurrentDial || BypassDial; }
};

inline constexpr base::Duration kProbeTimeout = std::chrono::seconds(8);
inline constexpr base::Duration kReachBudgetSlack = std::chrono::seconds(5);
inline constexpr std::size_t kMaxReachBody = 8192;

inline const base::Sentinel ErrBypassResolve{"the name could not be resolved over the physical network interface"};

// Every target over every path, "current" first; nothing without a path.
std::vector<leakcheck::ReachProbe> CollectReach(const base::Context& ctx, const ReachDeps& deps);
// Every target over one path, in the table's order.
std::vector<leakcheck::ReachProbe> ProbeReach(const base::Context& ctx, const DialFunc& dial, std::string_view path);
// One target over one path.
leakcheck::ReachProbe ProbeOne(const base::Context& ctx, const DialFunc& dial, const leakcheck::ReachTarget& target,
                               std::string_view path);
// Targets × paths × 8 s + 5 s.
base::Duration ReachBudgetFor(const ReachDeps& deps);
// Adds the bypass path: dials bound to the physical interface (the deep test's uplink: the
// default route's interface unless that is a tunnel, else the first hardware port with an IPv4
// address), names resolved to IPv4 through 1.1.1.1 over that interface.
base::Result<ReachDeps> WithBypass(const base::Context& ctx, ReachDeps deps);
struct UplinkSources;
base::Result<ReachDeps> WithBypassOver(const base::Context& ctx, ReachDeps deps, const UplinkSources& uplinks);
// A plain system dial as the current path, no bypass.
ReachDeps LiveReachDeps();

namespace detail {
// The bypass dial over `bound`, resolving through `resolver` ("1.1.1.1:53").
DialFunc BypassDialOver(std::shared_ptr<const hostnet::ContextDialer> bound, std::string resolver);
}  // namespace detail

}  // namespace trelm::leakserve
