/*
 * Opens the utun on macOS and steers the host's traffic into it by changing routes, with
 * exceptions that keep the servers and the user's bypass prefixes on the physical gateway. A
 * capture opens the device, then configures its address, plans the routes and applies them; the
 * function it returns undoes them, and a later pass can put them back after a network change. Two
 * stores track the work: a capture record of delete commands, shared by all copies of a platform,
 * and a ledger of bypass destinations. Residue of an earlier run has to be cleared before a new
 * capture starts, since both use the same record path.
 */
#include "supervisor/capture/platform_darwin.h"

#include <cstdlib>
#include <set>

#include "base/context.h"
#include "base/ip_addr.h"
#include "base/log.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/value_text.h"
#include "hostnet/bind_decision.h"
#include "hostnet/route_change.h"
#include "platform/socket_options.h"
#include "platform/system_command.h"
#include "platform/utun.h"
#include "supervisor/bypass/bypass_ledger.h"
#include "supervisor/capture/route_plan.h"
#include "supervisor/capture/user_bypass.h"

namespace trelm::supervisor {
namespace {

constexpr std::string_view kUtunPrefix = "utun";

// Fails in two ways, both naming the full command line: the program could not be run, or it ran
// and its exit was not a success. The background context means that no caller can cancel it.
base::Status RunProgram(const std::string& program, const RouteArgs& args, base::Output out) {
  base::ProcessSpec spec = platform::SystemCommand(program, args);
  spec.stdout_to = out;
  spec.stderr_to = out;
  auto result = base::RunProcess(base::Context::Background(), std::move(spec));
  if (!result) {
    return base::Fail(base::Errorf("{} {}: {}", program, base::JoinStrings(args, " "),
                                   result.error()));
  }
  if (auto exited = result->Exit(); !exited) {
    return base::Fail(base::Errorf("{} {}: {}", program, base::JoinStrings(args, " "),
                                   exited.error()));
  }
  return base::Ok();
}

// A reject route counts as having no gateway, because bypass traffic sent that way would be
// refused.
base::Result<std::string> RealDefaultGateway6() {
  auto selection = hostnet::LookupRoute(base::Context::Background(), "default", true);
  if (!selection) return base::Fail(selection.error());
  const std::string gateway(base::TrimSpace(selection->gateway));
  if (gateway.empty() || selection->reject) {
    return base::Fail(base::Error("the IPv6 default route has no gateway"));
  }
  return gateway;
}

std::vector<std::string> Concat(const std::vector<std::string>& a,
                                const std::vector<std::string>& b) {
  std::vector<std::string> out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

bool Contains(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// The server routes of a failed start that stay: the Guardian's barrier still relies on the
// routes it handed over, so those this run took over (or never reached) are left in place;
// only a handed-off route this run added itself is removed.
std::vector<std::string> HandedOffToKeep(const std::vector<detail::darwinRouteSpec>& done,
                                         const std::vector<std::string>& handoff,
                                         const std::vector<std::string>& serverBypass) {
  std::vector<std::string> keep;
  // With a handoff of A, B and C, all server bypasses, where A was adopted, B was added by this
  // run and C was never reached, the result is A and C. A handed-off destination outside
  // serverBypass is not listed.
  for (const auto& cidr : handoff) {
    if (!Contains(serverBypass, cidr)) continue;
    bool added_here = false;
    for (const auto& spec : done) {
      // The delete command identifies a destination's spec. If none matches, added_here stays
      // false, which is how an unreached route ends up kept.
      if (spec.del == RouteArgs{"-n", "delete", "-net", cidr}) added_here = !spec.adopted;
    }
    if (!added_here) keep.push_back(cidr);
  }
  return keep;
}

// The routed destinations that were not recorded before and that no installed route deletes.
std::vector<std::string> NeverInstalled(const std::vector<std::string>& routed,
                                        const std::vector<std::string>& recorded_before,
                                        const std::vector<detail::darwinRouteSpec>& done) {
  // Destinations recorded earlier are spared because a route from that time may still exist and
  // need its entry. With A, B and C routed, A recorded before and B installed, the result is C.
  const std::set<std::string> before(recorded_before.begin(), recorded_before.end());
  std::set<std::vector<std::string>> installed;
  for (const auto& spec : done) installed.insert(spec.del);
  std::vector<std::string> out;
  for (const auto& cidr : routed) {
    if (!before.contains(cidr) && !installed.contains(detail::bypassDeleteArgs(cidr))) {
      out.push_back(cidr);
    }
  }
  return out;
}

// The bypass destinations the plan routes: IPv6 ones only with an IPv6 gateway.
std::vector<std::string> Routed(const std::vector<std::string>& bypass,
                                const std::string& gateway6) {
  std::vector<std::string> out;
  for (const auto& cidr : bypass) {
    if (!gateway6.empty() || !detail::isIPv6Destination(cidr)) out.push_back(cidr);
  }
  return out;
}

// An existing route leaves straight onto a link (no gateway address: the LAN's own prefix)
// or through the physical interface; a reject route or one into a utun does neither.
bool DirectSelection(const hostnet::RouteSelection& selection, const std::string& physicalDev) {
  const std::string interface(base::TrimSpace(selection.interface));
  if (selection.reject || interface.empty() || interface.starts_with(kUtunPrefix)) return false;
  return interface == physicalDev || !base::ParseAddr(base::TrimSpace(selection.gateway));
}

// The address a lookup of the prefix asks for: the prefix's own network address.
std::string LookupAddress(const std::string& cidr) {
  auto prefix = base::ParsePrefix(cidr);
  return prefix ? prefix->Masked().Addr().String() : cidr.substr(0, cidr.find('/'));
}

void LogSkippedIPv6Bypass(const std::vector<std::string>& bypass) {
  for (const auto& cidr : bypass) {
    if (!detail::isIPv6Destination(cidr)) continue;
    base::Log("the IPv6 bypass route {} is skipped: the host has no IPv6 default route", cidr);
  }
}

}  // namespace

DarwinSystem DarwinSystem::Real() {
  return DarwinSystem{
      .defaultRoute = [] { return hostnet::DarwinDefaultRoute(base::Context::Background()); },
      .defaultGateway6 = RealDefaultGateway6,
      .route = [](const RouteArgs& args) {
        return hostnet::RunDarwinRoute(base::Context::Background(), args);
      },
      .routeQuiet = [](const RouteArgs& args) {
        // The output is discarded, so a failure here tells the exit status but not the text that
        // route printed.
        return RunProgram("route", args, base::Output::Discard());
      },
      .runCmd = [](const std::string& program, const RouteArgs& args) {
        return RunProgram(program, args, base::Output::Inherit());
      },
      .runCmdQuiet = [](const std::string& program, const RouteArgs& args) {
        return RunProgram(program, args, base::Output::Discard());
      },
      .ipv6HostEnabled = detail::ipv6HostEnabledWithError,
      .handoff = [] {
        // getenv returns null for an unset variable, and a std::string must not be built from
        // null; unset and empty therefore mean the same, no handoff.
        const char* value = std::getenv(std::string(kGuardianBypassHandoffEnv).c_str());
        return std::string(value == nullptr ? "" : value);
      },
      .lookupRoute = [](const std::string& destination, bool ipv6) {
        return hostnet::LookupRoute(base::Context::Background(), destination, ipv6);
      },
      .ledgerPath = std::string(kBypassRoutesPath),
      .routeRecordPath = std::string(kCaptureRoutesPath),
  };
}

// record_ takes its path from system_, because the parameter has been moved from by then; system_
// must stay declared before record_ in the class. The record is held by shared_ptr so that a copy
// of the platform, or an undo function, sees the routes added through another copy.
DarwinPlatform::DarwinPlatform(DarwinSystem system, const std::vector<std::string>& egressPrefixes)
    : system_(std::move(system)),
      record_(std::make_shared<detail::captureRouteRecord>(system_.routeRecordPath)),
      egressCaptures_(detail::egressCapturesWithin(egressPrefixes)) {}

// The context points at the record and the caller's ledger without owning them, so both must
// outlive its use. Without a lookup function the direct test stays empty.
detail::routeInstallContext DarwinPlatform::InstallContext(
    const std::string& physicalDev, const detail::bypassLedger& ledger) const {
  const std::string dev(base::TrimSpace(physicalDev));
  detail::directRouteTest direct;
  if (system_.lookupRoute) {
    direct = [lookup = system_.lookupRoute, dev](const std::string& cidr, bool ipv6) {
      // A failed lookup counts as not direct.
      auto selection = lookup(LookupAddress(cidr), ipv6);
      return selection && DirectSelection(*selection, dev);
    };
  }
  return {.run = system_.route, .direct = direct, .record = record_.get(), .ledger = &ledger};
}

base::Result<OpenedTUN> DarwinPlatform::OpenTUN(tun::EventLoop& loop, const std::string& name,
                                                const std::string& addr,
                                                std::uint32_t mtu) const {
  // A bare "utun" leaves the unit to the system.
  const std::string wanted = name.starts_with(kUtunPrefix) ? name : std::string(kUtunPrefix);
  // "utun5" asks for that unit, while "tun0" or an empty name becomes the bare prefix and is
  // opened with no name.
  auto utun = platform::Utun::Open(
      {.name = wanted == kUtunPrefix ? std::string() : wanted, .mtu = static_cast<int>(mtu),
       .offload = true});
  if (!utun) return base::Fail(base::Errorf("creating the utun (needs root): {}", utun.error()));
  // Read back from the device, since the system may have picked the unit. This and the duplicate
  // below must come before the utun is moved into the endpoint.
  const std::string kernel_name = (*utun)->name();
  auto device = platform::DuplicateDevice((*utun)->fd(), kernel_name);
  if (!device) return base::Fail(base::Errorf("creating the utun: {}", device.error()));
  auto endpoint = tun::NewDeviceEndpoint(loop, tun::UtunDevice(std::move(*utun)), mtu);
  if (!endpoint) {
    return base::Fail(base::Errorf("creating the utun (needs root): {}", endpoint.error()));
  }
  std::shared_ptr<tun::DeviceEndpoint> shared = std::move(*endpoint);
  OpenedTUN opened;
  opened.endpoint = shared;
  opened.handle.Name = kernel_name;
  // The address is only carried along here, prefix length included; Hijack is what sets it on the
  // interface.
  opened.handle.Addr = addr;
  opened.handle.MTU = mtu;
  opened.device = std::make_shared<platform::OwnedDevice>(std::move(*device));
  // The duplicate not handed on keeps the device as much as the endpoint's own descriptor
  // does: both go, or the device outlives its close.
  opened.close = [shared, duplicate = opened.device] {
    // The lambda shares ownership of the endpoint and the duplicate, so it works even after the
    // OpenedTUN it came from is gone.
    shared->Close();
    *duplicate = platform::OwnedDevice();
  };
  return opened;
}

// The interface is looked up at the time of the call, so a dialer made before a network change
// still has the old index. If the default route or its interface cannot be found, the index stays
// 0, which no real interface has.
hostnet::BoundInterfaceDialer DarwinPlatform::DirectDialer() const {
  unsigned index = 0;
  if (auto route = system_.defaultRoute()) {
    if (auto found = platform::InterfaceIndex(base::TrimSpace(route->interface))) index = *found;
  }
  return hostnet::BoundInterfaceDialer(index);
}

// Asks for the IPv6 gateway just when some bypass needs it, so a host without IPv6 gets no log
// lines about routes nobody wanted. An empty result makes Routed leave the IPv6 destinations out.
std::string DarwinPlatform::Gateway6For(const std::vector<std::string>& serverBypass,
                                        const std::vector<std::string>& userBypass) const {
  const auto bypass = Concat(serverBypass, userBypass);
  const bool wanted = std::any_of(bypass.begin(), bypass.end(), [](const std::string& cidr) {
    return detail::isIPv6Destination(cidr);
  });
  if (!wanted) return {};
  auto gateway = system_.defaultGateway6();
  if (!gateway) {
    LogSkippedIPv6Bypass(bypass);
    return {};
  }
  return *gateway;
}

// Everything that can fail before the ledger is written returns without having changed a route.
// Once routes are being applied, a failure rolls back before returning, so the caller has an undo
// function to run only on success.
base::Result<std::function<void()>> DarwinPlatform::Hijack(
    const detail::tunHandle& t, const std::vector<std::string>& serverBypass,
    const std::vector<std::string>& userBypassEntries, const base::Context& stop) const {
  auto userBypass = ReadUserBypass(userBypassEntries);
  if (!userBypass) return base::Fail(userBypass.error());
  auto route = system_.defaultRoute();
  if (!route) return base::Fail(base::Errorf("probing the default gateway: {}", route.error()));
  const std::string address = detail::tunAddress(t.Addr);
  if (auto configured = system_.runCmd("ifconfig", {t.Name, "inet", address, address, "up"});
      !configured) {
    return base::Fail(base::Errorf("configuring the utun address: {}", configured.error()));
  }
  const bool blockV6 = detail::ipv6Blocked(system_.ipv6HostEnabled());
  const auto handoff = detail::parseGuardianBypassHandoff(system_.handoff());
  const std::string gateway6 = Gateway6For(serverBypass, *userBypass);
  const auto specs = detail::darwinRouteSpecsWithHandoff({
      .tunName = t.Name,
      .gw = route->gateway,
      .physicalDev = route->interface,
      .serverBypass = serverBypass,
      .userBypass = *userBypass,
      .blockV6 = blockV6,
      .handoffBypasses = handoff,
      .gateway6 = gateway6,
      .egressCaptures = egressCaptures_,
  });
  const detail::bypassLedger ledger(system_.ledgerPath);
  // Must be read before the add below; afterwards the new destinations would look like old ones
  // and NeverInstalled would return nothing.
  const auto recorded_before = ledger.load();
  const auto routed = Routed(Concat(serverBypass, *userBypass), gateway6);
  // Recorded before the first route goes in, so that a run which dies halfway leaves its
  // destinations on file for a later clean-up.
  ledger.add(routed);

  auto applied =
      detail::applyDarwinRouteSpecs(specs, InstallContext(route->interface, ledger), stop);
  if (!applied.status) {
    // What this call recorded but never reached has no route to delete.
    const auto unreached = NeverInstalled(routed, recorded_before, applied.done);
    if (!unreached.empty()) ledger.remove(unreached);
    const auto keep = HandedOffToKeep(applied.done, handoff, serverBypass);
    // A handed-off route taken over goes back to the Guardian as it is.
    for (const auto& spec : applied.done) {
      // The entry has to go before the teardown is handed the record, or the Guardian's route
      // would still be listed there as one to delete.
      if (spec.adopted) record_->remove(spec.del);
    }
    detail::teardownDarwinRoutes(*record_, ledger, system_.route, keep);
    // The kept routes are the Guardian's again, so the ledger stops claiming them.
    if (!keep.empty()) ledger.remove(keep);
    return base::Fail(applied.status.error());
  }
  base::Log("the default route is hijacked into {}; serverBypass={} userBypass={} via {}; "
            "v6blocked={}",
            t.Name, base::ValueText(serverBypass), base::ValueText(*userBypass), route->gateway,
            base::ValueText(blockV6));
  // Captures the shared record and copies of the ledger and runner, not the platform, so it may
  // outlive this object. It works on the record as it stands when called, which includes routes
  // added after Hijack returned. The stop context is not passed, so a cancelled run still gets its
  // teardown.
  return std::function<void()>([record = record_, ledger, run = system_.route] {
    detail::teardownDarwinRoutes(*record, ledger, run);
  });
}

// Puts the routes of a running capture back, using the default route as it is now. Errors found
// before anything is touched carry ErrRehijackNoChange, so a caller can tell them from a reinstall
// that stopped partway. Unlike Hijack it reads no handoff and returns no undo function; the one
// from Hijack shares the same record.
base::Status DarwinPlatform::RehijackRoutes(const detail::tunHandle& t,
                                            const std::vector<std::string>& serverBypass,
                                            const std::vector<std::string>& userBypassEntries,
                                            const std::function<bool()>& abandoned) const {
  auto userBypass = ReadUserBypass(userBypassEntries);
  if (!userBypass) {
    return base::Fail(base::Errorf("{}: {}", base::Error(ErrRehijackNoChange), userBypass.error()));
  }
  auto route = system_.defaultRoute();
  if (!route) {
    return base::Fail(base::Errorf("{}: probing the default gateway: {}",
                                   base::Error(ErrRehijackNoChange), route.error()));
  }
  // The result of ifconfig is dropped on purpose: if it fails, the routes are still reinstalled.
  const std::string address = detail::tunAddress(t.Addr);
  (void)system_.runCmdQuiet("ifconfig", {t.Name, "inet", address, address, "up"});
  const bool blockV6 = detail::ipv6Blocked(system_.ipv6HostEnabled());
  const std::string gateway6 = Gateway6For(serverBypass, *userBypass);
  const auto specs = detail::darwinRouteSpecs({
      .tunName = t.Name,
      .gw = route->gateway,
      .physicalDev = route->interface,
      .serverBypass = serverBypass,
      .userBypass = *userBypass,
      .blockV6 = blockV6,
      .gateway6 = gateway6,
      .egressCaptures = egressCaptures_,
  });
  const detail::bypassLedger ledger(system_.ledgerPath);
  return detail::reinstallDarwinRoutes(specs, ledger,
                                       Routed(Concat(serverBypass, *userBypass), gateway6),
                                       system_.routeQuiet, InstallContext(route->interface, ledger),
                                       abandoned);
}

namespace {

// Keeps the record in step with a route command that succeeded. An add is stored as the delete
// that would undo it; a delete must have that same form, argument for argument, to match its
// entry. Other verbs, such as change, leave the record alone, and so does an add whose destination
// cannot be read.
void RecordRouteChangeIn(detail::captureRouteRecord& record, const std::vector<std::string>& args) {
  if (args.size() < 2) return;
  if (args[1] == "add") {
    if (auto del = detail::deleteArgsOfAdd(args); !del.empty()) record.add(del);
  } else if (args[1] == "delete") {
    record.remove(args);
  }
}

}  // namespace

// Wraps a runner so that routes added by others are undone along with the capture.
SystemCommandRunner DarwinPlatform::RecordingRoutes(SystemCommandRunner run) const {
  return [run = std::move(run), record = record_](const base::Context& ctx,
                                                  const std::string& program,
                                                  const std::vector<std::string>& args) {
    auto ran = run(ctx, program, args);
    // Recorded after the run and just on success: a failed add leaves nothing to undo, and a
    // failed delete keeps its entry so that the teardown can try again.
    if (ran && program == "route") RecordRouteChangeIn(*record, args);
    return ran;
  };
}

// For a command the caller has already run itself. The outcome is not checked here, so call it
// after a success.
void DarwinPlatform::RecordRouteChange(const std::vector<std::string>& args) const {
  RecordRouteChangeIn(*record_, args);
}

// Treats whatever the record file holds as left over. Run it before this run's capture begins, or
// it would delete live routes.
void RemoveHijackResidue(const DarwinSystem& system) {
  detail::captureRouteRecord record(system.routeRecordPath);
  // The Guardian's barrier relies on the server routes it hands to this start.
  for (const auto& cidr : detail::parseGuardianBypassHandoff(system.handoff())) {
    // The arguments must equal the recorded delete command exactly for the entry to be found.
    record.remove({"-n", "delete", "-net", cidr});
  }
  detail::removeRecordedRoutes(record, system.route,
                               "removed what an earlier trelm core left of its capture");
}

namespace detail {

// Copies the options up to and including the destination and drops what follows, such as the
// gateway: "-n add -inet6 default fe80::1" becomes "-n delete -inet6 default". An empty result
// means that no undo is known, and callers must check for it.
std::vector<std::string> deleteArgsOfAdd(const std::vector<std::string>& add) {
  if (add.size() < 3 || add[0] != "-n" || add[1] != "add") return {};
  std::vector<std::string> del = {"-n", "delete"};
  for (std::size_t i = 2; i < add.size(); ++i) {
    del.push_back(add[i]);
    if (add[i] == "default") return del;
    // A trailing "-net" with no value falls through to the empty result, so a half-built delete is
    // never returned.
    if (add[i] == "-net" && i + 1 < add.size()) {
      del.push_back(add[i + 1]);
      return del;
    }
  }
  return {};
}

// Without a slash, find returns npos and the whole text is kept.
std::string tunAddress(const std::string& addr) { return addr.substr(0, addr.find('/')); }

// A failure to list the addresses stays an error instead of becoming false, because the two
// callers of the answer want opposite defaults.
base::Result<bool> ipv6HostEnabledWithError() {
  auto addresses = hostnet::InterfaceAddresses();
  if (!addresses) return base::Fail(addresses.error());
  return hasIPv6Address(*addresses);
}

// "fe80::1%en0/64" is enough for true: link-local addresses count. Loopback, IPv4-mapped addresses
// and text that does not parse do not.
bool hasIPv6Address(const std::vector<std::string>& addresses) {
  for (const auto& text : addresses) {
    auto ip = base::ParseAddr(std::string_view(text).substr(0, text.find('/')));
    if (!ip || !ip->Is6() || ip->Is4In6()) continue;
    // The zone is stripped first, as "::1%lo0" would otherwise not compare equal to the loopback
    // address.
    if (ip->WithZone("") == base::IPAddr::IPv6Loopback()) continue;
    return true;
  }
  return false;
}

// An unknown state blocks IPv6, so that a failed check cannot let IPv6 traffic pass around the
// tunnel.
bool ipv6Blocked(const base::Result<bool>& enabled) { return !enabled || *enabled; }

// Here an unknown state counts as disabled, the reverse of ipv6Blocked, so this must not decide
// whether to block.
bool ipv6HostEnabled() {
  auto enabled = ipv6HostEnabledWithError();
  return enabled && *enabled;
}

}  // namespace detail
}  // namespace trelm::supervisor
