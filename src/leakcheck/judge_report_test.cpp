/*
 * Checks the leak judgement as a whole and the JSON records around it. Browser and machine
 * fixtures are copied, altered and passed to Judge, whose report is compared by finding order,
 * verdicts, evidence and tallies. Findings are picked by position, so the tests depend on the
 * order held in kOrder. Other cases send records through their JSON writers and parsers, feed in
 * malformed text, and hold a large report to a CPU limit.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "base/cpu_time.h"
#include "leakcheck/test_facts.h"
#include "leakcheck/texts.h"

namespace trelm::leakcheck {
namespace {

using testing::Browser;
using testing::Protected;

// Subscripts such as Findings[2] below are positions in this list: 0 is traffic_carrier, 4
// route_escape, 10 the first reach target. Moving an entry shifts those subscripts too.
const std::vector<std::string> kOrder{"traffic_carrier",  "webrtc_srflx",        "ipv6_leak",
                                      "dns_path",         "route_escape",        "local_addresses",
                                      "timezone_vs_exit", "language_vs_exit",    "fingerprint_defence",
                                      "browser_surface",  "reach_anthropic_api", "reach_claude_web",
                                      "reach_openai_api", "reach_google_ai_api"};

std::vector<std::string> IDs(const Report& r) {
  std::vector<std::string> ids;
  for (const auto& f : r.Findings) ids.push_back(f.ID);
  return ids;
}

TEST(LeakcheckJudge, FourteenFindingsInOrderAndNineEvidenceLines) {
  const base::ZonedTime now{std::chrono::system_clock::time_point{std::chrono::seconds{1'800'000'000}}, 0};
  auto browser = Browser();
  browser.ExitV6 = "2001:db8::1";
  const Report r = Judge(now, browser, Protected());
  EXPECT_EQ(IDs(r), kOrder);
  EXPECT_EQ(r.Evidence, detail::CollectEvidence(browser, Protected()));
  EXPECT_EQ(r.Evidence.size(), 9u);
  EXPECT_EQ(r.GeneratedAt, now);
  EXPECT_EQ(r.Endpoints, Endpoints());
  EXPECT_EQ(r.Findings[2].Verdict, Verdict::Bad);  // IPv6 leaves through en0
  EXPECT_EQ(r.AnomalyCount, 1);
  EXPECT_EQ(r.IdentityCount, 0);
  EXPECT_EQ(r.Reach, (ReachSummary{.Reachable = 1, .Undetermined = 3}));
  // Judging equal input again must give an equal report, so the result may hang on nothing but the
  // arguments.
  EXPECT_EQ(r, Judge(now, browser, Protected()));
}

TEST(LeakcheckJudge, ASilentBrowserStillGivesAFullReport) {
  const Report r = Judge({}, BrowserReport{}, Protected());
  EXPECT_EQ(IDs(r), kOrder);
  EXPECT_EQ(r.Evidence.size(), 9u);
  for (size_t i : {1, 2, 5, 6, 7, 8, 9}) {
    EXPECT_EQ(r.Findings[i].Verdict, Verdict::NotChecked) << kOrder[i];
    EXPECT_EQ(r.Findings[i].Evidence, std::vector<std::string>{"browser report: never arrived"}) << kOrder[i];
  }
  // These can be settled from the machine's facts, so a missing browser half must not turn them
  // into NotChecked.
  for (size_t i : {0, 3, 4, 10}) EXPECT_EQ(r.Findings[i].Verdict, Verdict::OK) << kOrder[i];
}

TEST(LeakcheckRecords, RoundTripsAndLenientReading) {
  // Optional fields get non-default values, since a key dropped by mistake would read back as the
  // default and go unnoticed.
  auto facts = Protected();
  facts.InterfaceKinds["utun7"] = InterfaceKind::InterfaceTunnel;
  facts.Routes[1].Flags = "UCS";
  facts.Routes[1].Scoped = true;
  facts.RoutesErr = "partial";
  facts.OverlayTenants = {"tailnet"};
  facts.TRELMUDPMode = "direct-realtime";
  auto parsed_facts = ParseLocalFacts(LocalFactsJSON(facts));
  ASSERT_TRUE(parsed_facts) << parsed_facts.error().message();
  EXPECT_EQ(*parsed_facts, facts);
  auto browser = Browser();
  browser.Screen = "1x1";
  browser.STUNErr = "x";
  EXPECT_EQ(ParseBrowserReport(BrowserReportJSON(browser)).value(), browser);

  EXPECT_EQ(ParseBrowserReport(R"({"exit_v4":"1.2.3.4","later":{"x":[1]}})").value(),
            BrowserReport{.ExitV4 = "1.2.3.4"});
  EXPECT_EQ(ParseLocalFacts("{}").value(), LocalFacts{});
  // The tristate arrives as the text "false" and the kind as the number 2, InterfacePhysical.
  EXPECT_EQ(ParseLocalFacts(R"({"ipv6_default_present":"false","interface_kinds":{"en0":2},"x":1})").value(),
            (LocalFacts{.IPv6DefaultPresent = tristate::Tristate::False,
                        .InterfaceKinds = {{"en0", InterfaceKind::InterfacePhysical}}}));
  // Three keys are written even for an empty record; the other fields vanish at their zero value.
  EXPECT_EQ(LocalFactsJSON(LocalFacts{}),
            R"({"default_route_v4":{},"default_route_v6":{},"ipv6_default_present":"unknown"})");
}

TEST(LeakcheckRecords, WrongTypesAreRefused) {
  struct Case {
    std::string json;
    std::string error;
  };
  // An empty error text means that just the failure is checked, here for a top-level array and for
  // text trailing a complete object.
  const std::vector<Case> cases{
      {R"({"exit_v4":5})", "json: cannot unmarshal number into Go struct field BrowserReport.exit_v4 of type string"},
      {R"({"srflx":{"a":"b"}})",
       "json: cannot unmarshal object into Go struct field BrowserReport.srflx of type []string"},
      {R"({"languages":"en"})",
       "json: cannot unmarshal string into Go struct field BrowserReport.languages of type []string"},
      {"[]", ""},
      {"{} x", ""},
  };
  for (const auto& c : cases) {
    auto got = ParseBrowserReport(c.json);
    ASSERT_FALSE(got) << c.json;
    if (!c.error.empty()) {
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
  // 300 does not fit the uint8_t under InterfaceKind; a plain cast would wrap it to 44, so it has
  // to be refused.
  EXPECT_FALSE(ParseLocalFacts(R"({"interface_kinds":{"en0":300}})"));
}

TEST(LeakcheckJudge, HostileTextsStayValidJSON) {
  // Joined from pieces because a NUL inside one literal would end the conversion to std::string
  // there. It mixes a byte that is not UTF-8, a NUL, a terminal escape and the U+2028 line
  // separator.
  const std::string hostile = std::string("bad\xff") + '\0' + "\x1b[31m\u2028end";
  auto b = Browser();
  b.UserAgent = hostile;
  b.ExitV4 = hostile;
  b.Timezone = hostile;
  b.ExitCountry = std::string(1024, 'Q');
  auto l = Protected();
  l.TRELMProtection = hostile;
  l.TRELMTunInterface = "";
  // Empty, out-of-range, scoped and malformed destinations go in through both interfaces; Judge
  // has to get through them, but no route verdict is asserted.
  for (std::string_view d : {"default", "300", "", "fe80::%utun2/64", "1.2.3.4.5/99", "::%"}) {
    l.Routes.push_back({.Destination = std::string(d), .Interface = "utun3"});
    l.Routes.push_back({.Destination = std::string(d), .Interface = "en0"});
  }
  const Report r = Judge({}, b, l);
  EXPECT_EQ(r.Findings[6].Verdict, Verdict::NotChecked);
  EXPECT_EQ(r.Findings[7].Verdict, Verdict::NotChecked);
  for (const auto& json : {ReportJSON(r), ReportJSON(Localize(r, "zh-Hans"))}) {
    EXPECT_NE(json.find(R"(bad\ufffd\u0000\u001b[31m\u2028end)"), std::string::npos);
    EXPECT_EQ(json.find('\x1b'), std::string::npos);
    EXPECT_TRUE(nlohmann::json::accept(json));
  }
  // The captive-portal sentence quotes the same text with Go-style escapes.
  EXPECT_NE(r.Findings[1].Summary.find(R"("bad\xff\x00\x1b[31m\u2028end")"), std::string::npos);
}

TEST(LeakcheckJudge, CostOfALargeReport) {
  BrowserReport b = Browser();
  // i = 300 gives fd00:aaaa:bbbb:1::44; i / 256 stays below 196, so no address repeats.
  for (int i = 0; i < 50000; ++i) {
    b.HostCandidates.push_back("fd00:aaaa:bbbb:" + std::to_string(i / 256 % 256) + "::" + std::to_string(i % 256));
  }
  LocalFacts l = Protected();
  for (int i = 0; i < 5000; ++i) {
    l.Routes.push_back({.Destination = std::to_string(i % 200 + 1) + "." + std::to_string(i / 200) + ".0.0/16",
                        .Interface = i % 2 ? "en0" : "utun3"});
  }
  ASSERT_GE(BrowserReportJSON(b).size(), 1u << 20);
  Report r;
  // Processor time, so a machine busy with other work does not count against the judgement.
  const auto took = std::chrono::duration<double, std::milli>(base::CpuTimeOf([&] { r = Judge({}, b, l); })).count();
  std::printf("Judge of a %zu-byte browser report (%zu host candidates) and %zu routes: %.1f ms of CPU\n",
              BrowserReportJSON(b).size(), b.HostCandidates.size(), l.Routes.size(), took);
  EXPECT_EQ(r.Findings[5].Verdict, Verdict::Bad);
  EXPECT_EQ(r.Findings[4].Verdict, Verdict::Bad);
  EXPECT_LT(took, 50.0);
}

}  // namespace
}  // namespace trelm::leakcheck
