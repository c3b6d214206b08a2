// The read-only operations: the check bundle's risk merge and next actions over real child
// programs, the diagnose findings, the logs texts and the explain target checks.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/strings.h"
#include "mcp/live_ops.h"

namespace trelm::mcp {
namespace {

// The fixture gives each test its own temporary directory with a configuration path, a socket path
// where nothing listens and, after Answer, a shell script standing in for the program. Tests of
// Check and Explain run through that script and read back the arguments it logged. The pure
// functions are called directly with made-up values, and the log tests replace tailLogs on a plain
// liveOps.
class LiveReadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into its argument, so this has to be a writable array and not
    // a pointer to a literal.
    char pattern[] = "/tmp/trelm-liveops-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    ops_.configPath = dir_ + "/config.yaml";
    ops_.coreSock = dir_ + "/core.sock";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // A child that logs its arguments and prints the answer given for its command word.
  void Answer(const std::string& inspect, const std::string& observe,
              const std::string& leak = R"({"ok":true,"risk":"low"})") {
    // The script appends its arguments as one line per run, then picks the answer by the first
    // argument. The answers sit in single quotes, so the JSON's double quotes survive but an
    // answer can't hold a single quote itself.
    const std::string path = dir_ + "/trelm";
    // The temporary stream closes at the end of the statement, so the script is complete on disk
    // before anything runs it.
    std::ofstream(path) << "#!/bin/sh\necho \"$*\" >> " << dir_ << "/args\ncase \"$1\" in\n"
                        << "inspect) echo '" << inspect << "';;\n"
                        << "observe) echo '" << observe << "';;\n"
                        << "leak-check) echo '" << leak << "';;\n"
                        << "*) echo 'unexpected'; exit 2;;\nesac\n";
    ::chmod(path.c_str(), 0755);
    ops_.selfRun.executable = path;
  }
  // A missing log reads as empty, which means no child was started. The log grows across runs
  // within one test, since Answer rewrites only the script.
  std::string ArgsLog() { return base::ReadFile(dir_ + "/args").value_or(""); }

