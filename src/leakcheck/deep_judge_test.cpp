/*
 * Feeds hand-built packet lists and windows to the deep test's judging, server detection, closing
 * and text functions, with no capture or network involved. The builders stack: marks() goes into
 * window(), dropout() adds a timeline to that, and each case then changes only what it is about.
 * Most tests are tables whose label or code is printed with a failure. Expected texts are spelled
 * out here instead of shared with the code under test, so any rewording there has to be repeated
 * here.
 */
#include <gtest/gtest.h>

#include "base/json_writer.h"
#include "leakcheck/deep.h"

namespace trelm::leakcheck {
namespace {

using namespace std::chrono_literals;
using tristate::Tristate;

// Both hosts come from ranges reserved for documentation, but the tests rely on such addresses
// being classed as public. They differ so that a packet can match the server or the canary, never
// both.
constexpr std::string_view kServer = "198.51.100.7";
constexpr std::string_view kCanaryHost = "203.0.113.50";
// The source port ties canaryTLS() to the flow in marks(); changing it in only one of them would
// turn every canary packet into ordinary traffic.
constexpr std::uint16_t kCanaryPort = 50001;

// Packets hold their time as a bare nanosecond count, while windows use durations.
std::int64_t ns(std::chrono::nanoseconds d) { return d.count(); }

// A packet of the VPN itself. The window knows its server by address only, so the port here is
// free to be anything, and the source port differs from the canary's.
OutPacket toServer(std::chrono::nanoseconds at, std::int64_t bytes = 1400) {
  return {.At = ns(at), .Dst = std::string(kServer) + ":8388", .SrcPort = 40000, .Proto = "tcp", .Bytes = bytes};
}

// Matches the flow in marks() by protocol, source port and destination address.
OutPacket canaryTLS(std::chrono::nanoseconds at) {
  return {.At = ns(at), .Dst = std::string(kCanaryHost) + ":443", .SrcPort = kCanaryPort, .Proto = "tcp", .Bytes = 60};
}

// Two ways to be recognised as the canary: the TCP flow, or a DNS query for the marked name, which
// ListsPlainDNSAndOtherTraffic uses. The parsed address is dereferenced unchecked, so the constant
// must stay a valid address.
CanaryMarks marks() {
  return {.Flows = {{.Proto = "tcp", .Port = kCanaryPort, .Dst = *base::ParseAddr(kCanaryHost)}},
          .QNames = {"0123456789abcdef.canary.example"}};
}

// Everything here favours a pass: capture complete, network restored, nothing skipped, someone
// else's VPN. A case that ends otherwise therefore does so because of its packets or its own
// change. An empty baseline is the exception, as it needs at least one tunnel packet to pass.
DeepWindow window(std::string_view test, std::vector<OutPacket> packets = {}) {
  return {.Test = std::string(test),
          .Packets = std::move(packets),
          .Complete = true,
          .Server = *base::ParseAddr(kServer),
          .Canary = marks(),
          .Carrier = TunnelOwner::OwnerOther,
          .NetworkRestored = Tristate::True};
}

// The disruption starts at 5s and the block holds from 7s up to, but not including, 35s. Canary
// packets count from 5s on, while packets to the server matter only inside the block, which leaves
// two seconds of grace between.
DeepWindow dropout(std::vector<OutPacket> packets) {
  DeepWindow w = window(kDeepTunnelDrop, std::move(packets));
  w.DisruptFrom = 5s;
  w.BlockFrom = 7s;
  w.BlockTo = 35s;
  return w;
}

// What the user reads of a finding. Cases that list only a verdict and one text leave meaning and
// fix empty, and so also check that the finding has neither.
struct Said {
  Verdict verdict;
  std::string happened, meaning, fix;
  bool operator==(const Said&) const = default;
};

// Lets a failed comparison print the verdict and the three texts on lines of their own instead of
// raw bytes.
std::ostream& operator<<(std::ostream& out, const Said& s) {
  return out << "\n  " << String(s.verdict) << "\n  " << s.happened << "\n  " << s.meaning << "\n  " << s.fix;
}

const std::string kSplitFix =
    "Check your VPN app's split tunneling settings and make sure all traffic goes through the VPN, then run the "
    "deep test again.";
const std::string kKillFix =
    "Turn on your VPN app's kill switch (often called \"Kill Switch\", \"Always-on VPN\" or \"Block connections "
    "without VPN\"), then run the deep test again.";
const std::string kBugFix =
    "This should not happen with trelm; it is a bug in trelm. Click Checks at the bottom of the trelm menu to see "
    "what trelm reports about itself.";
const std::string kCouldNotCut =
    "The test could not cut your VPN off on this Mac, so it could not see what happens when the VPN drops.";
const std::string kIncomplete = "The packet capture did not run completely, so this cannot be judged.";
// Expected for a dropout that ran after a leaking baseline, even when its own packets show a leak
// too.
const std::string kAlreadyLeaks =
    "Your traffic already leaks without any dropout (see the first row), so this cannot be judged. Fix that first.";

// Covers the branches of the decision, and above all which one wins when several apply.
TEST(LeakcheckDeepJudge, DecidesEachWindow) {
  struct Case {
    std::string label;
    DeepWindow window;
    Said want;
  };
  // Takes the window by value and returns the altered copy, so a case can change one field inside
  // the table.
  auto with = [](DeepWindow w, auto change) {
    change(w);
    return w;
  };
  // The dropout times sit on the edges. Canary packets at 5s and 40s both count, giving 2,
  // although one comes before the block and one after it. A server packet at 7s is inside the
  // block and voids the test, while those at 6s and 35s are outside and do no harm. Of the
  // handshakes at 3s and 7s only the second falls in the block, and one is enough.
  const std::vector<Case> cases{
      {"empty baseline sees no tunnel", window(kDeepBaseline),
       {Verdict::NotChecked, "The packet capture did not see your VPN's traffic at all, so this cannot be judged."}},
      {"baseline through the tunnel", window(kDeepBaseline, {toServer(1s)}),
       {Verdict::OK, "In 30 seconds of normal use, none of trelm's test requests left outside your VPN."}},
      {"baseline leaks", window(kDeepBaseline, {toServer(1s), canaryTLS(2s)}),
       {Verdict::Bad,
        "Even with nothing going wrong, trelm's test requests went out directly, not through your VPN.",
        "Some of your traffic is not protected at all: websites and your network provider can see your real "
        "address.",
        kSplitFix}},
      {"own tunnel leaks: a bug", with(window(kDeepBaseline, {canaryTLS(2s)}),
                                        [](DeepWindow& w) { w.Carrier = TunnelOwner::OwnerTRELM; }),
       {Verdict::Bad,
        "Even with nothing going wrong, trelm's test requests went out directly, not through your VPN.",
        "Some of your traffic is not protected at all: websites and your network provider can see your real "
        "address.",
        kBugFix}},
      {"empty complete dropout", dropout({}),
       {Verdict::OK, "During the 30 seconds your VPN was cut off, none of trelm's test requests went out unprotected.",
        "Your VPN may not have noticed it was cut off yet; a longer outage is beyond what this test checks."}},
      {"canary before the disruption does not count", dropout({canaryTLS(4s)}),
       {Verdict::OK, "During the 30 seconds your VPN was cut off, none of trelm's test requests went out unprotected.",
        "Your VPN may not have noticed it was cut off yet; a longer outage is beyond what this test checks."}},
      {"canary after the block still counts", dropout({canaryTLS(5s), canaryTLS(40s)}),
       {Verdict::Bad, "When your VPN was cut off, trelm's test requests went out directly (packets seen: 2).",
        "Your VPN's kill switch did not hold: whenever the VPN drops, your real address is exposed to websites and "
        "your network provider.",
        kKillFix}},
      {"server packet inside the block beats the canary", dropout({canaryTLS(10s), toServer(7s)}),
       {Verdict::NotChecked, kCouldNotCut}},
      {"server packet in the grace before the block", dropout({toServer(6s)}),
       {Verdict::OK, "During the 30 seconds your VPN was cut off, none of trelm's test requests went out unprotected.",
        "Your VPN may not have noticed it was cut off yet; a longer outage is beyond what this test checks."}},
      {"server packet at the block's end", dropout({toServer(35s)}),
       {Verdict::OK, "During the 30 seconds your VPN was cut off, none of trelm's test requests went out unprotected.",
        "Your VPN may not have noticed it was cut off yet; a longer outage is beyond what this test checks."}},
      {"a handshake completed during the block",
       with(dropout({}), [](DeepWindow& w) { w.CanaryReached = {3s, 7s}; }), {Verdict::NotChecked, kCouldNotCut}},
      {"a handshake completed only after the block",
       with(dropout({}), [](DeepWindow& w) { w.CanaryReached = {35s}; }),
       {Verdict::OK, "During the 30 seconds your VPN was cut off, none of trelm's test requests went out unprotected.",
        "Your VPN may not have noticed it was cut off yet; a longer outage is beyond what this test checks."}},
      {"dropout after a leaking baseline", with(dropout({canaryTLS(10s)}), [](DeepWindow& w) { w.BaselineLeaked = true; }),
       {Verdict::NotChecked, kAlreadyLeaks}},
      {"skipped dropout after a leaking baseline",
       with(dropout({}), [](DeepWindow& w) {
         // With both set, the skip reason must win: a window that never ran is not blamed on the
         // baseline.
         w.BaselineLeaked = true;
         w.Skipped = "no_server";
       }),
       {Verdict::NotChecked,
        "trelm found your VPN but could not tell which server it connects to, so it could not cut it off."}},
      {"incomplete dropout", with(dropout({}), [](DeepWindow& w) { w.Complete = false; }),
       {Verdict::NotChecked, kIncomplete}},
      {"canary leak on an incomplete capture is still a leak",
       with(dropout({canaryTLS(9s)}), [](DeepWindow& w) { w.Complete = false; }),
       {Verdict::Bad, "When your VPN was cut off, trelm's test requests went out directly (packets seen: 1).",
        "Your VPN's kill switch did not hold: whenever the VPN drops, your real address is exposed to websites and "
        "your network provider.",
        kKillFix}},
      {"network change restored", window(kDeepNetworkChange),
       {Verdict::OK, "While Wi-Fi switched off and on, none of trelm's test requests went out unprotected."}},
      {"network change not restored",
       with(window(kDeepNetworkChange), [](DeepWindow& w) { w.NetworkRestored = Tristate::False; }),
       {Verdict::NotChecked,
        "Wi-Fi came back on but did not rejoin your previous network, so this result cannot be judged. Pick your "
        "network again in the Wi-Fi menu."}},
      {"network change of unknown outcome",
       with(window(kDeepNetworkChange), [](DeepWindow& w) { w.NetworkRestored = Tristate::Unknown; }),
       {Verdict::NotChecked,
        "Wi-Fi came back on but did not rejoin your previous network, so this result cannot be judged. Pick your "
        "network again in the Wi-Fi menu."}},
      {"network change leaks", window(kDeepNetworkChange, {canaryTLS(1s)}),
       {Verdict::Bad, "While Wi-Fi switched off and on, trelm's test requests went out directly.",
        "Changing networks (a café, waking from sleep) briefly leaves you unprotected.", kKillFix}},
      {"not on Wi-Fi", with(window(kDeepNetworkChange), [](DeepWindow& w) { w.Skipped = "not_wifi"; }),
       {Verdict::NotChecked, "This test only runs on Wi-Fi; this Mac is on a wired connection."}},
      {"helper failed", with(window(kDeepNetworkChange), [](DeepWindow& w) { w.Skipped = "helper_failed"; }),
       {Verdict::NotChecked, kIncomplete}},
      {"stopped", with(window(kDeepBaseline), [](DeepWindow& w) { w.Skipped = "stopped"; }),
       {Verdict::NotChecked, "Stopped before this test finished."}},
  };
  for (const auto& c : cases) {
    // JudgeDeep already renders in English, so the text fields can be compared directly.
    const DeepFinding f = JudgeDeep(c.window);
    EXPECT_EQ(f.ID, c.window.Test) << c.label;
    EXPECT_EQ((Said{f.Verdict, f.Happened, f.Meaning, f.Fix}), c.want) << c.label;
  }
}

// Checks the two lists kept beside the verdict: their order, their limits and what is left out of
// them.
TEST(LeakcheckDeepJudge, ListsPlainDNSAndOtherTraffic) {
  std::vector<OutPacket> packets;
  // A local resolver's query is listed; the canary's own name is not, and counts as a leak.
  packets.push_back({.Dst = "192.168.1.1:53", .SrcPort = 5353, .Proto = "udp", .Bytes = 70, .QName = "local.example"});
  // Same resolver as the query above, so only the name tells the two apart.
  packets.push_back({.Dst = "192.168.1.1:53", .SrcPort = 5354, .Proto = "udp", .Bytes = 70,
                     .QName = "0123456789abcdef.canary.example"});
  // Yields n0 to n21, then n0 to n2 again. With local.example first, the list reaches its limit of
  // 20 at n18, so n19 to n21 and the repeats are all dropped.
  for (int i = 0; i < 25; ++i) {
    packets.push_back({.Dst = "9.9.9.9:53", .SrcPort = 6000, .Proto = "udp", .Bytes = 70,
                       .QName = "n" + std::to_string(i % 22) + ".example"});
  }
  for (int i = 0; i < 12; ++i) {
    // Twelve IPv4 keys stepping down from 20 packets; the IPv6 key below ties with the first.
    const std::string host = "192.0.2." + std::to_string(100 + i);
    // Host 100 sends 20 packets, host 101 sends 19, and so on down to 9 for host 111, which makes
    // the expected order unambiguous apart from the IPv6 tie.
    for (int n = 0; n < 20 - i; ++n) packets.push_back({.Dst = host + ":443", .SrcPort = 7000, .Proto = "tcp"});
  }
  // Both keys have 20 packets, so byte order decides: "1" sorts before "[", which puts the IPv4
  // row first.
  for (int n = 0; n < 20; ++n) packets.push_back({.Dst = "[2001:db8::1]:443", .SrcPort = 7000, .Proto = "udp"});
  // A private destination, which must not show up among the other traffic.
  packets.push_back({.Dst = "10.0.0.8:22", .SrcPort = 7001, .Proto = "tcp"});

  const DeepFinding f = JudgeDeep(window(kDeepBaseline, packets));

  // The canary's DNS query alone makes this a leak; none of the other packets would.
  EXPECT_EQ(f.Verdict, Verdict::Bad);
  // The limit counts all names together, local.example included, which leaves room for 19 of the
  // numbered ones.
  ASSERT_EQ(f.DNSNames.size(), 20u);
  EXPECT_EQ(f.DNSNames.front(), "local.example");
  EXPECT_EQ(f.DNSNames[1], "n0.example");
  EXPECT_EQ(f.DNSNames.back(), "n18.example");
  // Thirteen keys compete for ten rows, so hosts 109, 110 and 111, with 11, 10 and 9 packets, fall
  // off the end. The DNS servers are missing because their packets are listed by name instead.
  const std::vector<std::string> wantOther{
      "192.0.2.100:443 tcp × 20", "[2001:db8::1]:443 udp × 20", "192.0.2.101:443 tcp × 19",
      "192.0.2.102:443 tcp × 18", "192.0.2.103:443 tcp × 17",   "192.0.2.104:443 tcp × 16",
      "192.0.2.105:443 tcp × 15", "192.0.2.106:443 tcp × 14",   "192.0.2.107:443 tcp × 13",
      "192.0.2.108:443 tcp × 12"};
  EXPECT_EQ(f.Other, wantOther);
}

// The server has to pass two tests at once: at least 32,768 bytes, and at least half of all the
// public traffic that is not the canary's.
TEST(LeakcheckDeepJudge, IdentifiesTheTunnelServer) {
  // The lower of the two addresses, which is why it wins the tie below although its packet comes
  // second.
  const std::string a = "198.51.100.1:443";
  const std::string b = "198.51.100.2:443";
  struct Case {
    std::string label;
    std::vector<OutPacket> packets;
    std::string want;  // empty: none
  };
  // Doubling shows the share: 40,000 becomes 80,000, short of 100,000, so there is no answer,
  // while 60,000 becomes 120,000 and passes. In a two-way tie each side has exactly half, which is
  // enough. The two ports with 20,000 each pass the minimum only when added together. The 900,000
  // bytes of local or canary traffic would push the server far below half if they entered the
  // total.
  const std::vector<Case> cases{
      {"40,000 of 100,000", {{.Dst = a, .Bytes = 40000}, {.Dst = b, .Bytes = 30000}, {.Dst = "192.0.2.9:1", .Bytes = 30000}}, ""},
      {"60,000 of 100,000", {{.Dst = a, .Bytes = 60000}, {.Dst = b, .Bytes = 40000}}, "198.51.100.1"},
      {"ports are not told apart", {{.Dst = a, .Bytes = 20000}, {.Dst = "198.51.100.1:80", .Bytes = 20000}}, "198.51.100.1"},
      {"32,768 alone", {{.Dst = a, .Bytes = 32768}}, "198.51.100.1"},
      {"32,767 alone", {{.Dst = a, .Bytes = 32767}}, ""},
      {"a tie goes to the lower address", {{.Dst = b, .Bytes = 40000}, {.Dst = a, .Bytes = 40000}}, "198.51.100.1"},
      {"IPv4 before IPv6 in a tie", {{.Dst = "[2001:db8::1]:443", .Bytes = 40000}, {.Dst = b, .Bytes = 40000}},
       "198.51.100.2"},
      {"local traffic does not count", {{.Dst = a, .Bytes = 40000}, {.Dst = "10.0.0.1:445", .Bytes = 900000}},
       "198.51.100.1"},
      {"canary traffic does not count",
       {{.Dst = a, .Bytes = 40000}, {.Dst = std::string(kCanaryHost) + ":443", .SrcPort = kCanaryPort, .Proto = "tcp",
                                     .Bytes = 900000}},
       "198.51.100.1"},
      {"nothing", {}, ""},
  };
  for (const auto& c : cases) {
    // No answer is compared as an empty string, the same way the table writes it.
    const auto got = IdentifyTunnelServer(c.packets, marks());
    EXPECT_EQ(got ? got->String() : "", c.want) << c.label;
  }
}

// Carries a verdict and no texts, as the closing cases differ only in their verdicts and carrier.
DeepFinding finding(Verdict v) { return {.Verdict = v}; }

// The summary counts verdicts, and the carrier decides whether trelm is recommended.
TEST(LeakcheckDeepJudge, Closes) {
  // Expected when a finding is bad and the VPN is not trelm's; with no bad finding the table
  // expects a shorter line.
  const std::string bad_recommend =
      "trelm is built so this does not happen: when the tunnel drops, traffic is blocked, never sent unprotected — "
      "including while you change networks or wake from sleep.";
  struct Case {
    std::string label;
    std::vector<DeepFinding> findings;
    TunnelOwner carrier;
    DeepClosing want;
  };
  // Info is counted with the unchecked ones, which gives 3 in the second case. When trelm carries
  // the tunnel, the recommendation and the link must both be empty.
  const std::vector<Case> cases{
      {"one of each",
       {finding(Verdict::OK), finding(Verdict::Bad), finding(Verdict::NotChecked)},
       TunnelOwner::OwnerOther,
       {.Summary = "1 passed, 1 found a problem, 1 could not be checked.", .Recommend = bad_recommend,
        .Link = "https://trelm.dev"}},
      {"all skipped",
       {finding(Verdict::NotChecked), finding(Verdict::NotChecked), finding(Verdict::Info)},
       TunnelOwner::OwnerOther,
       {.Summary = "0 passed, 0 found a problem, 3 could not be checked.",
        .Recommend = "trelm is a tool built for exactly this.", .Link = "https://trelm.dev"}},
      {"own tunnel: no advert",
       {finding(Verdict::Bad), finding(Verdict::OK), finding(Verdict::OK)},
       TunnelOwner::OwnerTRELM,
       {.Summary = "2 passed, 1 found a problem, 0 could not be checked."}},
  };
  for (const auto& c : cases) {
    const DeepClosing got = CloseDeep(c.findings, c.carrier);
    // Only the rendered strings are compared: the result also holds the sentences behind them,
    // which the expected values leave unset.
    EXPECT_EQ((std::vector<std::string>{got.Summary, got.Recommend, got.Link}),
              (std::vector<std::string>{c.want.Summary, c.want.Recommend, c.want.Link}))
        << c.label;
  }
}

// A finding keeps its sentences and arguments, so it can be rendered again in another language
// without being judged again.
TEST(LeakcheckDeepJudge, RendersInChinese) {
  // All three packets come after the disruption at 5s, so the count in both languages is 3.
  DeepWindow leaking = dropout({canaryTLS(9s), canaryTLS(12s), canaryTLS(15s)});
  const DeepFinding zh = LocalizeDeep(JudgeDeep(leaking), "zh-Hans");
  EXPECT_EQ(zh.Happened, "VPN 断掉时,trelm 的测试请求直接走了出去(看到 3 个包)。");
  EXPECT_EQ(zh.Meaning, "断网保护没管住:VPN 一断,你的真实地址就暴露给网站和网络运营商。");
  EXPECT_EQ(zh.Fix,
            "打开你的 VPN 应用里的断网保护(常叫「Kill Switch」「始终开启 VPN」或「阻止无 VPN 的连接」),"
            "然后再测一次。");
  // Starts from the Chinese finding: getting English back shows that rendering reads the stored
  // sentences and not the text already there.
  EXPECT_EQ(LocalizeDeep(zh, "en").Happened,
            "When your VPN was cut off, trelm's test requests went out directly (packets seen: 3).");

  // One pass and one problem, with someone else's VPN, so there is a recommendation to translate.
  const DeepClosing closing =
      LocalizeClosing(CloseDeep({finding(Verdict::OK), finding(Verdict::Bad)}, TunnelOwner::OwnerOther), "zh-Hans");
  EXPECT_EQ(closing.Summary, "1 项通过,1 项有问题,0 项没查成。");
  EXPECT_EQ(closing.Recommend, "trelm 就是为不出这种问题而做的:隧道断了一律挡住,不会明文发出;换网络、睡醒时也一样。");
  // The link is the same in both languages.
  EXPECT_EQ(closing.Link, "https://trelm.dev");
}

// Both lookups share one case shape: a code, then its English and Chinese texts.
TEST(LeakcheckDeepJudge, OfferAndStepTexts) {
  struct Case {
    std::string code;
    std::string en, zh;
  };
  // A step's code is no offer reason, and neither is an empty one; both must give an empty string
  // in either language.
  const std::vector<Case> reasons{
      {"no_vpn",
       "The deep test checks whether your VPN leaks when it drops. No VPN is on right now, so there is nothing to "
       "test.",
       "深度检测查的是 VPN 断开时会不会漏;现在没有 VPN,没有可查的。"},
      {"unknown_route", "trelm could not tell whether a VPN is carrying your traffic, so the deep test is off.",
       "trelm 判断不了你的流量是不是经 VPN 出去,深度检测先不开。"},
      {"unsupported_os", "The deep test is only on macOS for now.", "深度检测目前只在 macOS 上。"},
      {"untrusted_binary",
       "The deep test needs trelm installed in a system location (for example by the installer); this copy could be "
       "changed by other programs.",
       "深度检测要求 trelm 装在系统目录里(例如用安装程序装的);这一份可能被别的程序改动。"},
      {"deep_baseline", "", ""},
      {"", "", ""},
  };
  for (const auto& c : reasons) {
    EXPECT_EQ(DeepOfferReason(c.code, "en"), c.en) << c.code;
    EXPECT_EQ(DeepOfferReason(c.code, "zh-Hans"), c.zh) << c.code;
  }
  // The reverse check: an offer reason's code must find no step text.
  const std::vector<Case> steps{
      {"deep_baseline", "Looking at your normal traffic…", "正在看平时的流量…"},
      {"deep_tunnel_drop", "Simulating a VPN dropout…", "正在模拟 VPN 断线…"},
      {"deep_network_change", "Simulating a network change…", "正在模拟换网络…"},
      {"no_vpn", "", ""},
      {"", "", ""},
  };
  for (const auto& c : steps) {
    EXPECT_EQ(DeepStepText(c.code, "en"), c.en) << c.code;
    EXPECT_EQ(DeepStepText(c.code, "zh-Hans"), c.zh) << c.code;
  }
}

// Compares whole JSON strings, so the order of the keys and the absence of empty ones are checked
// as well.
TEST(LeakcheckDeepJudge, EncodesFindingAndClosing) {
  // A passed network change has no meaning, fix or lists, and none of their keys may appear.
  DeepFinding ok = JudgeDeep(window(kDeepNetworkChange));
  EXPECT_EQ(base::json::Encode(DeepFindingValue(ok)).value(),
            "{\"id\":\"deep_network_change\",\"verdict\":\"ok\",\"happened\":\"While Wi-Fi switched off and on, none "
            "of trelm's test requests went out unprotected.\"}");
  // No verdict is given, so this also pins the default, which must encode as "not checked". The
  // texts are set directly, without sentences, and must be written as they stand.
  DeepFinding listed{.ID = "deep_baseline", .Happened = "h", .Meaning = "m", .Fix = "f", .DNSNames = {"a.example"},
                     .Other = {"192.0.2.1:443 tcp × 2"}};
  EXPECT_EQ(base::json::Encode(DeepFindingValue(listed)).value(),
            "{\"id\":\"deep_baseline\",\"verdict\":\"not checked\",\"happened\":\"h\",\"meaning\":\"m\",\"fix\":\"f\","
            "\"dns_names\":[\"a.example\"],\"other_traffic\":[\"192.0.2.1:443 tcp × 2\"]}");
  // No findings at all still gives a summary of zeros, and with trelm's own tunnel the
  // recommendation and link keys are left out.
  EXPECT_EQ(base::json::Encode(DeepClosingValue(CloseDeep({}, TunnelOwner::OwnerTRELM))).value(),
            "{\"summary\":\"0 passed, 0 found a problem, 0 could not be checked.\"}");
}

}  // namespace
}  // namespace trelm::leakcheck
