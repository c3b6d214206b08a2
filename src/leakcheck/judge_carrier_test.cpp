/*
 * Builds browser reports and machine facts by altering the Protected() and Browser() fixtures,
 * runs them through the judgements, and compares verdict, summary and evidence. Two table tests
 * check the full wording and the order of evidence, while the per-family test checks the verdict
 * and the start of the summary. The remaining tests cover shortening of foreign answers, the
 * overall evidence list and small record helpers. Many fixtures are copied from earlier ones, so a
 * change to one flows into those derived from it.
 */
#include <gtest/gtest.h>

#include "leakcheck/test_facts.h"

namespace trelm::leakcheck {
namespace {

using testing::Browser;
using testing::Expect;
using testing::Protected;
using testing::Said;

// The expected TenantSuspicion line for the name "tailnet", shared by both tables so that its
// wording is fixed in one place.
const std::string kTenantLine =
    "tailnet is also running on this machine — if you turned on a tailnet exit node, that would explain why it, and "
    "not trelm, is carrying this traffic";

// Has a row for each way out of JudgeCarrier, so a reordered branch shows up as a wrong verdict or
// message.
TEST(LeakcheckCarrier, ByOwnerAndRunningState) {
  struct Case {
    std::string label;
    LocalFacts facts;
    Expect want;
  };
  // The TUN name has to be cleared, because a name alone would already count as running. The
  // blanks and capital in the state check that it is normalised before it is printed.
  auto recovering = Protected();
  recovering.TRELMTunInterface = "";
  recovering.TRELMProtection = " Recovering ";
  // trelm still reports utun7 while the route uses en0: running, but not carrying the traffic.
  auto physical = Protected();
  physical.DefaultRouteV4 = {.Name = "en0"};
  // Starts from the en0 route, so only trelm's own state differs from the previous case and the
  // verdict drops from Bad to Info.
  auto off = physical;
  off.TRELMTunInterface = "";
  off.TRELMProtection = "off";
  // The display name is set to show that messages prefer it to the bare interface name.
  auto other_off = off;
  other_off.DefaultRouteV4 = {.Name = "utun3", .Display = "Work VPN (utun3)"};
  // No TUN name is inherited here, so "blocked" alone must count as running, and the message must
  // read "trelm is running," without brackets.
  auto other_running = other_off;
  other_running.TRELMProtection = "blocked";
  // The blank entry must produce no evidence line; only the tailnet one may appear.
  other_running.OverlayTenants = {" ", "tailnet"};
  // An interface name accompanied by an error is not a known route, so en0 must not be taken as
  // the carrier.
  auto unknown = Protected();
  unknown.DefaultRouteV4 = {.Name = "en0", .Err = "no route"};
  auto competing = Protected();
  competing.Routes.push_back({.Destination = "0/1", .Interface = "utun3"});
  competing.Routes.push_back({.Destination = "10.9", .Interface = "utun4"});
  const std::vector<Case> cases{
      {"recovering without a TUN name",
       recovering,
       {Verdict::NotChecked,
        "trelm is in a transitional state (recovering), so whether it should be carrying this traffic cannot be "
        "judged yet.",
        {"public traffic leaves via: trelm (utun7)"}}},
      {"TUN reported, route physical",
       physical,
       {Verdict::Bad,
        "trelm is running (utun7), but public traffic is not entering its tunnel at all — it leaves directly through "
        "en0. Whatever trelm reports about itself, this traffic is not protected.",
        {"public traffic leaves via: en0"}}},
      {"off on a physical route",
       off,
       {Verdict::Info,
        "No tunnel is carrying this machine's traffic — it leaves directly through en0.",
        {"public traffic leaves via: en0"}}},
      {"off under another VPN",
       other_off,
       {Verdict::Info,
        "Your public traffic is carried by Work VPN (utun3), which trelm is not managing. No sign of trelm carrying "
        "traffic on this machine.",
        {"public traffic leaves via: Work VPN (utun3)"}}},
      {"blocked under another VPN",
       other_running,
       {Verdict::Bad,
        "trelm is running, but your public traffic is carried by Work VPN (utun3) instead. Whatever trelm reports "
        "about itself, it is not the one carrying this traffic.",
        {"public traffic leaves via: Work VPN (utun3)", kTenantLine}}},
      {"route lookup failed",
       unknown,
       {Verdict::NotChecked,
        "Not checked: it could not be determined which interface public traffic leaves through.",
        {"route lookup: no route"}}},
      {"ours with a competing full tunnel",
       competing,
       {Verdict::OK,
        "Your public traffic is carried by trelm (trelm (utun7)).",
        {"public traffic leaves via: trelm (utun7)",
         "utun3 also claims public address space (0.0.0.0/1) — traffic goes through trelm today, but the kernel "
         "picks by metric, so that could change without warning"}}},
  };
  // Said reduces a finding to the parts that Expect holds, and the label identifies the failing
  // row.
  for (const auto& c : cases) EXPECT_EQ(Said(detail::JudgeCarrier(c.facts)), c.want) << c.label;
}

// Goes through the guards first, then the mismatch explanations, then agreement under each kind of
// owner.
TEST(LeakcheckWebRTC, ComparesTheReflexiveAddressWithTheHTTPExit) {
  // Taken from Endpoints() so that the expected evidence follows the configured services instead
  // of repeating their addresses.
  const std::string stun = Endpoints().STUN;
  const std::string echo = Endpoints().EchoV4;
  struct Case {
    std::string label;
    BrowserReport browser;
    LocalFacts facts;
    Expect want;
  };
  // Blanks must not cause a mismatch, yet the evidence keeps the candidate as reported, which is
  // why the expected line has two spaces before the address and three after it.
  auto blanks = Browser();
  blanks.SRFLX = {" 198.51.100.9 "};
  // The fixture's candidate is still present, so this also shows that a STUN error is considered
  // before the candidates.
  auto stun_failed = Browser();
  stun_failed.STUNErr = "ice failed";
  auto no_srflx = Browser();
  no_srflx.SRFLX = {};
  // No ExitV4Err is set, so the default wording about the unobserved exit is expected.
  auto no_exit = Browser();
  no_exit.ExitV4 = "";
  auto other_exit = Browser();
  other_exit.SRFLX = {"203.0.113.5", "198.51.100.9"};
  auto transport = Protected();
  transport.TRELMUDPTransport = "wg-udp";
  auto realtime = Protected();
  realtime.TRELMUDPMode = "direct-realtime";
  // The name foo0 matches no interface kind the judgement can place, so the owner is unknown
  // although the lookup succeeded.
  auto unknown_owner = Protected();
  unknown_owner.DefaultRouteV4 = {.Name = "foo0"};
  // Leaves trelm's TUN name in place: for this judgement the route decides that there is no
  // tunnel, not what trelm reports.
  auto no_tunnel = Protected();
  no_tunnel.DefaultRouteV4 = {.Name = "en0"};
  // A foreign tunnel with both kinds of extra evidence: an overlay tenant and a route claiming
  // public space.
  auto other_vpn = Protected();
  other_vpn.DefaultRouteV4 = {.Name = "utun3"};
  other_vpn.TRELMTunInterface = "";
  other_vpn.OverlayTenants = {"tailnet"};
  other_vpn.Routes.push_back({.Destination = "0/1", .Interface = "utun3"});
  // The first sentence is common to the mismatch rows; each appends its own explanation.
  const std::string mismatch = "WebRTC reached the internet from 203.0.113.5, but HTTP traffic left from 198.51.100.9.";
  // Evidence for other_exit when trelm owns the route. The order matters, since the vectors are
  // compared element by element.
  const std::vector<std::string> compared{"http exit (v4): 198.51.100.9  via " + echo,
                                          "webrtc srflx: 203.0.113.5, 198.51.100.9  via " + stun,
                                          "public traffic leaves via: trelm (utun7)"};
  // Takes the lines by value, so the shared list stays unchanged for the next row.
  auto with = [](std::vector<std::string> lines, std::string extra) {
    lines.push_back(std::move(extra));
    return lines;
  };
  const std::vector<Case> cases{
      {"STUN error",
       stun_failed,
       Protected(),
       {Verdict::NotChecked, "WebRTC could not be checked: ice failed", {"stun: " + stun, "stun error: ice failed"}}},
      {"no srflx",
       no_srflx,
       Protected(),
       {Verdict::NotChecked,
        "WebRTC could not be checked: no server-reflexive candidate was returned.",
        {"stun: " + stun}}},
      {"no HTTP exit",
       no_exit,
       Protected(),
       {Verdict::NotChecked,
        "WebRTC could not be compared: the HTTP exit address was not observed",
        {"srflx: 198.51.100.9", "echo v4: " + echo}}},
      {"blanks only",
       blanks,
       Protected(),
       {Verdict::OK,
        "WebRTC and HTTP both left from 198.51.100.9, through trelm (utun7).",
        {"http exit (v4): 198.51.100.9  via " + echo, "webrtc srflx:  198.51.100.9   via " + stun,
         "public traffic leaves via: trelm (utun7)"}}},
      {"udp.transport",
       other_exit,
       transport,
       {Verdict::NotChecked,
        mismatch + " trelm is configured to send UDP through a separate tunnel (udp.transport), so WebRTC leaving "
                   "from a different address is expected — but trelm cannot tell that tunnel's exit apart from your "
                   "real address, so this cannot be settled either way. To get a definitive answer, remove "
                   "udp.transport and check again.",
        with(compared, "trelm udp.transport: wg-udp")}},
      {"direct-realtime",
       other_exit,
       realtime,
       {Verdict::Bad,
        mismatch + " This is what udp.mode=direct-realtime does: it sends all UDP (including QUIC and WebRTC) straight "
                   "out with your real address, trading anonymity for latency.",
        with(compared, "trelm udp.mode: direct-realtime")}},
      {"bypassing ours",
       other_exit,
       Protected(),
       {Verdict::Bad, mismatch + " WebRTC is bypassing the tunnel.", compared}},
      {"agreement, unknown owner",
       Browser(),
       unknown_owner,
       {Verdict::NotChecked,
        "WebRTC and HTTP both left from 198.51.100.9, but it could not be determined whether any tunnel is carrying "
        "this machine's traffic — so this agreement does not by itself mean anything is protected.",
        {"http exit (v4): 198.51.100.9  via " + echo, "webrtc srflx: 198.51.100.9  via " + stun,
         "public traffic leaves via: an interface that could not be identified"}}},
      {"agreement, no tunnel",
       Browser(),
       no_tunnel,
       {Verdict::NotChecked,
        "There is no tunnel to bypass: WebRTC and HTTP both left from 198.51.100.9, which is this machine's own "
        "address on the internet.",
        {"http exit (v4): 198.51.100.9  via " + echo, "webrtc srflx: 198.51.100.9  via " + stun,
         "public traffic leaves via: en0 — no tunnel"}}},
      {"agreement, another VPN",
       Browser(),
       other_vpn,
       {Verdict::OK,
        "WebRTC and HTTP both left from 198.51.100.9, through utun3.",
        {"http exit (v4): 198.51.100.9  via " + echo, "webrtc srflx: 198.51.100.9  via " + stun,
         "public traffic leaves via: utun3",
         "this tunnel was not set up by trelm, so its configuration is not visible here",
         "utun3 has claimed public address space (0.0.0.0/1) — that is a full-tunnel VPN's behaviour, whatever "
         "product it belongs to",
         kTenantLine}}},
  };
  for (const auto& c : cases) EXPECT_EQ(Said(detail::JudgeWebRTC(c.browser, c.facts)), c.want) << c.label;
  // With no display name set, the bypass message must fall back to the interface name utun3.
  auto other_mismatch = other_vpn;
  EXPECT_EQ(detail::JudgeWebRTC(other_exit, other_mismatch).Summary, mismatch + " WebRTC is bypassing utun3.");
  // Without a tunnel the wording must not speak of a bypass; only the end of the sentence is
  // checked.
  EXPECT_TRUE(detail::JudgeWebRTC(other_exit, no_tunnel).Summary.ends_with("the other one is also reachable."));
}

// Each family's server-reflexive addresses against that family's HTTP exit: a dual-stack
// machine's IPv6 candidate is no mismatch with its IPv4 exit.
TEST(LeakcheckWebRTC, ComparesEachFamilyWithItsOwnExit) {
  // summary_start is a prefix, so a row can stop where the part that matters to it ends.
  struct Case {
    std::string label;
    std::vector<std::string> srflx;
    std::string exit_v6;
    LocalFacts facts;
    Verdict verdict;
    std::string summary_start;
  };
  // Both families leave through en0 with trelm off, so two agreeing addresses must still end as
  // NotChecked.
  auto direct = Protected();
  direct.DefaultRouteV4 = {.Name = "en0"};
  direct.DefaultRouteV6 = {.Name = "en0"};
  direct.TRELMTunInterface = "";
  direct.TRELMProtection = "off";
  // IPv6 shares utun7 with IPv4, which is what lets a candidate agree when no IPv6 exit was
  // observed.
  auto both_in_tunnel = Protected();
  both_in_tunnel.DefaultRouteV6 = {.Name = "utun7"};
  auto v6_around = Protected();  // IPv4 in the tunnel, IPv6 on en0
  // Clearing the IPv6 route leaves nothing to compare with IPv4's interface; the matching IPv4
  // candidate must not turn this into an OK.
  auto v6_unknown = Protected();
  v6_unknown.DefaultRouteV6 = {};
  // The failed lookup is deliberate: the known absence of an IPv6 default route must win over the
  // unknown interface.
  auto v6_none = Protected();
  v6_none.IPv6DefaultPresent = tristate::Tristate::False;
  v6_none.DefaultRouteV6 = {.Err = "no route"};
  const std::string agree = "WebRTC and HTTP both left from ";
  const std::string differ = "WebRTC reached the internet from ";
  // The first four rows have an IPv6 exit and compare addresses; the last four have none and
  // depend on the routes. In the row around the tunnel, the IPv6 candidate is reported against the
  // IPv4 exit.
  const std::vector<Case> cases{
      {"dual stack, no tunnel", {"198.51.100.9", "2001:db8:2::2"}, "2001:db8:2::2", direct, Verdict::NotChecked,
       "There is no tunnel to bypass: WebRTC and HTTP both left from 198.51.100.9, 2001:db8:2::2,"},
      {"a tunnel carrying both families", {"198.51.100.9", "2001:db8:2::2"}, "2001:db8:2::2", both_in_tunnel,
       Verdict::OK, agree + "198.51.100.9, 2001:db8:2::2, through trelm (utun7)."},
      {"the IPv6 candidate differs from the IPv6 exit", {"198.51.100.9", "2001:db8:9::9"}, "2001:db8:2::2",
       both_in_tunnel, Verdict::Bad, differ + "2001:db8:9::9, but HTTP traffic left from 2001:db8:2::2."},
      {"an IPv4 mismatch is still one", {"203.0.113.5", "2001:db8:2::2"}, "2001:db8:2::2", both_in_tunnel,
       Verdict::Bad, differ + "203.0.113.5, but HTTP traffic left from 198.51.100.9."},
      {"no IPv6 exit, IPv6 through IPv4's interface", {"2001:db8:2::2"}, "", both_in_tunnel, Verdict::OK,
       agree + "2001:db8:2::2, through trelm (utun7)."},
      {"no IPv6 exit, no IPv6 route of its own", {"2001:db8:2::2"}, "", v6_none, Verdict::OK,
       agree + "2001:db8:2::2, through trelm (utun7)."},
      {"no IPv6 exit, IPv6 around the tunnel", {"198.51.100.9", "2001:db8:2::2"}, "", v6_around, Verdict::Bad,
       differ + "2001:db8:2::2, but HTTP traffic left from 198.51.100.9. WebRTC is bypassing the tunnel."},
      {"no IPv6 exit, IPv6 route unknown", {"198.51.100.9", "2001:db8:2::2"}, "", v6_unknown, Verdict::NotChecked,
       "WebRTC reached the internet over IPv6 from 2001:db8:2::2, but the browser's own IPv6 exit was not "
       "observed"},
  };
  for (const auto& c : cases) {
    auto browser = Browser();
    browser.SRFLX = c.srflx;
    browser.ExitV6 = c.exit_v6;
    const Finding f = detail::JudgeWebRTC(browser, c.facts);
    EXPECT_EQ(f.Verdict, c.verdict) << c.label << "\n" << f.Summary;
    EXPECT_TRUE(f.Summary.starts_with(c.summary_start)) << c.label << "\n" << f.Summary;
  }
}

// A page returned in place of an address must be quoted briefly and must not be judged as a
// mismatch.
TEST(LeakcheckWebRTC, ACaptivePortalAnswerIsQuotedAndCut) {
  auto portal = Browser();
  // The line break and indent must collapse to one space, so whitespace is removed before the
  // length is measured.
  portal.ExitV4 = "<html>\n  <body>" + std::string(200, 'x') + "</body></html>";
  // The collapsed "<html> <body>" takes 13 of the 120 characters, leaving 107 for the x's. The
  // closing quote comes before the truncation mark, which is not part of the quoted text.
  const std::string quoted = "\"<html> <body>" + std::string(120 - 13, 'x') + "\"… (truncated)";
  EXPECT_EQ(Said(detail::JudgeWebRTC(portal, Protected())),
            (Expect{Verdict::NotChecked,
                    "WebRTC could not be compared: the IPv4 echo answered with " + quoted +
                        ", which is not an IP address — the response did not come from the echo service (a captive "
                        "portal or an error page, most likely).",
                    {"echo v4 answered: " + quoted + "  via " + Endpoints().EchoV4, "srflx: 198.51.100.9"}}))
      << "portal";
  // A one-mebibyte body checks that the size of the summary does not grow with the answer.
  auto huge = Browser();
  huge.ExitV4 = std::string(1 << 20, 'y');
  const Finding f = detail::JudgeWebRTC(huge, Protected());
  EXPECT_NE(f.Summary.find("\"" + std::string(120, 'y') + "\"… (truncated), which"), std::string::npos);
  EXPECT_LT(f.Summary.size(), 400u);
}

TEST(LeakcheckHelpers, AbbreviateCollapsesQuotesAndCuts) {
  // Leading and trailing whitespace disappears, and a newline with a tab between words becomes one
  // space.
  EXPECT_EQ(detail::Abbreviate("  a\n\tb  "), "\"a b\"");
  // A quote, an escape character and a backslash must come out escaped, so a foreign answer cannot
  // break the line or send control codes to a terminal.
  EXPECT_EQ(detail::Abbreviate("q\"\x1b\\"), "\"q\\\"\\x1b\\\\\"");
  // Exactly 120 characters is still within the limit and carries no truncation mark.
  EXPECT_EQ(detail::Abbreviate(std::string(120, 'z')), "\"" + std::string(120, 'z') + "\"");
}

// The number and order of lines stay the same whether or not anything was observed.
TEST(LeakcheckHelpers, CollectEvidenceAlwaysGivesNineLines) {
  const auto& e = Endpoints();
  // Empty records have neither values nor errors, so the bare "not observed" is expected
  // throughout.
  EXPECT_EQ(detail::CollectEvidence(BrowserReport{}, LocalFacts{}),
            (std::vector<std::string>{
                "http exit (v4): not observed  via " + e.EchoV4, "http exit (v6): not observed  via " + e.EchoV6,
                "webrtc srflx: not observed  via " + e.STUN, "default route (v4): not observed",
                "default route (v6): not observed", "resolvers: not observed", "browser: not observed",
                "trelm tun interface: not observed", "trelm protection: not observed"}));
  // Mixes an error, a value and candidates that are not addresses: evidence collection prints what
  // it was given and does not parse it.
  BrowserReport b{.UserAgent = "UA", .ExitV4Err = "timeout", .ExitV6 = "2001:db8::1", .SRFLX = {"a", "b"}};
  LocalFacts l = Protected();
  // The fixture's resolvers have to be emptied, since an observed value would hide the error.
  l.DNSServers = {};
  l.DNSErr = "scutil failed";
  l.DefaultRouteV6 = {.Err = "no route"};
  EXPECT_EQ(
      detail::CollectEvidence(b, l),
      (std::vector<std::string>{"http exit (v4): not observed (timeout)  via " + e.EchoV4,
                                "http exit (v6): 2001:db8::1  via " + e.EchoV6, "webrtc srflx: a, b  via " + e.STUN,
                                "default route (v4): trelm (utun7)", "default route (v6): not observed (no route)",
                                "resolvers: not observed (scutil failed)", "browser: UA", "trelm tun interface: utun7",
                                "trelm protection: protected"}));
}

TEST(LeakcheckRecords, Predicates) {
  EXPECT_TRUE(BrowserReport{}.Silent());
  // A report holding only an error is Empty but not Silent: the browser did arrive, so the
  // judgements should show its error instead of saying it never came.
  const BrowserReport only_error{.ExitV4Err = "x"};
  EXPECT_TRUE(only_error.Empty());
  EXPECT_FALSE(only_error.Silent());
  // These fields alone do not make a report count as arrived.
  const BrowserReport unread{.CanvasA = "a", .Languages = {"en"}, .Screen = "1x1"};
  EXPECT_TRUE(unread.Silent());
  // An error makes a reference unknown even when a name is present.
  EXPECT_FALSE((InterfaceRef{.Name = "en0", .Err = "x"}).Known());
  // The four calls step down the order of preference: display name, interface name, error in
  // brackets, then the bare wording.
  EXPECT_EQ(DescribeRef({.Name = "en0", .Display = "Wi-Fi (en0)", .Err = "x"}), "Wi-Fi (en0)");
  EXPECT_EQ(DescribeRef({.Name = "en0", .Err = "x"}), "en0");
  EXPECT_EQ(DescribeRef({.Err = "x"}), "not observed (x)");
  EXPECT_EQ(DescribeRef({}), "not observed");
  // Changes a copy of the list and asks again, so that one caller's edit cannot leak into later
  // calls.
  auto first = ReachTargets();
  *first[0].OnChinaDirectList = true;
  EXPECT_EQ(ReachTargets()[0].OnChinaDirectList, false);
  // Fixes the order of the list as well as its contents.
  EXPECT_EQ(Endpoints().All(),
            (std::vector<std::string>{Endpoints().EchoV4, Endpoints().EchoV6, Endpoints().STUN, Endpoints().Trace}));
  // Checks only the endings, 3478 being the standard STUN port, so the host may change without
  // touching the test.
  EXPECT_TRUE(Endpoints().STUN.ends_with(":3478"));
  EXPECT_TRUE(Endpoints().Trace.ends_with("/cdn-cgi/trace"));
}

}  // namespace
}  // namespace trelm::leakcheck