  std::string dir_;
  liveOps ops_;
};

TEST_F(LiveReadTest, TheCheckMergesTheRiskOfItsParts) {
  struct Case {
    const char* inspect;
    const char* observe;
    bool ok;
    const char* risk;
    std::vector<std::string> next;
  };
  const std::string egress = "add network=true with expected_ips for an opt-in egress check";
  const std::string inspect_next = "inspect trelm_status and trelm_logs before changing protection";
  const std::string observe_next =
      "repeat trelm_check while reproducing the affected app or connection";
  // The rows cover, in turn: a failed part with no risk counting as high, medium beating low, a
  // failed part keeping its medium, an unknown "severe" ranking as low, and a failed "low" raised
  // to high.
  const Case cases[] = {
      {R"({"ok":false})", R"({"ok":true,"risk":"medium"})", false, "high", {inspect_next, egress}},
      {R"({"ok":true})", R"({"ok":true,"risk":"medium"})", true, "medium", {egress}},
      {R"({"ok":true})", R"({"ok":false,"risk":"medium"})", false, "medium", {observe_next, egress}},
      {R"({"ok":true})", R"({"ok":true,"risk":"severe"})", true, "low", {egress}},
      {R"({"ok":true})", R"({"ok":false,"risk":"low"})", false, "high", {observe_next, egress}},
  };
  for (const Case& c : cases) {
    Answer(c.inspect, c.observe);
    // The empty input leaves network off, so the leak check is not run and the egress hint ends
    // every list of next actions.
    const CheckOut out = ops_.Check(base::Context::Background(), {}).value();
    EXPECT_EQ(out.ok, c.ok) << c.inspect << c.observe;
    EXPECT_EQ(out.risk, c.risk) << c.inspect << c.observe;
    EXPECT_EQ(out.next_actions, c.next) << c.inspect << c.observe;
    EXPECT_FALSE(out.leak.has_value());
  }
}

TEST_F(LiveReadTest, TheCheckRunsItsPartsWithTheirArguments) {
  Answer(R"({"ok":true})", R"({"ok":true})", R"({"ok":true,"risk":"high"})");
  // The blank duration checks that spaces count as absent and give 15s.
  const CheckOut out =
      ops_.Check(base::Context::Background(), {.network = true, .expected_ips = {"203.0.113.9"}, .duration = "  "}).value();
  // This fixes the order of the three runs as well as their flags. The unset interval and scenario
  // add no flag to the observe line.
  EXPECT_EQ(ArgsLog(), "inspect --json --config " + ops_.configPath +
                           " --skip-probe\nobserve --json --duration=15s\nleak-check --json "
                           "--config " + ops_.configPath + " --network --expected-ip=203.0.113.9\n");
  ASSERT_TRUE(out.leak.has_value());
  // Risk and ok are separate: the leak part reports high while succeeding, so the bundle is high
  // risk and still ok.
  EXPECT_EQ(out.risk, "high");
  EXPECT_TRUE(out.ok);
  EXPECT_TRUE(out.next_actions.empty());
}

TEST(CommandRiskTest, ATextRiskWinsElseTheOkDecides) {
  JSONCommandOut part{.ok = true};
  EXPECT_EQ(commandRisk(part), "low");
  part.ok = false;
  EXPECT_EQ(commandRisk(part), "high");
  base::json::Object json = base::json::Map();
  // A numeric risk is not text, so the false ok set above still decides and gives "high".
  json.Add("risk", 2);
  part.json = json;
  EXPECT_EQ(commandRisk(part), "high");
  json.Add("risk", "medium");
  part.json = json;
  EXPECT_EQ(commandRisk(part), "medium");
  EXPECT_EQ(maxCheckRisk("medium", "low"), "medium");
  // "other" ranks level with "low", and a tie keeps the first argument.
  EXPECT_EQ(maxCheckRisk("low", "other"), "low");
}

TEST(DiagnoseTest, TheFindingsFollowTheStatus) {
  // Severity and title are joined into one string so that a whole list, including its order, can
  // be compared at once.
  const auto titles = [](const std::vector<Finding>& findings) {
    std::vector<std::string> out;
    for (const Finding& f : findings) out.push_back(f.severity + " " + f.title);
    return out;
  };
  using Titles = std::vector<std::string>;
  // Three restarts is the last count without a warning; the next case, with 4, is the first that
  // has one.
  EXPECT_EQ(titles(diagnoseFindings({.tunnel_healthy = true, .restarts = 3}, true)),
            (Titles{"info 隧道健康,无异常"}));
  EXPECT_EQ(titles(diagnoseFindings({.tunnel_healthy = true, .restarts = 4}, true)),
            (Titles{"warn 隧道频繁重连(4 次,可能不稳定)"}));
  // tunnel_healthy is left at its default, which counts as unhealthy, so all three checks fire
  // together.
  EXPECT_EQ(titles(diagnoseFindings({.restarts = 9, .mutation_state = "armed"}, true)),
            (Titles{"error 隧道不健康:可能服务器被封或网络波动;真实 IP 已被 kill-switch 保护",
                    "warn 隧道频繁重连(9 次,可能不稳定)",
                    "warn 有待确认的改动(armed),未 commit 将自动回滚"}));
  const auto unreachable = diagnoseFindings({}, false);
  ASSERT_EQ(unreachable.size(), 1u);
  EXPECT_EQ(unreachable[0].title, "trelm 未运行(连不上守护进程)");
  EXPECT_EQ(unreachable[0].remediation, "trelm up");
  EXPECT_TRUE(diagnoseFindings({.tunnel_healthy = true}, true)[0].remediation.empty());
}

TEST_F(LiveReadTest, WithTheCoreUnreachableStatusFailsAndDiagnoseGivesOneFinding) {
  // Nothing was created at the fixture's socket path, so the fetch fails without a Core having to
  // be stopped.
  const auto status = ops_.Status();
  ASSERT_FALSE(status);
  const ToolError* err = base::As<ToolError>(status.error());
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Code, "TUNNEL_UNHEALTHY");
  EXPECT_EQ(err->Message, "trelm 未运行或控制 socket 不可达");
  EXPECT_EQ(err->Remediation, "trelm up");
  // Diagnose itself succeeds here: the unreachable Core is a finding, not an error.
  const DiagnoseOut out = ops_.Diagnose().value();
  ASSERT_EQ(out.findings.size(), 1u);
  EXPECT_EQ(out.findings[0].title, "trelm 未运行(连不上守护进程)");
}

TEST_F(LiveReadTest, CapabilitiesSayWhetherTheConfigurationExists) {
  EXPECT_FALSE(ops_.Capabilities()->installed);
  // The content is no valid configuration on purpose, since only the file's existence counts.
  std::ofstream(ops_.configPath) << "x";
  const CapabilitiesOut out = ops_.Capabilities().value();
  EXPECT_TRUE(out.installed);
  EXPECT_EQ(out.platform, "darwin");
  EXPECT_EQ(out.transports, (std::vector<std::string>{"brook", "reality"}));
}

