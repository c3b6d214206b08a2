/*
 * Checks the rebind in three layers: the planner's exact command list, the executor's reaction to
 * scripted tool failures, and Rebind's order of work. Plans are rendered to text by Lines, and
 * ScriptedRunner stands in for the route tool, recording each command and failing those a test
 * names. Expected commands are written out in full because their order is part of the contract.
 * Flags are not visible in that text, so they are asserted separately.
 */
#include "supervisor/underlay/rebind_plan.h"

#include <gtest/gtest.h>

#include <map>

#include "base/log.h"
#include "base/strings.h"
#include "supervisor/underlay/recovery_error.h"

namespace trelm::supervisor::detail {
namespace {

// Parse results are dereferenced unchecked, so callers must pass valid address text. An interface
// that the planner should refuse is fine, since nothing here validates it.
UnderlaySnapshot Underlay(std::string iface, std::string_view gw,
                          std::vector<std::string_view> prefixes = {"192.168.1.23/24"}) {
  std::vector<base::IPPrefix> ps;
  for (auto p : prefixes) ps.push_back(*base::ParsePrefix(p));
  return {.Interface = std::move(iface), .Gateway = *base::ParseAddr(gw), .LocalCIDRs = ps};
}

// Records every command; a command whose text is scripted fails with that output.
struct ScriptedRunner {
  // Keyed by the whole command line, program included; the value is the tool output to fail with.
  std::map<std::string, std::string> failures;
  // Holds failed commands as well as successful ones, in the order they were run.
  std::vector<std::string> ran;

  // The returned function points back to this object, which must outlive it and not be moved.
  commandRunner runner() {
    return [this](const base::Context&, const std::string& program,
                  const std::vector<std::string>& args) -> base::Status {
      std::string line = program + " " + base::JoinStrings(args, " ");
      ran.push_back(line);
      auto found = failures.find(line);
      if (found == failures.end()) return base::Ok();
      // The prefix imitates a runner error that carries tool output, so the executor has to find
      // "not in table" inside a longer message.
      return base::Fail(base::Error("exit status 1: " + found->second));
    };
  }
};

// Fallbacks are indented by two spaces, which shows in a flat list which main step they belong to
// and lets a test filter them out.
std::vector<std::string> Lines(const darwinUnderlayPlanSteps& plan) {
  std::vector<std::string> out;
  for (const auto& step : plan) {
    out.push_back(step.Name + " " + base::JoinStrings(step.Args, " "));
    for (const auto& f : step.Fallback) out.push_back("  " + f.Name + " " + base::JoinStrings(f.Args, " "));
  }
  return out;
}

// The second snapshot has a leading space in its interface, its prefixes reordered and one
// repeated, and an IPv6 address that differs only in host bits. None of that may count as a new
// network, or routes would be rewritten for nothing.
TEST(UnderlayPlanTest, SameNetworkPlansNothing) {
  auto plan = darwinUnderlayPlan(Underlay("en0", "192.168.1.1", {"192.168.1.23/24", "fe80::1/64"}),
                                 Underlay(" en0", "192.168.1.1",
                                          {"fe80::2/64", "192.168.1.23/24", "192.168.1.23/24"}),
                                 {"1.2.3.4/32"}, {});
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_TRUE(plan->empty());
}

// One server entry plus the three built-in direct ranges give four changes, sorted as text,
// followed by the scoped default. With the interface unchanged there is a single scoped delete.
TEST(UnderlayPlanTest, NewGatewayOnTheSameInterface) {
  auto plan = darwinUnderlayPlan(Underlay("en0", "192.168.1.1"), Underlay("en0", "10.0.0.1"),
                                 {"1.2.3.4/32"}, {});
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_EQ(Lines(*plan), (std::vector<std::string>{
                              "route -n change -net 1.2.3.4/32 10.0.0.1",
                              "  route -n delete -net 1.2.3.4/32",
                              "  route -n add -net 1.2.3.4/32 10.0.0.1",
                              "route -n change -net 10.0.0.0/8 10.0.0.1",
                              "  route -n delete -net 10.0.0.0/8",
                              "  route -n add -net 10.0.0.0/8 10.0.0.1",
                              "route -n change -net 172.16.0.0/12 10.0.0.1",
                              "  route -n delete -net 172.16.0.0/12",
                              "  route -n add -net 172.16.0.0/12 10.0.0.1",
                              "route -n change -net 192.168.0.0/16 10.0.0.1",
                              "  route -n delete -net 192.168.0.0/16",
                              "  route -n add -net 192.168.0.0/16 10.0.0.1",
                              "route -n delete -ifscope en0 default",
                              "  route -n add -ifscope en0 default 10.0.0.1",
                          }));
  const auto& change = plan->front();
  EXPECT_FALSE(change.Optional);
  EXPECT_TRUE(change.Fallback[0].IgnoreMissing);
  EXPECT_FALSE(change.Fallback[1].IgnoreMissing);
  const auto& scoped = plan->back();
  // The scoped default is best effort from start to end: neither its delete nor its closing add
  // may fail the rebind.
  EXPECT_TRUE(scoped.Optional && scoped.IgnoreMissing);
  EXPECT_TRUE(scoped.Fallback.back().Optional);
}

// A scoped default left on the old interface would still name the old gateway, so both interfaces
// are cleared before the add.
TEST(UnderlayPlanTest, NewInterfaceDeletesBothScopedDefaults) {
  auto plan = darwinUnderlayPlan(Underlay("en0", "192.168.1.1"), Underlay("en1", "10.0.0.1"), {}, {});
  ASSERT_TRUE(plan);
  auto lines = Lines(*plan);
  // The plan renders to twelve lines, three for each direct range and three for the scoped
  // default; only the last three concern this test.
  EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()),
            (std::vector<std::string>{"route -n delete -ifscope en1 default",
                                      "  route -n delete -ifscope en0 default",
                                      "  route -n add -ifscope en1 default 10.0.0.1"}));
  EXPECT_TRUE(plan->back().Fallback[0].IgnoreMissing && plan->back().Fallback[0].Optional);
}

