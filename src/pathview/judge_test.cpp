/*
 * Feeds hand-written Facts to Judge and compares the View it returns: kind, labelled lines,
 * conclusion and EntersTrelm. Machine builds a baseline with a running Core and a known TUN, and a
 * test then overrides the routes, flags or resolve error it is about before judging. Because the
 * facts are spelled out here, the expectations do not depend on the host's own network. Sentences
 * are compared word for word, so rewording one in Judge means changing it here too. The first test
 * also carries its View through ToJson and the encoder.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json_writer.h"
#include "pathview/view.h"

namespace trelm::pathview {
namespace {

using ::testing::ElementsAre;
using tristate::Tristate;

// The result is dereferenced directly, so the text must be a well-formed address literal.
base::IPAddr Addr(std::string_view text) { return *base::ParseAddr(text); }
base::IPPrefix Prefix(std::string_view text) { return *base::ParsePrefix(text); }

// A protected machine: the Core runs on utun7, the physical NIC is en0.
Facts Machine(std::string target, std::vector<std::string> addrs) {
  Facts facts{.Target = std::move(target), .FakeIP = Prefix("198.18.0.0/15"), .PhysicalDev = "en0",
              .TrelmTun = "utun7", .TrelmTunKnown = true, .CoreRunning = true,
              .ServerBypass = {Prefix("203.0.113.5/32"), Prefix("10.9.0.0/16"), Prefix("100.64.1.0/24")}};
  for (const std::string& text : addrs) facts.Addrs.push_back(Addr(text));
  facts.LiteralIP = base::ParseAddr(facts.Target).has_value();
  return facts;
}

// Stands for a lookup that answered: Reject, Missing and Err keep their defaults, leaving the
// interface and gateway to steer the judgement.
RouteFact Via(std::string interface, std::string gateway = {}) {
  return {.Applicable = true, .Interface = std::move(interface), .Gateway = std::move(gateway)};
}

TEST(PathViewTest, AFakeAddressThroughTheTun) {
  // This is the IPv4-mapped IPv6 spelling of 198.18.0.7. The expectations need it both to match
  // the IPv4 fake range and to print in plain IPv4 form.
  Facts facts = Machine("example.com", {"::ffff:198.18.0.7"});
  facts.Route = Via("utun7");
  facts.Bound = Via("en0", "192.168.1.1");
  const View view = Judge(facts);
  EXPECT_EQ(view.Kind, "fake_ip");
  EXPECT_EQ(view.EntersTrelm, Tristate::True);
  // ElementsAre fixes the number and order of the lines as well as their text; the fourth is there
  // because Bound was asked.
  EXPECT_THAT(view.Lines,
              ElementsAre(Line{"Resolves", "resolved locally to fake IP 198.18.0.7 — DNS belongs to trelm, which looks "
                                           "the real address back up when it dials"},
                          Line{"Kind", "one of trelm's fake IPs (the real destination is whatever trelm decides)"},
                          Line{"Route", "utun7 (trelm's TUN)"},
                          Line{"NIC-bound", "en0 via 192.168.1.1 (physical NIC)"}));
  EXPECT_EQ(view.Conclusion,
            "An ordinary program reaching it goes into trelm; where it ends up is trelm's decision (below). A NIC-bound "
            "program (Tailscale, say) gets this fake IP, and sending it out the physical NIC goes nowhere: put the "
            "domain it uses into dns.fakeip_filter or hosts, or give it the IP directly.");
  auto text = base::json::Encode(base::json::Value(ToJson(view)));
  ASSERT_TRUE(text);
  EXPECT_THAT(*text, testing::StartsWith(R"({"conclusion":"An ordinary program)"));
  // The raw string needs its own delimiter because the text contains a parenthesis followed by a
  // quote, which would end a plain raw literal early. The tail also pins enters_trelm as the last
  // key and as a string, since a JSON boolean could not carry the third state.
  EXPECT_THAT(*text, testing::EndsWith(R"x("text":"en0 via 192.168.1.1 (physical NIC)"}],"enters_trelm":"true"})x"));
}

TEST(PathViewTest, ALiteralInTheFakeRangeNeedsNoResolutionYetIsAFakeAddress) {
  Facts facts = Machine("198.18.0.9", {"198.18.0.9"});
  // Being a literal changes the Resolves line only; the fake range still decides the kind.
  const View view = Judge(facts);
  EXPECT_EQ(view.Lines[0], (Line{"Resolves", "it is an IP, no resolution needed"}));
  EXPECT_EQ(view.Kind, "fake_ip");
  // An unasked Route still gets its line while an unasked Bound gets none, which leaves Resolves,
  // Kind and Route.
  EXPECT_EQ(view.Lines.size(), 3u) << "no NIC-bound line when it was not asked";
  EXPECT_EQ(view.Lines[2], (Line{"Route", "not asked on this platform"}));
}

TEST(PathViewTest, KindsInTheirOrder) {
  struct Case {
    std::string addr;
    std::string kind;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", "loopback"},    {"::1", "loopback"},          {"100.64.1.9", "cgnat"},
      {"169.254.3.4", "link_local"}, {"fe80::1", "link_local"},    {"10.9.1.1", "private"},
      {"fd00::1", "private"},       {"203.0.113.5", "server_bypass"}, {"1.2.4.8", "china"},
      {"8.8.8.8", "public"},
  };
  for (const Case& c : cases) {
    Facts facts = Machine(c.addr, {c.addr});
    facts.China = *ChinaSetFromList({"# list", "1.2.4.0/24"});
    EXPECT_EQ(Judge(facts).Kind, c.kind) << c.addr;
  }
  Facts none = Machine("8.8.8.8", {"8.8.8.8"});
  // An empty list must still produce a test, one that matches nothing, rather than no value; the
  // dereference relies on that.
  none.China = *ChinaSetFromList({});
  EXPECT_EQ(Judge(none).Kind, "public");
}

TEST(PathViewTest, AnUnresolvableName) {
  Facts facts = Machine("nowhere.invalid", {});
  facts.ResolveErr = "lookup nowhere.invalid: no such host";
  // The route was asked but names no interface. The missing address takes precedence, so the
  // conclusion below speaks of resolution and not of the route.
  facts.Route = {.Applicable = true, .Interface = "", .Gateway = "", .Reject = false, .Missing = false, .Err = ""};
  facts.Bound = Via("en0");
  const View view = Judge(facts);
  EXPECT_EQ(view.Kind, "unresolved");
  EXPECT_EQ(view.Lines[0].Text, "failed: lookup nowhere.invalid: no such host");
  EXPECT_EQ(view.Lines[1].Text, "does not resolve, so it cannot be classified");
  EXPECT_EQ(view.Conclusion, "This name does not resolve on this machine (lookup nowhere.invalid: no such host), so no "
                             "packet can even leave.");
  EXPECT_EQ(view.EntersTrelm, Tristate::Unknown);
  // With no error text and still no addresses, both the first line and the conclusion switch to
  // their "no address" wording.
  facts.ResolveErr.clear();
  EXPECT_EQ(Judge(facts).Lines[0].Text, "no address");
  EXPECT_EQ(Judge(facts).Conclusion, "This name resolved to no address at all, so no packet can even leave.");
}

TEST(PathViewTest, ConclusionsAndBoundClauses) {
  struct Case {
    std::string name;
    std::string addr;
    RouteFact route;
    RouteFact bound;
    bool core_running;
    std::string conclusion;
    Tristate enters;
  };
  // Route picks the first sentence and EntersTrelm; Bound may add a second sentence. That clause
  // is absent when Bound was not asked, for the private and CGNAT rows, and when the route lookup
  // itself failed, even though Bound is filled in there. EntersTrelm follows the route and not the
  // Core: utun7 with the Core stopped is still True, while a blocked, failed or unrecognised route
  // is Unknown.
  const std::vector<Case> cases = {
      {"public out of the NIC, Core stopped", "8.8.8.8", Via("en0", "192.168.1.1"), {}, false,
       "An ordinary program reaching it leaves straight from en0, not through trelm, with your real IP as the "
       "source (trelm is not running).",
       Tristate::False},
      {"private out of the NIC", "10.9.0.1", Via("en0"), Via("en0"), true,
       "An ordinary program reaching it leaves straight from en0, not through trelm, with your real IP as the "
       "source — a private network, which is how it should be.",
       Tristate::False},
      {"the TUN without a Core behind it", "8.8.8.8", Via("utun7"), Via("en0"), false,
       "An ordinary program reaching it goes into trelm's TUN, but trelm is not running: the packets enter a door "
       "nobody is behind. A NIC-bound program (Tailscale, say) leaves straight from en0 with your real IP as the "
       "source.",
       Tristate::True},
      {"another tunnel", "8.8.8.8", Via("utun3"), {.Applicable = true, .Missing = true}, true,
       "An ordinary program reaching it goes into another tunnel (utun3), not through trelm. A NIC-bound program "
       "(Tailscale, say) cannot reach it: the scoped route table has no route for it.",
       Tristate::False},
      {"a blocking route", "8.8.8.8", {.Applicable = true, .Reject = true}, {.Applicable = true, .Reject = true}, true,
       "A blocking route in the kernel stops it: packets do not get out. trelm's fail-closed barrier and its v6 block "
       "both look like this. A NIC-bound program (Tailscale, say) is stopped by the blocking route too.",
       Tristate::Unknown},
      {"an unknown interface", "8.8.8.8", Via("bridge0"), {.Applicable = true, .Err = "route: timed out"}, true,
       "An ordinary program reaching it goes over bridge0, and trelm cannot tell what that interface is. What a "
       "NIC-bound program (Tailscale, say) would do could not be determined: route: timed out",
       Tristate::Unknown},
      {"the route lookup failed", "8.8.8.8", {.Applicable = true, .Err = "exit status 1"}, Via("en0"), true,
       "Could not find out where the kernel would send it (exit status 1), so only trelm's half is below.",
       Tristate::Unknown},
      {"no interface named", "8.8.8.8", {.Applicable = true}, Via("en0"), true,
       "The kernel did not say which interface this packet takes, and trelm will not guess. A NIC-bound program "
       "(Tailscale, say) leaves straight from en0 with your real IP as the source.",
       Tristate::Unknown},
      {"cgnat adds no bound clause", "100.64.1.9", Via("en0"), Via("utun3"), true,
       "An ordinary program reaching it leaves straight from en0, not through trelm, with your real IP as the "
       "source — the CGNAT range, which is how it should be.",
       Tristate::False},
  };
  for (const Case& c : cases) {
    // The rows share the same two expectations, so the trace is what tells which row failed.
    SCOPED_TRACE(c.name);
    Facts facts = Machine(c.addr, {c.addr});
    facts.Route = c.route;
    facts.Bound = c.bound;
    // Machine sets this to true, so rows with a stopped Core depend on the overwrite.
    facts.CoreRunning = c.core_running;
    const View view = Judge(facts);
    EXPECT_EQ(view.Conclusion, c.conclusion);
    EXPECT_EQ(view.EntersTrelm, c.enters);
  }
}

TEST(PathViewTest, WithoutAKnownTunNameAnotherTunnelIsNotJudged) {
  Facts facts = Machine("8.8.8.8", {"8.8.8.8"});
  // TrelmTun still holds utun7 and the route goes there, yet the name may not be relied on once
  // this flag is false. The answer becomes Unknown, whereas a different tunnel with the name
  // known, such as utun3 above, gives False.
  facts.TrelmTunKnown = false;
  facts.Route = Via("utun7");
  const View view = Judge(facts);
  EXPECT_EQ(view.Lines[2].Text, "utun7 (another tunnel, not trelm)");
  EXPECT_EQ(view.EntersTrelm, Tristate::Unknown);
}

}  // namespace
}  // namespace trelm::pathview
