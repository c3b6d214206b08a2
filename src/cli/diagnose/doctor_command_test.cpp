/*
 * Exercises fact collection, judging and line rendering, mostly through injected dependencies. A
 * fixture points the sockets into a temporary directory and records probe calls; its tests write
 * or misplace a configuration file, collect, and then inspect the raw facts or the judged report.
 * Changes to options and deps must come before collection, which reads both. The fleet test alone
 * talks to a listening fake Guardian through the live fleet query.
 */
#include "cli/diagnose/doctor_command.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "cli/checks/doctor_facts.h"
#include "cli/testing/fake_socket_server.h"
#include "doctor/component_checks.h"
#include "doctor/judge.h"

namespace trelm::cli {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

doctor::Report ReportOf(std::vector<doctor::Check> checks) {
  doctor::Report report;
  for (doctor::Check& check : checks) report.AddReport(std::move(check));
  return report;
}

// The OK check carries a hint that must not appear, while the failing one yields a second line
// tagged HINT. The name config_permissions is printed with a space, but NOT_CHECKED keeps its
// underscore.
TEST(DoctorLines, StatusUpperCasedAndHintsUnderTheSameName) {
  const doctor::Report report =
      ReportOf({doctor::Line("config_permissions", doctor::kOK, doctor::Raw("0600"), doctor::Raw("never shown")),
                doctor::Line("service_active", doctor::kFail, doctor::Say("inactive"), doctor::Say("trelm up; trelm logs")),
                doctor::Line("tunnel", doctor::kNotChecked, doctor::Say("this check did not look at the tunnel"), {})});
  std::ostringstream out;
  for (const doctorLineSpec& line : renderDoctorReport(report)) doctorLine(out, line.Status, line.Key, line.Value);
  EXPECT_EQ(out.str(),
            "[OK] config permissions: 0600\n"
            "[FAIL] service active: inactive\n"
            "[HINT] service active: trelm up; trelm logs\n"
            "[NOT_CHECKED] tunnel: this check did not look at the tunnel\n");
}

// Hints are split at semicolons, trimmed and stripped of empty pieces, so the first one gives
// "trelm down" and "trelm up". The info check b is skipped, and the repeat from c stays because
// the list is not deduplicated.
TEST(DoctorNextActions, HintsOfChecksThatAreNeitherOkNorInfo) {
  const doctor::Report report =
      ReportOf({doctor::Line("a", doctor::kWarn, doctor::Say("x"), doctor::Raw(" trelm down ;; trelm up ")),
                doctor::Line("b", doctor::kInfo, doctor::Say("x"), doctor::Raw("trelm logs; trelm reconnect")),
                doctor::Line("c", doctor::kFail, doctor::Say("x"), doctor::Raw("trelm up")),
                doctor::Line("d", doctor::kNotChecked, doctor::Say("x"), {})});
  EXPECT_THAT(doctorNextActions(report), ElementsAre("trelm down", "trelm up", "trelm up"));
}

// Shared setup with stubbed version, probe and service answers. The probe stub captures this and
// appends to probed, so an empty vector proves that no probe ran.
class DoctorFacts : public testing::Test {
 protected:
  DoctorFacts() {
    deps.version = "v0.5.21";
    deps.core_socket = dir.Join("core.sock");
    deps.guardian_socket = dir.Join("guardian.sock");
    deps.probe = [this](const std::string& link, const std::string& target, base::Duration,
                        const setup::ProbeExecutables&) {
      probed.push_back(link + " " + target);
      return doctor::Line("probe", doctor::kOK, doctor::Raw(target + " 12ms"), {});
    };
    deps.service = [](const base::Context&) { return doctor::DarwinServiceChecks(true, true); };
    options = {.config_path = dir.Join("config.yaml"), .target = "192.0.2.80:80", .timeout = 1s,
               .skip_probe = false, .platform_checks = false};
  }
  void Write(std::string_view text, mode_t mode) {
    ASSERT_TRUE(base::WriteFileAtomic(options.config_path, std::string(text), {.mode = mode}));
  }
  doctor::Facts Collect() { return collectDoctorFacts(base::Context::Background(), options, deps); }