// An empty error means that the entry must be refused while its wording is left open; both such
// rows are user entries, which go through the capture's parser first.
TEST(UnderlayPlanTest, BypassEntriesAreCheckedBeforeAnything) {
  struct Case { std::string name; std::vector<std::string> server, user; std::string error; };
  std::vector<Case> cases = {
      {"server prefix not exact", {"1.2.3.0/24"}, {},
       "server underlay bypass must be an exact IPv4 route: \"1.2.3.0/24\""},
      {"server host bits", {"1.2.3.4/24"}, {}, "invalid IPv4 underlay bypass \"1.2.3.4/24\""},
      {"server text", {"example.com"}, {}, "invalid IPv4 underlay bypass \"example.com\""},
      {"user catch-all half", {}, {"0.0.0.0/1"}, ""},
      {"user entry the capture refuses", {}, {"-net"}, ""},
  };
  for (const auto& c : cases) {
    // The gateways must differ here: with equal snapshots the planner would return an empty plan
    // without looking at the entries.
    auto plan = darwinUnderlayPlan(Underlay("en0", "192.168.1.1"), Underlay("en0", "10.0.0.1"),
                                   c.server, c.user);
    ASSERT_FALSE(plan) << c.name;
    if (!c.error.empty()) {
      EXPECT_EQ(plan.error().message(), c.error) << c.name;
    }
  }
  EXPECT_TRUE(forbiddenDarwinUnderlayPrefix(*base::ParsePrefix("128.0.0.0/1")));
  EXPECT_TRUE(forbiddenDarwinUnderlayPrefix(*base::ParsePrefix("0.0.0.0/0")));
  // A /2 covers half of a capture half, yet it is a route of its own and leaves the halves as they
  // are.
  EXPECT_FALSE(forbiddenDarwinUnderlayPrefix(*base::ParsePrefix("0.0.0.0/2")));
}

TEST(UnderlayPlanTest, AcceptedUserEntriesAndIPv6EntriesNeverFailTheRebind) {
  // Created before planning, because the messages about IPv6 entries are logged while the plan is
  // built.
  base::LogCapture log;
  auto plan = darwinUnderlayPlan(Underlay("en0", "192.168.1.1"), Underlay("en0", "10.0.0.1"),
                                 {"1.2.3.4/32", "2001:db8::7/128"},
                                 {"10.1.2.3/8", "203.0.113.9", "2001:db8:5::/48"});
  ASSERT_TRUE(plan) << plan.error().message();
  auto lines = Lines(*plan);
  std::vector<std::string> mains;
  // Keeps the main steps by dropping the indented fallback lines.
  for (const auto& l : lines) if (!l.starts_with("  ")) mains.push_back(l);
  EXPECT_EQ(mains, (std::vector<std::string>{
                       "route -n change -net 1.2.3.4/32 10.0.0.1",
                       "route -n change -net 10.0.0.0/8 10.0.0.1",
                       "route -n change -net 172.16.0.0/12 10.0.0.1",
                       "route -n change -net 192.168.0.0/16 10.0.0.1",
                       "route -n change -net 203.0.113.9/32 10.0.0.1",
                       "route -n delete -ifscope en0 default"}));
  std::string text = base::JoinStrings(log.Messages(), "\n");
  EXPECT_NE(text.find("2001:db8::7/128"), std::string::npos);
  EXPECT_NE(text.find("2001:db8:5::/48"), std::string::npos);
}

