/*
 * Builds the argument lists of the `ip` commands that install the policy routing and take it down
 * again, without running them. InstallArgs fills the plan's table before the catch-all rule sends
 * traffic there, and TeardownArgs removes that rule first, so the table is not emptied while
 * traffic is still sent to it. Both pass a verb to the same IPv4 helpers, which keeps the deleted
 * rules equal to the added ones. The IPv6 block has separate install and teardown functions that
 * must be changed together.
 */
#include "gateway/route_plan.h"

#include <fmt/format.h>

#include <string_view>
#include <utility>

namespace trelm::gateway {
namespace {

// The range the overlay network (Tailscale) routes through a table of its own.
constexpr std::string_view kCGNATPrefix = "100.64.0.0/10";
constexpr int kTailscaleTable = 52;
// Of two default routes in one table the lower metric wins, so the tunnel is used while its route
// exists, and the blackhole takes over when the kernel drops that route along with the device.
constexpr int kTunMetric = 1;
constexpr int kBlackholeMetric = 1000;

std::string fmtMark(int mark) { return fmt::format("{:#x}", mark); }

std::string num(int value) { return std::to_string(value); }

// An IPv6 prefix needs the "-6" form of the command.
Args family(std::string_view prefix, Args args) {
  if (prefix.find(':') != std::string_view::npos) args.insert(args.begin(), "-6");
  return args;
}

void bypassArgs(const RoutePlan& plan, const std::string& verb, std::vector<Args>& out) {
  const std::string pref = num(ServerBypassPref);
  for (const auto* list : {&plan.ServerBypass, &plan.UserBypass}) {
    for (const auto& p : *list) {
      out.push_back(family(p, {"rule", verb, "to", p, "pref", pref, "table", "main"}));
    }
  }
  // The kernel treats locally generated packets as coming in on lo, so "iif lo" leaves forwarded
  // LAN traffic out of these rules.
  for (const auto& p : plan.HostBypass) {
    out.push_back(family(p, {"rule", verb, "to", p, "pref", pref, "iif", "lo", "table", "main"}));
  }
}

void privateArgs(const RoutePlan& plan, const std::string& verb, std::vector<Args>& out) {
  for (const auto& p : plan.PrivateCIDRs) {
    if (p == kCGNATPrefix) {
      out.push_back({"rule", verb, "to", p, "pref", num(CGNATPref), "table", num(kTailscaleTable)});
    }
    out.push_back({"rule", verb, "to", p, "pref", num(PrivatePref), "table", "main"});
  }
}

void installV6(const RoutePlan& plan, std::vector<Args>& out) {
  const std::string table = num(plan.Table);
  out.push_back({"-6", "rule", "add", "pref", num(AntiLoopPref), "fwmark", fmtMark(plan.FwMark),
                 "table", "main"});
  for (const auto& q : plan.PrivateV6CIDRs) {
    out.push_back({"-6", "rule", "add", "to", q, "pref", num(PrivatePref), "table", "main"});
  }
  // This is the only route the plan adds to the IPv6 table, so IPv6 traffic that reaches the
  // catch-all rule is refused with an error instead of leaving outside the tunnel.
  out.push_back({"-6", "route", "add", "unreachable", "default", "table", table});
  out.push_back({"-6", "rule", "add", "pref", num(CatchAllPref), "table", table});
}

void teardownV6(const RoutePlan& plan, std::vector<Args>& out) {
  const std::string table = num(plan.Table);
  out.push_back({"-6", "rule", "del", "pref", num(CatchAllPref), "table", table});
  for (const auto& q : plan.PrivateV6CIDRs) {
    out.push_back({"-6", "rule", "del", "to", q, "pref", num(PrivatePref), "table", "main"});
  }
  out.push_back({"-6", "rule", "del", "pref", num(AntiLoopPref), "fwmark", fmtMark(plan.FwMark),
                 "table", "main"});
  out.push_back({"-6", "route", "flush", "table", table});
}

}  // namespace

RoutePlan DefaultRoutePlan(std::string tunDev, std::vector<std::string> serverBypass,
                           std::vector<std::string> userBypass,
                           std::vector<std::string> privateCIDRs,
                           std::vector<std::string> privateV6CIDRs) {
  return RoutePlan{.Table = DefaultTable,
                   .TunDev = std::move(tunDev),
                   .FwMark = DefaultFwMark,
                   .ServerBypass = std::move(serverBypass),
                   .HostBypass = {},
                   .UserBypass = std::move(userBypass),
                   .PrivateCIDRs = std::move(privateCIDRs),
                   .PrivateV6CIDRs = std::move(privateV6CIDRs)};
}

std::vector<Args> RoutePlan::InstallArgs() const {
  const std::string table = num(Table);
  // The rule with the lowest preference number is tried first, so at 100 the marked packets go to
  // the main table before any other rule of the plan is looked at.
  std::vector<Args> out = {
      {"route", "add", "default", "dev", TunDev, "table", table, "metric", num(kTunMetric)},
      {"route", "add", "blackhole", "default", "table", table, "metric", num(kBlackholeMetric)},
      {"rule", "add", "pref", num(AntiLoopPref), "fwmark", fmtMark(FwMark), "table", "main"},
  };
  bypassArgs(*this, "add", out);
  privateArgs(*this, "add", out);
  out.push_back({"rule", "add", "pref", num(CatchAllPref), "table", table});
  // IPv6 prefixes in the bypass lists get their "-6" rules even when this block is skipped.
  if (!PrivateV6CIDRs.empty()) installV6(*this, out);
  return out;
}

std::vector<Args> RoutePlan::TeardownArgs() const {
  const std::string table = num(Table);
  std::vector<Args> out = {{"rule", "del", "pref", num(CatchAllPref), "table", table}};
  privateArgs(*this, "del", out);
  bypassArgs(*this, "del", out);
  out.push_back({"rule", "del", "pref", num(AntiLoopPref), "fwmark", fmtMark(FwMark), "table", "main"});
  out.push_back({"route", "flush", "table", table});
  if (!PrivateV6CIDRs.empty()) teardownV6(*this, out);
  return out;
}

}  // namespace trelm::gateway