  base::TempDir dir;
  doctorFactDeps deps;
  doctorOptions options;
  std::vector<std::string> probed;
};

// One readable file feeds the parsed, probe, tunnel and rule review facts together. Mode 0640
// makes Mode0600 False, and the direct rule for x.github.io accounts for the single risky finding.
TEST_F(DoctorFacts, AReadableConfigurationIsProbedAndReviewed) {
  Write("server: ss://YWVzLTI1Ni1nY206cGFzcw@203.0.113.5:8388\nrules:\n  - direct: [\"x.github.io\"]\n", 0640);
  const doctor::Facts facts = Collect();
  EXPECT_EQ(facts.Version, "v0.5.21");
  EXPECT_TRUE(facts.Darwin);
  EXPECT_EQ(facts.Config.Mode0600, tristate::Tristate::False);
  ASSERT_TRUE(facts.Parsed);
  EXPECT_THAT(probed, ElementsAre("ss://YWVzLTI1Ni1nY206cGFzcw@203.0.113.5:8388 192.0.2.80:80"));
  ASSERT_TRUE(facts.Tunnel);
  EXPECT_THAT(facts.Tunnel->Err, HasSubstr("core.sock"));
  ASSERT_TRUE(facts.RuleReview);
  EXPECT_EQ(facts.RuleReview->RiskyCount, 1);
  EXPECT_THAT(facts.RuleReview->DeadSkipReason, testing::StartsWith("Core 没在跑或控制面读不到("))
      << "the review asks the Core for its history";
  EXPECT_THAT(facts.StatusSocketErr, HasSubstr("core.sock"));
  EXPECT_FALSE(facts.Guardian) << "nothing answers on the Guardian's socket";
  EXPECT_FALSE(facts.Fleet);
  ASSERT_TRUE(facts.Traffic);
  EXPECT_NE(facts.Traffic->Err, "");
  EXPECT_EQ(facts.Traffic->DirectEgress, tristate::Tristate::False) << "no observer";
  EXPECT_EQ(facts.Service.size(), 3U);
}

// The configuration's china_domain names a directory, which cannot be read as a file. The review
// must survive that and carry the path in its skip reason, which Judge then prefixes with "Not
// checked: ".
TEST_F(DoctorFacts, AFolderAtTheChinaListIsAReasonNotACrash) {
  Write("server: ss://YWVzLTI1Ni1nY206cGFzcw@203.0.113.5:8388\nlists:\n  china_domain: " + dir.path() +
            "\nrules:\n  - direct: [\"baidu.com\"]\n",
        0600);
  const doctor::Facts facts = Collect();
  ASSERT_TRUE(facts.RuleReview);
  EXPECT_FALSE(facts.RuleReview->BuiltinListChecked);
  EXPECT_THAT(facts.RuleReview->BuiltinSkipReason,
              testing::StartsWith("你在 lists.china_domain 指了自己的列表(" + dir.path() + "),读不到("));
  const doctor::Report report = doctor::Judge(facts);
  EXPECT_TRUE(std::ranges::any_of(report.Checks, [](const doctor::Check& c) {
    return c.Name == "rule_builtin_list_check" && c.Detail.starts_with("Not checked: 你在 lists.china_domain");
  }));
}

// Skipping must prevent the call itself, not merely hide its result, so both the missing fact and
// the empty record are checked. Mode 0600 is the counterpart of the 0640 case above.
TEST_F(DoctorFacts, SkipProbeLeavesTheProbeOut) {
  Write("server: ss://YWVzLTI1Ni1nY206cGFzcw@203.0.113.5:8388\n", 0600);
  options.skip_probe = true;
  const doctor::Facts facts = Collect();
  EXPECT_FALSE(facts.Probe);
  EXPECT_TRUE(probed.empty());
  EXPECT_EQ(facts.Config.Mode0600, tristate::Tristate::True);
}

// ReadErr is set while PermissionDenied stays false, so the fallback to the Guardian covers read
// errors besides denied access. The counter pins it to one query per collection.
TEST_F(DoctorFacts, AnUnreadableFileAsksTheGuardianForTheRules) {
  options.config_path = dir.path();  // a folder reads as an error
  int asked = 0;
  deps.guardian_rules = [&](const base::Context&) -> base::Result<guardianRulesAnswer> {
    ++asked;
    return guardianRulesAnswer{.review = rulereview::Report{}, .config_path = "/etc/trelm/config.yaml"};
  };
  const doctor::Facts facts = Collect();
  EXPECT_NE(facts.Config.ReadErr, "");
  EXPECT_FALSE(facts.Config.PermissionDenied);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(facts.GuardianRules.ConfigPath, "/etc/trelm/config.yaml");
  EXPECT_TRUE(facts.GuardianRules.Review);
  ASSERT_TRUE(facts.Tunnel) << "the tunnel is asked about without links";
  EXPECT_FALSE(facts.Parsed);
  EXPECT_FALSE(facts.Probe);
}

// Pins server_link at index 4 and probe at index 5, with the link's text replaced by the redaction
// marker. The size assertion comes first because indexing past the end would be undefined.
TEST_F(DoctorFacts, TheJudgedReportKeepsTheEnvelopeKeysInOrder) {
  Write("server: ss://YWVzLTI1Ni1nY206cGFzcw@203.0.113.5:8388\n", 0600);
  const doctor::Report report = collectClientDoctorWith(base::Context::Background(), options, deps);
  EXPECT_EQ(report.Kind, "client");
  EXPECT_TRUE(report.SecretsRedacted);
  ASSERT_GE(report.Checks.size(), 6U);
  EXPECT_EQ(report.Checks[4].Name, "server_link");
  EXPECT_EQ(report.Checks[4].Detail, "<redacted>");
  EXPECT_EQ(report.Checks[5].Name, "probe");
}

std::vector<std::string> Names(const doctor::Report& report) {
  std::vector<std::string> names;
  for (const doctor::Check& check : report.Checks) names.push_back(check.Name);
  return names;
}

// A broken file costs only the lines derived from it: config_parse fails at index 3 with a reason,
// server_link is missing and nothing is probed. The service, socket, UDP policy and traffic checks
// do not need the parsed text and must remain.
TEST_F(DoctorFacts, AFileThatIsNotYAMLFailsToParseAndTheOtherLinesStay) {
  Write("server: [unclosed\n\t: : :\n", 0600);
  const doctor::Report report = collectClientDoctorWith(base::Context::Background(), options, deps);
  ASSERT_GE(report.Checks.size(), 4U);
  EXPECT_EQ(report.Checks[3].Name, "config_parse");
  EXPECT_EQ(report.Checks[3].Status, doctor::kFail);
  EXPECT_NE(report.Checks[3].Detail, "");
  EXPECT_THAT(Names(report), testing::IsSupersetOf({"service_installed", "service_active", "service_enabled",
                                                     "status_socket", "udp_policy", "traffic_outcomes"}));
  EXPECT_THAT(Names(report), testing::Not(testing::Contains("server_link")));
  EXPECT_TRUE(probed.empty());
}

// With the file unreadable and the Guardian refusing too, no source of rules is left, so
// config_readable at index 1 fails, its hint names the setup command and the whole report is not
// OK.
TEST_F(DoctorFacts, AnUnreadableFileWithTheGuardianStoppedFailsWithTheSetupHint) {
  Write("server: ss://YWVzLTI1Ni1nY206cGFzcw@203.0.113.5:8388\n", 0600);
  if (::geteuid() == 0) {
    options.config_path = dir.path();  // root reads every file; a folder does not read
  } else {
    ASSERT_EQ(::chmod(options.config_path.c_str(), 0), 0);
  }
  deps.guardian_rules = [](const base::Context&) -> base::Result<guardianRulesAnswer> {
    return base::Fail(base::Error("Guardian unavailable: dial unix /var/run/trelm/guardian.sock: connection refused"));
  };
  const doctor::Report report = collectClientDoctorWith(base::Context::Background(), options, deps);
  ASSERT_GE(report.Checks.size(), 2U);
  EXPECT_EQ(report.Checks[1].Name, "config_readable");
  EXPECT_EQ(report.Checks[1].Status, doctor::kFail);
  EXPECT_EQ(report.Checks[1].Hint, "sudo trelm setup <client-link>");
  EXPECT_FALSE(report.OK);
}

// The fleet is asked only of a Guardian that names the capability; one that does not serve the
// route yet (501) has no fleet state, any other failure is a fact of its own.
TEST_F(DoctorFacts, TheFleetIsAskedOfAGuardianThatOffersIt) {
  Write("server: ss://YWVzLTI1Ni1nY206cGFzcw@203.0.113.5:8388\n", 0600);
  fakes::FakeSocketServer guardian(dir.Join("guardian.sock"));
  ASSERT_TRUE(guardian.Listening());
  const doctorFactDeps live = liveDoctorFactDeps("v0.5.21", deps.core_socket, guardian.Path());
  // Only the fleet query is taken from the live set, so it really travels over the fake socket
  // while the probe and service stubs stay in place.
  deps.fleet_status = live.fleet_status;
  deps.guardian_socket = guardian.Path();
  guardian.OnJSON("GET /v1/status", 200,
                  {R"({"protection_state":"protected","desired":"on","dns_state":"managed","dns_managed":true,)"
                   R"("dns_service":"Wi-Fi","capabilities":["fleet"]})"});
  guardian.OnJSON("POST /v1/fleet", 501, {R"({"error":"this Guardian does not serve /v1/fleet yet"})"});
  doctor::Facts facts = Collect();
  ASSERT_TRUE(facts.Guardian);
  EXPECT_EQ(facts.Guardian->DNS.Service, "Wi-Fi");
  EXPECT_FALSE(facts.Fleet);
  // Registering the same route again changes the reply for the next collection, so one server
  // plays each stage in turn.
  guardian.OnJSON("POST /v1/fleet", 500, {R"({"error":"boom"})"});
  facts = Collect();
  ASSERT_TRUE(facts.Fleet);
  EXPECT_THAT(facts.Fleet->Err, HasSubstr("500"));
  guardian.OnJSON("POST /v1/fleet", 200,
                  {R"({"initialized":true,"servers":[{"id":"1","name":"tokyo","pending":true}]})"});
  facts = Collect();
  ASSERT_TRUE(facts.Fleet);
  EXPECT_TRUE(facts.Fleet->Admin);
  EXPECT_EQ(facts.Fleet->Pending.size(), 1U);
  // The fleet route would still answer 200 here, so the missing fact shows that the capability
  // list decides whether it is asked.
  guardian.OnJSON("GET /v1/status", 200, {R"({"protection_state":"protected","capabilities":[]})"});
  EXPECT_FALSE(Collect().Fleet);
}

}  // namespace
}  // namespace trelm::cli