// The prefix tells which side was wrong. A tunnel is refused as an underlay interface and a
// loopback address as a gateway, so the bypass routes cannot be pointed back into the capture or
// at this host.
TEST(UnderlayPlanTest, InvalidSnapshotsAreNamed) {
  auto prev = darwinUnderlayPlan(Underlay("utun4", "192.168.1.1"), Underlay("en0", "10.0.0.1"), {}, {});
  ASSERT_FALSE(prev);
  EXPECT_EQ(prev.error().message(), "invalid previous underlay: underlay interface \"utun4\" is not physical");
  auto next = darwinUnderlayPlan(Underlay("en0", "192.168.1.1"), Underlay("en0", "127.0.0.1"), {}, {});
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().message(),
            "invalid next underlay: underlay gateway \"127.0.0.1\" is not a physical IPv4 gateway");
}

// One plan, en0 to en1, is run against different failures. The exact list of commands run shows
// where execution stopped, which fallbacks were used and which were skipped.
TEST(UnderlayExecuteTest, FallbacksAndFailures) {
  auto plan = *darwinUnderlayPlan(Underlay("en0", "192.168.1.1"), Underlay("en1", "10.0.0.1"),
                                  {"1.2.3.4/32"}, {});
  struct Case {
    std::string name;
    std::map<std::string, std::string> failures;
    std::string error;            // empty: success
    std::vector<std::string> ran; // commands in order (only the ones that matter when long)
    bool logged = false;
  };
  // The main steps for the four prefixes, in plan order; rows where all of them succeed begin with
  // this list.
  std::vector<std::string> allChanges = {
      "route -n change -net 1.2.3.4/32 10.0.0.1", "route -n change -net 10.0.0.0/8 10.0.0.1",
      "route -n change -net 172.16.0.0/12 10.0.0.1", "route -n change -net 192.168.0.0/16 10.0.0.1"};
  auto with = [&](std::vector<std::string> tail) {
    auto out = allChanges;
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
  };
  // Element 0 is the plan's last main step and the other two are its fallbacks, so all three run
  // when the first succeeds or reports a missing route.
  std::vector<std::string> scoped = {"route -n delete -ifscope en1 default",
                                     "route -n delete -ifscope en0 default",
                                     "route -n add -ifscope en1 default 10.0.0.1"};
  // Compare the two scoped delete rows. "Operation not permitted" is a real failure, so it is
  // logged and the list ends with that command. "gateway not found" counts as missing, so the old
  // delete and the new add still run and nothing is logged. For a mandatory change the same split
  // decides between using the fallbacks and stopping the plan.
  std::vector<Case> cases = {
      {"every change succeeds", {}, "", with(scoped)},
      {"a missing route is deleted and added",
       {{"route -n change -net 1.2.3.4/32 10.0.0.1", "route: writing to routing socket: not in table"},
        {"route -n delete -net 1.2.3.4/32", "not in table"}},
       "",
       {"route -n change -net 1.2.3.4/32 10.0.0.1", "route -n delete -net 1.2.3.4/32",
        "route -n add -net 1.2.3.4/32 10.0.0.1", "route -n change -net 10.0.0.0/8 10.0.0.1",
        "route -n change -net 172.16.0.0/12 10.0.0.1", "route -n change -net 192.168.0.0/16 10.0.0.1",
        scoped[0], scoped[1], scoped[2]}},
      {"a change failing otherwise stops the plan",
       {{"route -n change -net 172.16.0.0/12 10.0.0.1", "File exists"}},
       "underlay_rebind_failed: route -n change -net 172.16.0.0/12 10.0.0.1: exit status 1: File exists",
       {allChanges[0], allChanges[1], allChanges[2]}},
      {"an add failing after a missing route stops the plan",
       {{"route -n change -net 1.2.3.4/32 10.0.0.1", "not in table"},
        {"route -n add -net 1.2.3.4/32 10.0.0.1", "Network is unreachable"}},
       "underlay_rebind_failed: route -n add -net 1.2.3.4/32 10.0.0.1: exit status 1: Network is unreachable",
       {"route -n change -net 1.2.3.4/32 10.0.0.1", "route -n delete -net 1.2.3.4/32",
        "route -n add -net 1.2.3.4/32 10.0.0.1"}},
      {"scoped delete failing otherwise is logged and nothing replaces it",
       {{scoped[0], "Operation not permitted"}}, "", with({scoped[0]}), true},
      {"scoped delete missing still replaces it",
       {{scoped[0], "delete net default: gateway not found"}, {scoped[1], "No such process"}}, "", with(scoped)},
      {"scoped add failing is logged",
       {{scoped[2], "File exists"}}, "", with(scoped), true},
  };
  for (const auto& c : cases) {
    // A fresh capture for each case, so one case's message cannot satisfy the next.
    base::LogCapture log;
    ScriptedRunner run{.failures = c.failures};
    auto done = executeDarwinUnderlayPlan(base::Context::Background(), run.runner(), plan);
    if (c.error.empty()) {
      EXPECT_TRUE(done) << c.name << ": " << done.error().message();
    } else {
      ASSERT_FALSE(done) << c.name;
      EXPECT_EQ(done.error().message(), c.error) << c.name;
      EXPECT_EQ(pathRecoveryErrorCode(done.error()), "underlay_rebind_failed");
    }
    EXPECT_EQ(run.ran, c.ran) << c.name;
    bool logged = false;
    for (const auto& m : log.Messages()) {
      // Looks for the start of the skip message only, as the rest names the command and the tool's
      // output.
      logged = logged || m.starts_with("an optional route was not installed (skipped; recovery is unaffected): route -n ");
    }
    EXPECT_EQ(logged, c.logged) << c.name;
  }
}

