/*
 * Pins the exact name, status, detail and hint that the service, tunnel and bypass-route
 * judgements give for facts written out by hand. The tunnel and route tests are tables: each row
 * pairs a fact that may be absent with the desired-off flag, plus the direct-egress answer for the
 * tunnel, and the line that must come out. Both tables compare through ExpectLine. Several rows
 * set two inputs that point to different answers, so they fix which one wins.
 */
#include "doctor/component_checks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace trelm::doctor {
namespace {

using tristate::Tristate;

struct Expected {
  std::string status;
  std::string detail;
  std::string hint;
};

// The detail is streamed with a status or hint mismatch because the table loops print no row
// number; the sentence tells which row failed.
void ExpectLine(const Check& check, std::string_view name, const Expected& want) {
  EXPECT_EQ(check.Name, name);
  EXPECT_EQ(check.Status, want.status) << check.Detail;
  EXPECT_EQ(check.Detail, want.detail);
  EXPECT_EQ(check.Hint, want.hint) << check.Detail;
}

TEST(DarwinServiceChecks, InstalledActiveAndEnabled) {
  // Installed but not running separates the two inputs: service_active follows the second argument
  // and fails, while service_enabled follows the first and stays ok. An ok line still carries its
  // hint at this stage.
  const std::vector<Check> inactive = DarwinServiceChecks(true, false);
  // A fatal assertion, since the lines below index elements 0 to 2.
  ASSERT_EQ(inactive.size(), 3U);
  ExpectLine(inactive[0], "service_installed", {"ok", "com.orvane.trelm.guard", ""});
  ExpectLine(inactive[1], "service_active", {"fail", "inactive", "trelm up; trelm logs"});
  ExpectLine(inactive[2], "service_enabled", {"ok", "enabled", "trelm up"});
  const std::vector<Check> absent = DarwinServiceChecks(false, false);
  ExpectLine(absent[0], "service_installed", {"fail", "com.orvane.trelm.guard", "sudo trelm setup <client-link>"});
  // Compares the phrase itself, with "sudo " as an argument of the template, and not only the
  // rendered text that the line above already matched.
  EXPECT_EQ(absent[0].HintPhrase, Say("{0}trelm setup <client-link>", "sudo "));
  ExpectLine(absent[1], "service_active", {"fail", "inactive", "trelm up; trelm logs"});
  ExpectLine(absent[2], "service_enabled", {"fail", "disabled", "trelm up"});
  // The temporary vector lives until the end of this full expression, so the reference to its
  // element 1 stays valid throughout ExpectLine.
  ExpectLine(DarwinServiceChecks(true, true)[1], "service_active", {"ok", "active", "trelm up"});
  EXPECT_EQ(ServiceStatusFromState("unknown"), kWarn);
  EXPECT_EQ(ServiceStatusFromState("failed"), kFail);
}

TEST(TunnelCheck, EveryRowInOrder) {
  // The baseline is a tunnel that is down with nothing known about why. Each row built from it
  // changes a single field, so the expected line shows what that field decides.
  const TunnelFact down{.Err = "", .Healthy = false, .Server = "203.0.113.5:8388", .UDPOnly = false, .Answer = "",
                        .AnswerErr = ""};
  // Changes a copy of the baseline, so no row sees another row's edits, and wraps it in the
  // optional that TunnelCheck takes.
  auto with = [&](auto change) {
    TunnelFact fact = down;
    change(fact);
    return std::optional<TunnelFact>(fact);
  };
  struct Case {
    std::optional<TunnelFact> fact;
    bool desired_off;
    Tristate egress;
    Expected want;
  };
  // Shared by two rows that must read the same: a server that "answered" while direct egress is
  // False, and a "local" answer while egress is True. Either sign alone puts the blame on this
  // side of the connection.
  const std::string local =
      "the tunnel is down, and connections from this Mac that do not use the tunnel fail too: this network is not "
      "getting out, or trelm's own direct route is broken. The server is not the first place to look";
  const std::string local_hint =
      "check whether other devices on this network can get online; if they can, turn protection off and on again";
  // The rows fix the precedence. Protection being off wins even over an Err of "refused", and a
  // healthy tunnel is ok even when direct egress is False. An "answered" server blames the local
  // network when egress is False, but the link or its keys when it is True. In the last two rows
  // the result is a warning, and AnswerErr follows a colon only when it is not empty.
  const std::vector<Case> cases = {
      {std::nullopt, true, Tristate::Unknown, {"ok", "protection is off, so there is no tunnel to check", ""}},
      {with([](TunnelFact& f) { f.Err = "refused"; }), true, Tristate::False,
       {"ok", "protection is off, so there is no tunnel to check", ""}},
      {std::nullopt, false, Tristate::Unknown, {"not_checked", "this check did not look at the tunnel", ""}},
      {with([](TunnelFact& f) { f.Err = "dial unix core.sock: refused"; }), false, Tristate::Unknown,
       {"not_checked",
        "trelm is not answering, so it cannot say whether the tunnel or the server is at fault: dial unix core.sock: "
        "refused",
        ""}},
      {with([](TunnelFact& f) { f.Healthy = true; }), false, Tristate::False,
       {"ok", "the tunnel to your server is working", ""}},
      {with([](TunnelFact& f) { f.Answer = "answered"; }), false, Tristate::False, {"fail", local, local_hint}},
      {with([](TunnelFact& f) { f.Answer = "local"; }), false, Tristate::True, {"fail", local, local_hint}},
      {with([](TunnelFact& f) { f.UDPOnly = true; }), false, Tristate::Unknown,
       {"fail",
        "the tunnel is down. Your server is reached over UDP (hysteria2), so trelm cannot check from here whether it "
        "is up: the server may be down, or this network may be blocking UDP",
        "add a reality link as a fallback under transports: in the config, or check the server in your provider's "
        "console"}},
      {with([](TunnelFact& f) { f.Answer = "dns"; }), false, Tristate::True,
       {"fail", "the tunnel is down because the server's name in 203.0.113.5:8388 does not resolve",
        "check the domain's DNS record, or use a link with the server's IP address"}},
      {with([](TunnelFact& f) { f.Answer = "answered"; }), false, Tristate::True,
       {"fail",
        "203.0.113.5:8388 answers, but the tunnel cannot be established: the link or its keys may have changed (was "
        "the server reinstalled?), or something on the path interferes",
        "get a fresh link from the server (sudo trelm user invite <name>) and add it again"}},
      {with([](TunnelFact& f) { f.Answer = "no_answer"; }), false, Tristate::Unknown,
       {"fail",
        "the tunnel is down because 203.0.113.5:8388 does not answer from this Mac: the server is down, or this "
        "network blocks it. This is not a fault in trelm",
        "check the server in your provider's console; if its IP got blocked, give it a new IP (see "
        "docs/guide/server-ip-blocked.md), or switch to another server"}},
      {with([](TunnelFact& f) { f.AnswerErr = "this check does not dial the server"; }), false, Tristate::Unknown,
       {"warn",
        "the tunnel is down, and trelm could not tell whether the server is reachable this time: this check does not "
        "dial the server",
        ""}},
      {with([](TunnelFact& f) { f.Answer = "unknown"; }), false, Tristate::Unknown,
       {"warn", "the tunnel is down, and trelm could not tell whether the server is reachable this time", ""}},
  };
  for (const Case& c : cases) ExpectLine(TunnelCheck(c.fact, c.desired_off, c.egress), "tunnel", c.want);
}

TEST(BypassRoutesCheck, EveryRowInOrder) {
  // Count is 3 but only two routes are stale, so the "2" in the expected messages can come only
  // from the size of Stale.
  const BypassRoutesFact two_stale{.Err = "", .Gateway = "192.168.1.1", .Count = 3,
                                   .Stale = {"203.0.113.5/32 via 10.0.0.1", "100.64.0.0/10 via 127.0.0.1"}};
  // With Stale empty, the "2" in the expected message has to come from Count.
  const BypassRoutesFact counted{.Err = "", .Gateway = "192.168.1.1", .Count = 2, .Stale = {}};
  struct Case {
    std::optional<BypassRoutesFact> fact;
    bool desired_off;
    Expected want;
  };
  // A failed read gives not_checked even with protection off. The same two stale routes are then
  // judged under both flags: leftovers to remove when protection is off, routes on an old gateway
  // when it is on. With nothing stale, a Count of 2 names the gateway, while a Count of 0 says
  // there are no routes.
  const std::vector<Case> cases = {
      {std::nullopt, false, {"not_checked", "this check did not look at trelm's bypass routes", ""}},
      {BypassRoutesFact{.Err = "reading them needs sudo trelm doctor", .Gateway = "", .Count = 0, .Stale = {}}, true,
       {"not_checked", "could not check trelm's bypass routes: reading them needs sudo trelm doctor", ""}},
      {two_stale, true,
       {"warn",
        "protection is off, but 2 bypass route(s) trelm installed are still in the routing table: 203.0.113.5/32 via "
        "10.0.0.1, 100.64.0.0/10 via 127.0.0.1",
        "turn protection on and off again to remove them, or restart the Mac"}},
      {two_stale, false,
       {"warn",
        "2 of trelm's bypass routes point at a gateway this network no longer uses (today's is 192.168.1.1): "
        "203.0.113.5/32 via 10.0.0.1, 100.64.0.0/10 via 127.0.0.1. Connections to those addresses (your server, "
        "Tailscale relays) may fail",
        "trelm replaces them the next time it reinstalls its routes; turning protection off and on does it now"}},
      {counted, true, {"ok", "protection is off and none of trelm's bypass routes are left behind", ""}},
      {counted, false, {"ok", "trelm's 2 bypass route(s) go through today's gateway (192.168.1.1)", ""}},
      {BypassRoutesFact{.Err = "", .Gateway = "192.168.1.1", .Count = 0, .Stale = {}}, false,
       {"ok", "trelm has no bypass routes in the routing table", ""}},
  };
  for (const Case& c : cases) ExpectLine(BypassRoutesCheck(c.fact, c.desired_off), "bypass_routes", c.want);
}

}  // namespace
}  // namespace trelm::doctor
