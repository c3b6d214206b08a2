/*
 * Pins what the single judgements say, then the report made of them. Protected and Browser return
 * a matching machine and browser by value; a test alters its own copy, passes it to a detail
 * function and compares the verdict and often the sentence and evidence. Later tests go through
 * Judge for the whole report, its JSON form and its translation, and one of them writes both JSON
 * texts into the build directory. The last test limits the time spent on a large input.
 */
#include "leakcheck/judge.h"

#include <chrono>
#include <cstdio>

#include <gtest/gtest.h>

#include "leakcheck/texts.h"

namespace trelm::leakcheck {
namespace {

using detail::Abbreviate;

// A machine whose default route is our own TUN, with a browser that saw one exit.
LocalFacts Protected() {
  // The fields have to agree with one another: utun7 is both the IPv4 default route and
  // TRELMTunInterface, which makes the carrier OK. IPv6 defaults to en0, so a browser that shows
  // an IPv6 exit turns that finding Bad. The two en0 routes are the permitted kinds, an attached
  // network and a single host. Probes exist for anthropic_api alone, and utun7 has no entry in
  // InterfaceKinds.
  return LocalFacts{.DefaultRouteV4 = {.Name = "utun7", .Display = "trelm (utun7)"},
                    .DefaultRouteV6 = {.Name = "en0"},
                    .IPv6DefaultPresent = tristate::Tristate::True,
                    .DNSServers = {"127.0.0.1", "1.1.1.1"},
                    .DNSServerEgress = {{"127.0.0.1", "lo0"}, {"1.1.1.1", "utun7"}},
                    .SystemTimezone = "Europe/Berlin",
                    .TRELMTunInterface = "utun7",
                    .TRELMProtection = "protected",
                    .InterfaceKinds = {{"en0", InterfaceKind::InterfacePhysical}, {"lo0", InterfaceKind::InterfaceLoopback}},
                    .InterfaceAddrs = {{"en0", {"203.0.113.5/24"}}},
                    .Routes = {{.Destination = "default", .Interface = "utun7"},
                               {.Destination = "203.0.113.0/24", .Interface = "en0", .OnLink = true},
                               {.Destination = "198.51.100.9/32", .Interface = "en0"}},
                    .ReachProbes = {{"anthropic_api", "current", ReachState::ReachReachable, "HTTP 405"},
                                    {"anthropic_api", "bypass", ReachState::ReachRefused, "HTTP 403"}}};
}

BrowserReport Browser() {
  return BrowserReport{.UserAgent = "Mozilla/5.0",
                       .ExitV4 = "198.51.100.9",
                       .SRFLX = {"198.51.100.9"},
                       .HostCandidates = {"3f1c.local"},
                       .ExitCountry = "us",
                       .Timezone = "America/New_York",
                       .CanvasA = "a",
                       .CanvasB = "b",
                       .Languages = {"en-US"}};
}

// Sentences and evidence are compared word for word and in order, so rewording a judgement means
// changing the expectation here as well.
struct Expect {
  Verdict verdict;
  std::string summary;
  std::vector<std::string> evidence;
};

// The summary is printed beside a wrong verdict because it tells which branch was taken.
void Check(const Finding& f, const Expect& want, const std::string& label) {
  EXPECT_EQ(f.Verdict, want.verdict) << label << ": " << f.Summary;
  EXPECT_EQ(f.Summary, want.summary) << label;
  EXPECT_EQ(f.Evidence, want.evidence) << label;
}

TEST(LeakcheckJudge, Carrier) {
  struct Case {
    std::string label;
    LocalFacts facts;
    Expect want;
  };
  // The state outranks the route: traffic still leaves through utun7, yet nothing is judged while
  // trelm is changing state. The blanks and the capital letter check that the state is normalised
  // before it is compared and quoted.
  auto recovering = Protected();
  recovering.TRELMTunInterface = "";
  recovering.TRELMProtection = " Recovering ";
  auto physical = Protected();
  physical.DefaultRouteV4 = {.Name = "en0"};
  // Copied from physical, so both cases share the en0 route. With trelm running that route is Bad;
  // with trelm off it is mere Info.
  auto off = physical;
  off.TRELMTunInterface = "";
  off.TRELMProtection = "off";
  auto unknown = Protected();
  // Name stays empty and Err is set, so Known() is false and the lookup error becomes the
  // evidence.
  unknown.DefaultRouteV4 = {.Err = "no route"};
  auto competing = Protected();
  competing.Routes.push_back({.Destination = "0/1", .Interface = "utun3"});
  const std::vector<Case> cases{
      {"recovering", recovering,
       {Verdict::NotChecked,
        "trelm is in a transitional state (recovering), so whether it should be carrying this traffic cannot be judged yet.",
        {"public traffic leaves via: trelm (utun7)"}}},
      {"tun on physical route", physical,
       {Verdict::Bad,
        "trelm is running (utun7), but public traffic is not entering its tunnel at all — it leaves directly through en0. "
        "Whatever trelm reports about itself, this traffic is not protected.",
        {"public traffic leaves via: en0"}}},
      {"off", off,
       {Verdict::Info, "No tunnel is carrying this machine's traffic — it leaves directly through en0.",
        {"public traffic leaves via: en0"}}},
      {"unknown", unknown,
       {Verdict::NotChecked, "Not checked: it could not be determined which interface public traffic leaves through.",
        {"route lookup: no route"}}},
      {"competing", competing,
       {Verdict::OK, "Your public traffic is carried by trelm (trelm (utun7)).",
        {"public traffic leaves via: trelm (utun7)",
         "utun3 also claims public address space (0.0.0.0/1) — traffic goes through trelm today, but the kernel picks "
         "by metric, so that could change without warning"}}},
  };
  for (const auto& c : cases) Check(detail::JudgeCarrier(c.facts), c.want, c.label);
}

TEST(LeakcheckJudge, WebRTC) {
  struct Case {
    std::string label;
    BrowserReport browser;
    LocalFacts facts;
    Verdict verdict;
    // Compared as a prefix, which leaves the rest of a long sentence unchecked in this table.
    std::string summary_start;
  };
  auto blanks = Browser();
  blanks.SRFLX = {" 198.51.100.9 "};
  auto portal = Browser();
  // Stands for an IPv4 echo answered by a web page. The line break and indent must shrink to one
  // space in the quotation.
  portal.ExitV4 = "<html>\n  <body>" + std::string(200, 'x') + "</body></html>";
  auto other_exit = Browser();
  // Differs from the HTTP exit 198.51.100.9. The same mismatch is NotChecked when
  // TRELMUDPTransport is set but Bad under the direct-realtime mode, so both cases share this
  // browser.
  other_exit.SRFLX = {"203.0.113.5"};
  auto transport = Protected();
  transport.TRELMUDPTransport = "wg://x";
  auto realtime = Protected();
  realtime.TRELMUDPMode = "direct-realtime";
  auto unknown_owner = Protected();
  // foo0 is neither trelm's interface nor listed in InterfaceKinds. Equal addresses then prove
  // nothing about a tunnel, and the verdict drops from OK to NotChecked.
  unknown_owner.DefaultRouteV4 = {.Name = "foo0"};
  const std::vector<Case> cases{
      {"silent", BrowserReport{}, Protected(), Verdict::NotChecked, "Not checked: the browser half"},
      {"blanks", blanks, Protected(), Verdict::OK, "WebRTC and HTTP both left from 198.51.100.9, through trelm (utun7)."},
      {"portal", portal, Protected(), Verdict::NotChecked,
       "WebRTC could not be compared: the IPv4 echo answered with \"<html> <body>xxx"},
      {"transport", other_exit, transport, Verdict::NotChecked, "WebRTC reached the internet from 203.0.113.5"},
      {"realtime", other_exit, realtime, Verdict::Bad, "WebRTC reached the internet from 203.0.113.5"},
      {"unknown owner", Browser(), unknown_owner, Verdict::NotChecked,
       "WebRTC and HTTP both left from 198.51.100.9, but it could not be determined"},
  };
  for (const auto& c : cases) {
    const Finding f = detail::JudgeWebRTC(c.browser, c.facts);
    EXPECT_EQ(f.Verdict, c.verdict) << c.label << ": " << f.Summary;
    EXPECT_TRUE(f.Summary.starts_with(c.summary_start)) << c.label << ": " << f.Summary;
  }
  // The closing quote comes before the ellipsis, so the truncation mark cannot be taken for part
  // of the answer. At a cut of 120 characters, the 13 of "<html> <body>" leave room for 107 of the
  // 200 x's.
  EXPECT_NE(detail::JudgeWebRTC(portal, Protected()).Summary.find("xxx\"… (truncated), which is not an IP address"),
            std::string::npos);
  EXPECT_EQ(detail::JudgeWebRTC(realtime.TRELMUDPMode.empty() ? Browser() : other_exit, realtime).Evidence.back(),
            "trelm udp.mode: direct-realtime");
}

TEST(LeakcheckJudge, AbbreviateCollapsesQuotesAndCuts) {
  // Blanks at the ends go, and the run of line break and tab inside becomes one space.
  EXPECT_EQ(Abbreviate("  a\n\tb  "), "\"a b\"");
  const std::string long_text(1 << 20, 'y');
  // The limit of 120 counts the text itself; the quotes and the truncation mark come on top, even
  // for a megabyte of input.
  EXPECT_EQ(Abbreviate(long_text), "\"" + std::string(120, 'y') + "\"… (truncated)");
  // Quotes and control bytes are escaped, so quoted text can neither close its own quotation nor
  // drive a terminal.
  EXPECT_EQ(Abbreviate("q\"\x1b"), "\"q\\\"\\x1b\"");
}

TEST(LeakcheckJudge, IPv6DNSAndRoutes) {
  auto no_v6 = Protected();
  // DefaultRouteV6 still names en0, but without an IPv6 default route the finding stays OK,
  // whether the browser saw an IPv6 exit or reported nothing at all.
  no_v6.IPv6DefaultPresent = tristate::Tristate::False;
  auto seen = BrowserReport{.ExitV6 = "2001:db8::1"};
  const Finding ipv6 = detail::JudgeIPv6(seen, no_v6);
  EXPECT_EQ(ipv6.Verdict, Verdict::OK);
  EXPECT_EQ(ipv6.Evidence.size(), 3u);
  EXPECT_EQ(detail::JudgeIPv6(BrowserReport{}, no_v6).Verdict, Verdict::OK);
  EXPECT_EQ(detail::JudgeIPv6(seen, Protected()).Verdict, Verdict::Bad);
  // An IPv4-mapped address is written like IPv6 but holds an IPv4 one, so it must not count as an
  // IPv6 exit.
  EXPECT_NE(detail::JudgeIPv6(BrowserReport{.ExitV6 = "::ffff:1.2.3.4"}, Protected()).Summary.find("not an IPv6 address"),
            std::string::npos);

  auto dns = Protected();
  dns.DNSServers = {"::1", "9.9.9.9", "8.8.8.8"};
  dns.DNSServerEgress = {{"::1", "lo0"}, {"9.9.9.9", "en0"}};
  Check(detail::JudgeDNS(dns),
        {Verdict::Bad,
         "Resolver(s) 9.9.9.9 are reached outside trelm (utun7), which owns the default route. DNS queries may bypass the "
         "tunnel.",
         {"default route (v4): trelm (utun7)", "resolver ::1: via lo0", "resolver 9.9.9.9: via en0",
          "resolver 8.8.8.8: egress not observed"}},
        "dns");
  Check(detail::JudgeDNS(Protected()),
        {Verdict::OK, "All resolvers (127.0.0.1, 1.1.1.1) are reached through trelm (utun7) or the local machine.",
         {"default route (v4): trelm (utun7)", "resolver 127.0.0.1: via lo0", "resolver 1.1.1.1: via utun7"}},
        "dns ok");

  auto routes = Protected();
  // Of the routes added here, this is the one that must be listed as escaping. The half-space
  // route 128.0/1, the default and the destinations that do not parse stay out of that list.
  routes.Routes.push_back({.Destination = "1.0.0.0/8", .Interface = "en0"});
  routes.Routes.push_back({.Destination = "128.0/1", .Interface = "en0"});
  for (std::string_view bad : {"300", "", "fe80::%utun2/64", "default"}) routes.Routes.push_back({.Destination = std::string(bad), .Interface = "en0"});
  const Finding escape = detail::JudgeRouteEscape(routes);
  EXPECT_EQ(escape.Verdict, Verdict::Bad);
  EXPECT_EQ(escape.Evidence,
            (std::vector<std::string>{"1 single hosts are routed outside the tunnel (this is how a tunnel reaches its own servers)",
                                      "escaping routes: 1.0.0.0/8 → en0"}));
  EXPECT_EQ(detail::JudgeRouteEscape(Protected()).Verdict, Verdict::OK);
}

TEST(LeakcheckJudge, IdentityAndSurface) {
  struct Case {
    std::string country, zone, system_zone;
    Verdict want;
  };
  // " us " must be trimmed and raised to upper case. UTC belongs to neither the US nor DE here and
  // is Bad. A country that cannot be matched with zones, AQ or 1,024 letters, gives NotChecked and
  // not a mismatch. In the last row the browser sent no zone, so the system's zone is judged in
  // its place.
  const std::vector<Case> zones{{" us ", "America/New_York", "", Verdict::OK}, {"US", "Europe/Berlin", "", Verdict::Bad},
                                {"US", "UTC", "", Verdict::Bad},          {"DE", "Etc/UTC", "", Verdict::Bad},
                                {"AQ", "Antarctica/Troll", "", Verdict::NotChecked},
                                {std::string(1024, 'Z'), "Europe/Berlin", "", Verdict::NotChecked},
                                {"DE", "", "Europe/Berlin", Verdict::OK}};
  for (const auto& c : zones) {
    LocalFacts l{.SystemTimezone = c.system_zone};
    const Finding f = detail::JudgeTimezone(BrowserReport{.ExitCountry = c.country, .Timezone = c.zone}, l);
    EXPECT_EQ(f.Verdict, c.want) << c.country << " " << c.zone;
  }
  // The evidence must say that the zone came from the system, since the browser gave none.
  EXPECT_EQ(detail::JudgeTimezone(BrowserReport{.ExitCountry = "DE"}, LocalFacts{.SystemTimezone = "Europe/Berlin"}).Evidence[0],
            "system time zone: Europe/Berlin");
  // Blank entries are skipped, and the part before the first - or _ is returned in lower case. A
  // tag that starts with the separator has no such part and comes back whole.
  EXPECT_EQ(detail::PrimaryLanguage({" ", "zh-Hant-TW"}), "zh");
  EXPECT_EQ(detail::PrimaryLanguage({"pt_BR"}), "pt");
  EXPECT_EQ(detail::PrimaryLanguage({"-X-y"}), "-x-y");
  EXPECT_EQ(detail::JudgeLanguage(BrowserReport{.ExitCountry = "TW", .Languages = {"zh-Hant-TW"}}, {}).Verdict, Verdict::OK);
  // A language that neither fits the country nor clearly contradicts it is left unjudged: en in IS
  // is NotChecked, while de in JP is Bad.
  EXPECT_EQ(detail::JudgeLanguage(BrowserReport{.ExitCountry = "IS", .Languages = {"en"}}, {}).Verdict, Verdict::NotChecked);
  EXPECT_EQ(detail::JudgeLanguage(BrowserReport{.ExitCountry = "JP", .Languages = {"de"}}, {}).Verdict, Verdict::Bad);
  // The zone keeps this report from being Silent, which would bring the "never arrived" line; with
  // no country and no languages there is nothing else to show.
  EXPECT_TRUE(detail::JudgeLanguage(BrowserReport{.Timezone = "UTC"}, {}).Evidence.empty());
  // Canvas values do not count in BrowserReport::Empty, so the zone is needed to make this a
  // report that arrived. Two equal readings are Bad; one reading alone cannot be compared.
  EXPECT_EQ(detail::JudgeFingerprint(BrowserReport{.Timezone = "UTC", .CanvasA = "x", .CanvasB = "x"}).Verdict, Verdict::Bad);
  EXPECT_EQ(detail::JudgeFingerprint(BrowserReport{.Timezone = "UTC", .CanvasA = "x"}).Verdict, Verdict::NotChecked);
  auto exposed = Browser();
  // The .local name gives nothing away and is dropped; the other two are trimmed and quoted in
  // their given order.
  exposed.HostCandidates = {"a.local", " 192.168.1.4 ", "fe80::1"};
  EXPECT_EQ(detail::JudgeLocalAddresses(exposed).Summary,
            "Any website you open can read this machine's address on your local network: 192.168.1.4, fe80::1. That "
            "address stays the same across sites and across sessions, so it can be used to recognise you.");
  // UserAgent does not count as a measurement, so the error text is what keeps this report from
  // being Silent. Fields left blank add no evidence.
  const Finding surface = detail::JudgeSurface(BrowserReport{.UserAgent = "UA", .ExitV4Err = "x"});
  EXPECT_EQ(surface.Verdict, Verdict::Info);
  EXPECT_EQ(surface.Evidence, std::vector<std::string>{"user agent: UA"});
}

TEST(LeakcheckJudge, JudgeReachClassifiesAnswers) {
  struct Case {
    std::string label;
    int status;
    std::string body;
    bool dial_failed;
    ReachState want;
  };
  // A failed dial outranks any status and body, and a refusal marker outranks a challenge marker.
  // Markers count near the start of the body: behind 4,096 spaces they are missed, and the status
  // decides, 200 as reachable and 403 as undetermined. A JSON error object shows that the service
  // itself answered, even after blank lines, but an array does not. A blank 404 is reachable,
  // while a 404 with a page is undetermined.
  const std::vector<Case> cases{
      {"dial error", 200, "{\"error\":1}", true, ReachState::ReachUnreachable},
      {"challenge", 403, "<title>Just a moment</title>", false, ReachState::ReachChallenged},
      {"refusal first", 200, "unsupported_country Just a moment", false, ReachState::ReachRefused},
      {"late marker", 200, std::string(4096, ' ') + "unsupported_country", false, ReachState::ReachReachable},
      {"late marker 403", 403, std::string(4096, ' ') + "unsupported_country", false, ReachState::ReachUndetermined},
      {"service json", 405, "\n\r\n {\"type\":\"error\"}", false, ReachState::ReachReachable},
      {"json array", 401, "[{\"error\":1}]", false, ReachState::ReachUndetermined},
      {"empty 404", 404, "", false, ReachState::ReachReachable},
      {"blank 404", 404, " \n\t", false, ReachState::ReachReachable},
      {"html 404", 404, "<html></html>", false, ReachState::ReachUndetermined},
      {"302", 302, "", false, ReachState::ReachUndetermined},
  };
  for (const auto& c : cases) EXPECT_EQ(JudgeReach(c.status, c.body, c.dial_failed), c.want) << c.label;
}

TEST(LeakcheckJudge, ReachFindings) {
  const auto findings = detail::JudgeReachTargets(Protected());
  ASSERT_EQ(findings.size(), 4u);
  // Protected lists the current probe first, yet the evidence puts the bypass path before it.
  // Reachable on one and refused on the other is what earns the sentence about the tunnel.
  Check(findings[0],
        {Verdict::OK,
         "trelm can reach api.anthropic.com. It is reachable through your current path but not directly — the tunnel is "
         "what gets you there.",
         {"api.anthropic.com on built-in china direct list: false", "bypass path: refused (HTTP 403)",
          "current path: reachable (HTTP 405)"}},
        "anthropic");
  EXPECT_EQ(findings[0].Reach, ReachState::ReachReachable);
  // A target without probes still gets its finding, so the list keeps four entries.
  Check(findings[1],
        {Verdict::NotChecked, "Reachability to claude.ai was not checked in this run.",
         {"claude.ai on built-in china direct list: false"}},
        "claude");
  auto challenged = Protected();
  // The reverse of the fixture: the direct path works and the current one meets a challenge. Then
  // no second sentence comparing the paths is added.
  challenged.ReachProbes = {{"openai_api", "current", ReachState::ReachChallenged, ""},
                            {"openai_api", "bypass", ReachState::ReachReachable, ""}};
  EXPECT_EQ(detail::JudgeReachTargets(challenged)[2].sentences.size(), 1u);
}

TEST(LeakcheckJudge, SilentReportStillJudgesTheMachine) {
  const Report r = Judge({}, BrowserReport{}, Protected());
  // Stops the test if the count is wrong, since the subscripts below would run past the end.
  ASSERT_EQ(r.Findings.size(), 14u);
  const std::vector<std::string> ids{"traffic_carrier", "webrtc_srflx", "ipv6_leak", "dns_path", "route_escape",
                                     "local_addresses", "timezone_vs_exit", "language_vs_exit", "fingerprint_defence",
                                     "browser_surface", "reach_anthropic_api", "reach_claude_web", "reach_openai_api",
                                     "reach_google_ai_api"};
  for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(r.Findings[i].ID, ids[i]);
  EXPECT_EQ(r.Evidence.size(), 9u);
  // These positions need the browser; 0, 3 and 4 below are judged from the machine's facts and
  // stay OK.
  for (size_t i : {1, 2, 5, 6, 7, 8, 9}) EXPECT_EQ(r.Findings[i].Evidence, std::vector<std::string>{"browser report: never arrived"}) << i;
  for (size_t i : {0, 3, 4}) EXPECT_EQ(r.Findings[i].Verdict, Verdict::OK) << i;
  EXPECT_EQ(r, Judge({}, BrowserReport{}, Protected()));
}

base::ZonedTime GoldenTime() {
  using namespace std::chrono;
  // The second value is the offset from UTC in seconds: 12:00 UTC plus 8 * 3600 prints as
  // 20:00:00.25+08:00, with the 250 ms cut to .25.
  return {sys_days{year{2026} / 12 / 16} + hours{12} + milliseconds{250}, 8 * 3600};
}

TEST(LeakcheckJudge, GoldenReportsAndRoundTrips) {
  const Report en = Judge(GoldenTime(), Browser(), Protected());
  const std::string json = ReportJSON(en);
  EXPECT_TRUE(json.starts_with(
      R"({"generated_at":"2026-12-16T20:00:00.25+08:00","endpoints":{"echo_v4":"https://api4.ipify.org",)"));
  EXPECT_NE(json.find(R"("section":"path","verdict":"ok","summary":"Your public traffic is carried by trelm (trelm (utun7)).","reach":"undetermined","evidence":[)"),
            std::string::npos);
  // The five tallies add up to the four targets: one was probed and is reachable, and the three
  // without probes count as undetermined.
  EXPECT_TRUE(json.ends_with(
      R"("anomaly_count":0,"identity_count":0,"reach":{"reachable":1,"refused":0,"undetermined":3,"unreachable":0,"challenged":0}})"));
  const std::string zh = ReportJSON(Localize(en, "zh-Hans"));
  // Translation replaces titles but leaves evidence lines in English.
  EXPECT_NE(zh.find("\"title\":\"谁在承载你的流量\""), std::string::npos);
  EXPECT_NE(zh.find("\"public traffic leaves via: trelm (utun7)\""), std::string::npos);
  const std::string dir = TRELM_BINARY_DIR "/src/leakcheck/";
  for (const auto& [name, text] : {std::pair{"report_en.json", json}, std::pair{"report_zh.json", zh}}) {
    // fopen creates the file but not its directory, which must already exist. fputs stops at a
    // NUL, so it relies on the JSON text holding none.
    std::FILE* out = std::fopen((dir + name).c_str(), "w");
    ASSERT_NE(out, nullptr);
    std::fputs(text.c_str(), out);
    std::fclose(out);
  }

  auto facts = Protected();
  // Adds the one non-zero kind that Protected lacks. Kinds are written as numbers, in the map's
  // key order: en0, lo0, utun7.
  facts.InterfaceKinds["utun7"] = InterfaceKind::InterfaceTunnel;
  const std::string facts_json = LocalFactsJSON(facts);
  EXPECT_NE(facts_json.find(R"("ipv6_default_present":"true")"), std::string::npos);
  EXPECT_NE(facts_json.find(R"("interface_kinds":{"en0":2,"lo0":3,"utun7":1})"), std::string::npos);
  EXPECT_EQ(ParseLocalFacts(facts_json).value(), facts);
  EXPECT_EQ(ParseBrowserReport(BrowserReportJSON(Browser())).value(), Browser());
  EXPECT_EQ(ParseBrowserReport(R"({"exit_v4":"1.2.3.4","later":{"x":1}})").value(), BrowserReport{.ExitV4 = "1.2.3.4"});
  EXPECT_EQ(ParseLocalFacts("{}").value(), LocalFacts{});
}

TEST(LeakcheckJudge, BadInput) {
  EXPECT_EQ(ParseBrowserReport(R"({"exit_v4":5})").error().message(),
            "json: cannot unmarshal number into Go struct field BrowserReport.exit_v4 of type string");
  EXPECT_FALSE(ParseBrowserReport(R"({"srflx":{"a":1}})"));
  auto hostile = Browser();
  hostile.UserAgent = std::string("bad\xff") + '\0' + "\x1b[31m\u2028";
  hostile.ExitCountry = std::string(1024, 'Q');
  const Report r = Judge({}, hostile, Protected());
  // The zone is still a valid America/New_York; the meaningless country alone must prevent a
  // verdict.
  EXPECT_EQ(r.Findings[6].Verdict, Verdict::NotChecked);
  const std::string json = ReportJSON(r);
  EXPECT_NE(json.find(R"(bad\ufffd\u0000\u001b[31m\u2028)"), std::string::npos);
}

TEST(LeakcheckJudge, CostOfALargeReport) {
  BrowserReport b = Browser();
  for (int i = 0; i < 50000; ++i) b.HostCandidates.push_back("10." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256) + ".1");
  LocalFacts l = Protected();
  for (int i = 0; i < 5000; ++i) {
    l.Routes.push_back({.Destination = std::to_string(i % 200 + 1) + "." + std::to_string(i / 200) + ".0.0/16",
                        .Interface = i % 2 ? "en0" : "utun3"});
  }
  // Makes sure the timing below is taken on a large report.
  ASSERT_GT(BrowserReportJSON(b).size(), 700'000u);
  // This clock measures elapsed time, so waiting for the processor counts towards the 50 ms.
  const auto start = std::chrono::steady_clock::now();
  const Report r = Judge({}, b, l);
  const auto took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  std::printf("Judge of %zu host candidates and %zu routes: %.1f ms\n", b.HostCandidates.size(), l.Routes.size(), took);
  EXPECT_EQ(r.Findings[5].Verdict, Verdict::Bad);
  EXPECT_LT(took, 50.0);
}

}  // namespace
}  // namespace trelm::leakcheck