TEST_F(LiveReadTest, AnExplainTargetThatIsBlankOrLooksLikeAFlagStartsNothing) {
  // The script is installed although it must not run, because a run would then leave a line in the
  // argument log.
  Answer("{}", "{}");
  // Two blank targets and two with a dash; the last has a leading space, so it is refused only if
  // trimming comes before the dash check.
  for (const std::string target : {"", "  \t", "-h", " --config=/etc/shadow"}) {
    const auto out = ops_.Explain(base::Context::Background(), {.target = target});
    ASSERT_FALSE(out) << target;
    const ToolError* err = base::As<ToolError>(out.error());
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->Code, "POLICY_INVALID");
    EXPECT_EQ(err->Message, base::TrimSpace(target).empty() ? "target 不能为空"
                                                                 : "target 不能以 - 开头");
    EXPECT_EQ(err->Remediation, "给一个域名、IP 或 host:port,例如 example.com");
    EXPECT_TRUE(err->Next.empty());
  }
  // An empty log shows that all four targets were refused before a child was started.
  EXPECT_EQ(ArgsLog(), "");
}

TEST(LogsTest, TheTextsWithAndWithoutAFailure) {
  struct Case {
    install::logText logs;
    LogsOut want;
  };
  // The cases pair text with success or failure. Only non-blank text without an error is ok; " \n"
  // is returned unchanged, and "partial" survives next to its error.
  const Case cases[] = {
      {{"line\n", base::Ok()}, {.ok = true, .text = "line\n"}},
      {{"", base::Ok()},
       {.text = "无日志(或本用户无权限读 journal)。试 trelm logs", .hint = "try trelm logs"}},
      {{" \n", base::Ok()}, {.text = " \n", .hint = "try trelm logs"}},
      {{"", base::Fail(base::Error("permission denied"))},
       {.text = "取日志失败(可能无权限):permission denied\n试 trelm logs",
        .error = "permission denied",
        .hint = "try trelm logs"}},
      {{"partial", base::Fail(base::Error("journalctl: exit status 1"))},
       {.text = "partial", .error = "journalctl: exit status 1", .hint = "try trelm logs"}},
  };
  for (const Case& c : cases) {
    const LogsOut out = logsResultReport(c.logs);
    EXPECT_EQ(out.ok, c.want.ok) << c.want.text;
    EXPECT_EQ(out.text, c.want.text);
    EXPECT_EQ(out.error, c.want.error);
    EXPECT_EQ(out.hint, c.want.hint);
  }
}

TEST(LogsTest, ZeroOrFewerLinesTailAHundredOfTheClientService) {
  liveOps ops;
  std::vector<std::pair<std::string, int>> asked;
  ops.tailLogs = [&](std::string_view service, int lines) {
    asked.emplace_back(std::string(service), lines);
    return install::logText{"x", base::Ok()};
  };
  ASSERT_TRUE(ops.Logs({.lines = 0}));
  // The since value is there to show that it doesn't change the request: the recorded call holds
  // only the service and 100 lines.
  ASSERT_TRUE(ops.Logs({.lines = -5, .since = "10m"}));
  ASSERT_TRUE(ops.Logs({.lines = 7}));
  EXPECT_EQ(asked, (std::vector<std::pair<std::string, int>>{
                       {"trelm.service", 100}, {"trelm.service", 100}, {"trelm.service", 7}}));
}

// The agent gets the log text only after the machine's redaction.
TEST(LogsTest, TheTextIsRedactedBeforeTheAgentSeesIt) {
  liveOps ops;
  // The link and the token are covered by their form alone, while the phrase in the second line is
  // plain words that only a registered secret can match.
  ops.tailLogs = [](std::string_view, int) {
    return install::logText{"dial ss://c2VjcmV0@h:1 token=abc\nsaid configured-secret\n", base::Ok()};
  };
  ops.logRedaction = [] {
    report::LogRedaction redaction;
    redaction.AddSecret("configured-secret");
    return redaction;
  };
  auto out = ops.Logs({.lines = 10});
  ASSERT_TRUE(out);
  // In the link everything after the scheme goes, host and port included, and the words around
  // each secret stay readable.
  EXPECT_EQ(out->text, "dial ss://<redacted> token=<redacted>\nsaid <redacted>\n");
}

}  // namespace
}  // namespace trelm::mcp
