// The judgement byte for byte: each named fact set is judged and written as the doctor's JSON
// report, compared with its file under testdata/judge. TRELM_UPDATE_GOLDENS=1 rewrites the
// files, for a change that is meant.
#include "doctor/judge.h"

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/cpu_time.h"
#include "base/file.h"
#include "base/json_writer.h"
#include "doctor/component_checks.h"
#include "trelm_test_paths.h"

namespace trelm::doctor {
namespace {

using ::testing::ElementsAre;

// The trailing slash is needed: the golden test appends the case name and ".json" directly to this
// text.
const std::string kDir = std::string(TRELM_SOURCE_DIR) + "/src/doctor/testdata/judge/";
constexpr std::string_view kPath = "/etc/trelm/config.yaml";
// The final newline lets a test append more top-level YAML, such as a "udp:" block, to the same
// text.
constexpr std::string_view kServer = "server: ss://YWVzLTI1Ni1nY206cGFzcw@203.0.113.5:8388\n";

// A refused text is recorded with EXPECT, since a fatal ASSERT cannot be used in a function that
// returns a value. The caller then goes on with a default Config instead of dereferencing an empty
// result, so the test fails but does not crash.
config::Config Parsed(std::string_view yaml) {
  auto parsed = config::Parse(yaml);
  EXPECT_TRUE(parsed) << (parsed ? "" : parsed.error().message());
  return parsed.value_or(config::Config{});
}

// The base state for most tests: ReadErr is left untouched, the file mode is confirmed as 0600 and
// Parsed is filled. Fields not set here, such as Darwin, Guardian and Traffic, keep their
// defaults, and a test that needs them sets them on the returned copy.
Facts ReadableConfig(config::Config config) {
  Facts facts;
  facts.Version = "1.2.3";
  facts.ConfigPath = std::string(kPath);
  facts.Config.Mode0600 = tristate::Tristate::True;
  facts.Parsed = std::move(config);
  return facts;
}

Facts Readable(std::string_view yaml) { return ReadableConfig(Parsed(yaml)); }

// A configuration as the parser would give it with only this server link, which the parser
// itself may refuse (an empty link, a legacy scheme).
Facts WithServer(std::string link) {
  // Starting from a text the parser accepts gives the remaining fields their parsed values; only
  // the link and the list built from it are replaced.
  config::Config config = Parsed(kServer);
  config.server = std::move(link);
  // Reads config.server, not link, because link has just been moved from. An empty link gives an
  // empty list rather than a list holding one empty text.
  config.transports = config.server.empty() ? std::vector<std::string>{} : std::vector<std::string>{config.server};
  return ReadableConfig(std::move(config));
}

// Parsed stays unset, so a judgement has only the read error and the Guardian's review to go by.
// Both variants carry the same review: with permission false, a failing config_readable line
// therefore shows that the review was ignored, not that it was absent.
Facts Unreadable(bool permission) {
  Facts facts;
  facts.Version = "1.2.3";
  facts.ConfigPath = std::string(kPath);
  facts.Config = {.ReadErr = permission ? "open /etc/trelm/config.yaml: permission denied"
                                        : "read /etc/trelm/config.yaml: is a directory",
                  .PermissionDenied = permission,
                  .Mode0600 = tristate::Tristate::Unknown};
  // The Guardian's review of the same file: one risky rule, no history to judge dead rules by.
  rulereview::Report review{.Findings = {{.Kind = "direct", .Rule = "me.github.io", .Class = rulereview::Class::RiskyDirect,
                                          .Summary = std::string(rulereview::kRiskyDirectSummary), .CoveredBy = ""}},
                            .RiskyCount = 1, .BuiltinListChecked = true, .DeadSkipReason = "no history"};
  // The path equals facts.ConfigPath and Err is empty, which together with the review is what lets
  // the Guardian stand in. Tests break one of these at a time.
  facts.GuardianRules = {.Review = std::move(review), .ConfigPath = std::string(kPath), .Err = ""};
  return facts;
}

// Each name maps to a function, not to finished Facts, so a case is built only inside the test
// that asks for it and a parse failure in Parsed is reported against that test. The function-local
// static is filled on the first call and shared afterwards.
const std::map<std::string, std::function<Facts()>>& Cases() {
  static const std::map<std::string, std::function<Facts()>> cases = {
      {"server_link_only", [] { return Readable(kServer); }},
      {"empty_server_link", [] { return WithServer(""); }},
      {"permission_denied_guardian_same_path", [] { return Unreadable(true); }},
      {"permission_denied_guardian_other_path",
       [] {
         Facts facts = Unreadable(true);
         // The one difference from the case above: the review now describes a file other than
         // facts.ConfigPath.
         facts.GuardianRules.ConfigPath = "/Users/me/.config/trelm/config.yaml";
         return facts;
       }},
      {"read_error_not_permission", [] { return Unreadable(false); }},
      {"empty_parse_error",
       [] {
         Facts facts = Readable(kServer);
         // Dropping Parsed while ReadErr stays empty describes a file that was read but gave no
         // configuration, with no error text set to explain it.
         facts.Parsed.reset();
         facts.Config.Mode0600 = tristate::Tristate::False;
         return facts;
       }},
      {"two_transports_udp_transport",
       [] {
         // The first transport repeats the server link, the second is a different server, and UDP
         // has a link of its own, so the report has to deal with a duplicate, a list and a
         // separate UDP path at once. kServer is a string_view and must become a std::string
         // before "+" works on it.
         Facts facts = Readable(std::string(kServer) +
                                "transports:\n  - ss://YWVzLTI1Ni1nY206cGFzcw@203.0.113.5:8388\n"
                                "  - trojan://pw@203.0.113.6:443\n"
                                "udp:\n  mode: proxy\n  transport: hysteria2://pw@203.0.113.7:443\n");
         // Unknown together with a parsed configuration; the other cases with a parsed
         // configuration have True here.
         facts.Config.Mode0600 = tristate::Tristate::Unknown;
         return facts;
       }},
      {"legacy_link", [] { return WithServer("trelmlink://abcdef"); }},
      {"hysteria2_link", [] { return WithServer("hysteria2://pw@203.0.113.7:443"); }},
      {"darwin_without_guardian",
       [] {
         Facts facts = Readable(kServer);
         // Only the platform flag and the socket error are set; Guardian stays unset, so the
         // judgement has to manage without its facts.
         facts.Darwin = true;
         facts.StatusSocketErr = "dial unix /var/run/trelm/core.sock: connect: no such file or directory";
         return facts;
       }},
  };
  return cases;
}

// Keys are left unsorted, so the golden files pin the order of the fields as well as their values.
// An encoding error becomes the returned text, and the comparison then fails with the reason in
// view.
std::string Judged(const Facts& facts) {
  auto text = base::json::Encode(ToJson(Judge(facts)), {.indent = "  ", .prefix = "", .escape_html = false,
                                                        .sort_keys = false, .trailing_newline = true});
  return text ? *text : text.error().message();
}

// The parameter is a key of Cases and also the base name of the golden file, so renaming a case
// means renaming its file.
class JudgeGolden : public testing::TestWithParam<std::string> {};

TEST_P(JudgeGolden, TheReportMatchesItsFile) {
  const std::string json = Judged(Cases().at(GetParam())());
  const std::string path = kDir + GetParam() + ".json";
  // Only the presence of the variable counts, so even the value 0 rewrites. The early return skips
  // the comparison: an update run passes whatever the report says, and the changed files have to
  // be read by a person.
  if (std::getenv("TRELM_UPDATE_GOLDENS") != nullptr) {
    ASSERT_TRUE(base::WriteFileAtomic(path, json));
    return;
  }
  auto golden = base::ReadFile(path);
  // Fatal, because the next line dereferences the result; a new case without a file stops here and
  // names the path.
  ASSERT_TRUE(golden) << path;
  EXPECT_EQ(json, *golden);
}

// Kept by hand in step with Cases: a key left out of this list is never judged, and a name that
// Cases lacks makes at() throw.
INSTANTIATE_TEST_SUITE_P(Cases, JudgeGolden,
                         testing::Values("server_link_only", "empty_server_link", "permission_denied_guardian_same_path",
                                         "permission_denied_guardian_other_path", "read_error_not_permission",
                                         "empty_parse_error", "two_transports_udp_transport", "legacy_link", "hysteria2_link",
                                         "darwin_without_guardian"));

// Keeps report order and duplicates, so an ElementsAre on the result also catches moved, repeated
// and extra lines.
std::vector<std::string> Names(const Report& report) {
  std::vector<std::string> names;
  for (const Check& check : report.Checks) names.push_back(check.Name);
  return names;
}

TEST(Judge, AParsedServerLinkAloneGivesNineLinesInOrder) {
  const Report report = Judge(Readable(kServer));
  EXPECT_THAT(Names(report), ElementsAre("config", "config_readable", "config_permissions", "config_parse",
                                         "server_link", "tunnel", "status_socket", "udp_policy", "traffic_outcomes"));
  // OK holds although two lines were not checked: an unchecked line is counted but is not a
  // failure.
  EXPECT_TRUE(report.OK);
  EXPECT_EQ(report.NotChecked, 2);
}

TEST(Judge, NoOkLineCarriesAHint) {
  Facts facts = Readable(kServer);
  facts.Service = DarwinServiceChecks(true, true);
  // The hint is supplied on purpose with an ok status; if it survived into the report, the loop
  // below would catch it.
  facts.Probe = Line("probe", kOK, Say("1.1.1.1:443 12ms"), Say("never shown"));
  for (const Check& check : Judge(facts).Checks) {
    if (check.Status == kOK) {
      EXPECT_EQ(check.Hint, "") << check.Name;
    }
  }
}

// Starts from the accepted case, where the refused read is only info, and then breaks one
// condition at a time: the Guardian reports an error, it sends no review, or the read failed for
// another reason. Each turns the line into a failure. Checks are taken by position, so a line
// inserted before index 1 would upset these expectations.
TEST(Judge, TheGuardianStandsInOnlyForAPermissionRefusalOfTheSamePath) {
  const Report same = Judge(Unreadable(true));
  EXPECT_EQ(same.Checks[1].Status, kInfo);
  // When the Guardian stands in, the udp_policy line is left out altogether; after any other read
  // error it is still written, as the next test shows.
  EXPECT_THAT(Names(same), testing::Not(testing::Contains("udp_policy")));
  Facts guardian_failed = Unreadable(true);
  guardian_failed.GuardianRules.Err = "guardian cannot read this config either: denied";
  EXPECT_EQ(Judge(guardian_failed).Checks[1].Status, kFail);
  Facts no_review = Unreadable(true);
  no_review.GuardianRules.Review.reset();
  EXPECT_EQ(Judge(no_review).Checks[1].Status, kFail);
  EXPECT_EQ(Judge(Unreadable(false)).Checks[1].Status, kFail);
}

TEST(Judge, AnUnreadConfigurationIsJudgedAsProxyUDP) {
  const Report report = Judge(Unreadable(false));
  const auto udp = std::find_if(report.Checks.begin(), report.Checks.end(),
                                [](const Check& c) { return c.Name == "udp_policy"; });
  // Fatal, since the next line dereferences the iterator.
  ASSERT_NE(udp, report.Checks.end());
  EXPECT_EQ(udp->Status, kOK);
  // The counterpart: a configured "block" gives a warning, so the ok above comes from assuming
  // proxy and is not a fixed status.
  Facts blocked = Readable(std::string(kServer) + "udp:\n  mode: block\n");
  const Report judged = Judge(blocked);
  EXPECT_EQ(std::find_if(judged.Checks.begin(), judged.Checks.end(),
                         [](const Check& c) { return c.Name == "udp_policy"; })->Status,
            kWarn);
}

TEST(UDPPolicy, EachModeAndAnyOtherText) {
  using Texts = std::tuple<std::string, std::string, std::string>;
  EXPECT_EQ(UDPPolicy("proxy"), Texts("ok", "non-DNS UDP relayed through trelm tunnel", ""));
  EXPECT_EQ(UDPPolicy("direct-realtime"),
            Texts("warn", "non-DNS UDP (calls, games) goes out directly, so the other side sees your real IP",
                  "trelm realtime on relays it through trelm; trelm realtime off blocks it"));
  // Modes are compared exactly: "Proxy" with a capital and the empty text both end up as blocked,
  // just like "block".
  for (std::string_view other : {"block", "", "Proxy"}) {
    EXPECT_EQ(UDPPolicy(other),
              Texts("warn", "non-DNS UDP blocked; calls (Google Meet, WebRTC) may stutter but do not leak",
                    "trelm realtime on"))
        << other;
  }
}

TEST(DNSCheck, DetailsAndStatuses) {
  struct Case {
    DNSFact dns;
    std::string desired;
    std::string status;
    std::string detail;
    std::string hint;
  };
  // The rows differ in three ways. The state is shown in parentheses, an empty one as "unknown",
  // except for "managed" and "not_needed". " on Wi-Fi" is added only when a service is named, and
  // the restored row leaves it out even so. The desired state shifts the verdict: managed DNS is
  // ok under "on" but a warning under "off", and an empty desired state with unmanaged DNS fails
  // as "on" does.
  const std::vector<Case> cases = {
      {{"starting", true, "Wi-Fi"}, "on", "fail", "trelm is handling this Mac's DNS (starting) on Wi-Fi",
       "turn protection on (trelm up)"},
      {{"starting", true, ""}, "on", "fail", "trelm is handling this Mac's DNS (starting)",
       "turn protection on (trelm up)"},
      {{"managed", true, "Wi-Fi"}, "on", "ok", "trelm is handling this Mac's DNS on Wi-Fi", ""},
      {{"managed", true, ""}, "on", "ok", "trelm is handling this Mac's DNS", ""},
      {{"", false, "Wi-Fi"}, "on", "fail", "trelm is not handling this Mac's DNS (unknown) on Wi-Fi",
       "turn protection on (trelm up)"},
      {{"", false, ""}, "", "fail", "trelm is not handling this Mac's DNS (unknown)", "turn protection on (trelm up)"},
      {{"managed", false, "Wi-Fi"}, "on", "fail", "trelm is not handling this Mac's DNS on Wi-Fi",
       "turn protection on (trelm up)"},
      {{"not_needed", false, ""}, "off", "ok", "trelm is not handling this Mac's DNS", ""},
      {{"not_needed", true, "Ethernet"}, "on", "ok", "trelm is handling this Mac's DNS on Ethernet", ""},
      {{"managed", true, "Wi-Fi"}, "off", "warn",
       "trelm is handling this Mac's DNS on Wi-Fi — trelm is off, but DNS still belongs to trelm", "trelm down"},
      {{"restored", false, "Wi-Fi"}, "off", "ok", "trelm is off and DNS has been handed back to the system", ""},
  };
  for (const Case& c : cases) {
    const Check check = DNSCheck(c.dns, c.desired);
    EXPECT_EQ(check.Name, "guardian_dns");
    // The detail is streamed because the check name is the same for every row and would not tell
    // which one failed.
    EXPECT_EQ(check.Status, c.status) << c.detail;
    EXPECT_EQ(check.Detail, c.detail);
    EXPECT_EQ(check.Hint, c.hint) << c.detail;
  }
}

// What the machine shows beats the claim: DNS taken back by hand, a barrier left behind.
TEST(Judge, TheObservedDivergenceNamesDNSAndTheBarrier) {
  Facts facts = Readable(kServer);
  facts.Darwin = true;
  facts.Guardian = GuardianFact{.DNS = {"managed", true, "Wi-Fi"}, .Recovery = {}, .Desired = "on"};
  // Present but without divergences, which means the machine was looked at and agreed.
  facts.Observed = ObservedFact{};
  // Returns a copy rather than a pointer because some calls pass Judge's temporary report, which
  // is gone by the end of that statement.
  const auto check = [](const Report& report, std::string_view name) -> std::optional<Check> {
    for (const Check& c : report.Checks) {
      if (c.Name == name) return c;
    }
    return std::nullopt;
  };
  // Nothing contradicts the claim: the claim stands and no barrier line is written.
  Report agreed = Judge(facts);
  EXPECT_EQ(check(agreed, "guardian_dns")->Status, "ok");
  EXPECT_FALSE(check(agreed, "barrier"));

  // The claim is still managed and "on", which was ok a moment ago; one dns_managed divergence
  // overrides it, and its note becomes the detail.
  facts.Observed->Divergence = {{.Field = "dns_managed", .Note = "DNS is not trelm's"}};
  auto dns = check(Judge(facts), "guardian_dns");
  EXPECT_EQ(dns->Status, "fail");
  EXPECT_EQ(dns->Detail, "the machine shows otherwise: DNS is not trelm's");
  EXPECT_EQ(dns->Hint, "trelm down, then trelm up, takes DNS over again");

  // With protection meant to be off, the same dns_managed field needs the opposite advice: hand
  // DNS back instead of taking it over. The two divergences land on two separate lines, each with
  // its own hint.
  facts.Guardian->Desired = "off";
  facts.Guardian->DNS = {"restored", false, ""};
  facts.Observed->Divergence = {{.Field = "barrier_present", .Note = "a stale barrier"},
                                {.Field = "dns_managed", .Note = "DNS still points at trelm"}};
  Report stale = Judge(facts);
  EXPECT_FALSE(stale.OK);
  EXPECT_EQ(check(stale, "barrier")->Detail, "the machine shows otherwise: a stale barrier");
  EXPECT_EQ(check(stale, "barrier")->Hint, "trelm down removes trelm's blocking routes");
  EXPECT_EQ(check(stale, "guardian_dns")->Hint, "trelm down hands DNS back to the system");
}

TEST(RecoveryCheck, StatesStagesAndCodes) {
  struct Case {
    RecoveryFact recovery;
    std::string status;
    std::string detail;
    std::string hint;
  };
  // An empty state reads like "idle", with no stage or attempt shown. For the others the state
  // picks the status: running and accepted are info, failed is a warning, succeeded is ok. A code
  // is added after the dash whenever there is one, even on success, and only a failure carries a
  // hint.
  const std::vector<Case> cases = {
      {{"", "", 0, ""}, "ok", "no network recovery in progress", ""},
      {{"idle", "", 0, ""}, "ok", "no network recovery in progress", ""},
      {{"running", "probe", 2, ""}, "info", "network recovery running at stage probe (attempt 2)", ""},
      {{"accepted", "queued", 1, ""}, "info", "network recovery accepted at stage queued (attempt 1)", ""},
      {{"failed", "probe", 3, ""}, "warn", "network recovery failed at stage probe (attempt 3)",
       "trelm logs --json; trelm reconnect (troubleshooting only)"},
      {{"failed", "unknown", 0, "recovery_unavailable"}, "warn",
       "network recovery failed at stage unknown (attempt 0) — recovery_unavailable",
       "trelm logs --json; trelm reconnect (troubleshooting only)"},
      {{"succeeded", "done", 1, "x"}, "ok", "network recovery succeeded at stage done (attempt 1) — x", ""},
  };
  for (const Case& c : cases) {
    const Check check = RecoveryCheck(c.recovery);
    EXPECT_EQ(check.Name, "network_recovery");
    EXPECT_EQ(check.Status, c.status) << c.detail;
    EXPECT_EQ(check.Detail, c.detail);
    EXPECT_EQ(check.Hint, c.hint) << c.detail;
  }
}

TEST(RedactLink, OnlyOurSchemesAreNamed) {
  EXPECT_EQ(RedactLink("trelm://abc"), "trelm://<redacted>");
  EXPECT_EQ(RedactLink("trelmlink://abc"), "trelmlink://<legacy-redacted>");
  EXPECT_EQ(RedactLink("brook://server?x=1"), "internal-link:<redacted>");
  EXPECT_EQ(RedactLink("hysteria2://pw@h:443"), "<redacted>");
  EXPECT_EQ(RedactLink("TRELM://abc"), "<redacted>");
  EXPECT_EQ(RedactLink(""), "<redacted>");
}

TEST(Judge, TwoHundredFiftySixRuleOutcomesAreJudgedQuickly) {
  Facts facts = Readable(kServer);
  facts.Darwin = true;
  TrafficFact traffic;
  for (int i = 0; i < 256; ++i) {
    // Failures run from 5 to 10 of 10 attempts: i = 5 gives 10, i = 6 starts again at 5. They
    // never exceed the attempts, and the numbered names keep all rules distinct.
    traffic.Report.Rules.push_back({.Source = "user_direct", .Rule = "rule" + std::to_string(i) + ".example",
                                    .Attempts = 10, .Failures = 5 + i % 6, .FailureKinds = {}});
  }
  facts.Traffic = std::move(traffic);
  Report report;
  // Only the call to Judge is inside the measured function, so building the 256 rules does not
  // count against the limit.
  const auto elapsed = base::CpuTimeOf([&] { report = Judge(facts); });
  std::printf("Judge of a status report with 256 rule outcomes: %.3f ms\n",
              std::chrono::duration<double, std::milli>(elapsed).count());
  EXPECT_LT(elapsed, std::chrono::milliseconds(10));
  EXPECT_FALSE(report.OK);
}

}  // namespace
}  // namespace trelm::doctor