// Rebind validates the capture, then plans, then executes. The three calls stop at the first
// stage, at the second, and not at all, and the runner's record proves that the first two touched
// no route.
TEST(UnderlayRebindTest, ChecksTheCaptureFirst) {
  darwinUnderlayManager m;
  ScriptedRunner run;
  m.runner = run.runner();
  // Both IPv4 probes answer en0, so the capture is not on utun4 and the rebind is refused. Moving
  // routes cannot repair that.
  m.routeLookup = [](const base::Context&, std::string_view, bool) {
    return base::Result<hostnet::DarwinRouteSelection>(hostnet::DarwinRouteSelection{.interface = "en0"});
  };
  // Without IPv6 the check asks for no reject routes. The table hook can stay unset because no
  // lookup here reports the barrier.
  m.ipv6Capability = [] { return base::Result<bool>(false); };
  tunHandle tun{.Name = "utun4"};
  auto refused = m.Rebind(base::Context::Background(), tun, Underlay("en0", "192.168.1.1"),
                          Underlay("en0", "10.0.0.1"), {}, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(pathRecoveryErrorCode(refused.error()), "capture_missing");
  EXPECT_TRUE(run.ran.empty());

  m.routeLookup = [](const base::Context&, std::string_view, bool) {
    return base::Result<hostnet::DarwinRouteSelection>(hostnet::DarwinRouteSelection{.interface = "utun4"});
  };
  auto badEntry = m.Rebind(base::Context::Background(), tun, Underlay("en0", "192.168.1.1"),
                           Underlay("en0", "10.0.0.1"), {"1.2.3.0/24"}, {});
  ASSERT_FALSE(badEntry);
  // A planning error reaches the caller under the same code as a failed command, with the
  // planner's text after it.
  EXPECT_EQ(badEntry.error().message(),
            "underlay_rebind_failed: server underlay bypass must be an exact IPv4 route: \"1.2.3.0/24\"");
  EXPECT_TRUE(run.ran.empty());

  ASSERT_TRUE(m.Rebind(base::Context::Background(), tun, Underlay("en0", "192.168.1.1"),
                       Underlay("en0", "10.0.0.1"), {"1.2.3.4/32"}, {}));
  // No change fails, so no delete and add pairs run: one server route and three direct ranges make
  // four, and the scoped delete on en0 with its add makes six.
  EXPECT_EQ(run.ran.size(), 6u) << "four changes, the scoped delete and its add";
}

}  // namespace
}  // namespace trelm::supervisor::detail
