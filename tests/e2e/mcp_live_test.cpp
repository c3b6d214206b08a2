// The agent tools against the real thing: `trelm mcp`, driven by the official MCP SDK
// (tests/e2e/mcp/drive.mjs), inside a client namespace that a real `trelm guardian` protects,
// its Core tunnelling to one of two real Shadowsocks servers. The server's web log names the
// proxy server each fetch came through. The physical link is captured for the whole test (any
// packet to neither proxy server is a leak) and the routing tables compared before and after.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "coreapi/client.h"
#include "guardian_daemon_fixture.h"
#include "mcp_sdk.h"

namespace trelm::e2e {
namespace {

using testing::HasSubstr;

constexpr int kLoggedWebPort = 8081;
constexpr char kNobody[] = "65534";

// The arguments of a policy change that adds one pattern.
nlohmann::json Added(const std::string& mode, const std::string& pattern) {
  return {{"mode", mode}, {"add", nlohmann::json::array({pattern})}};
}

class McpLiveTest : public GuardianDaemonFixture {
 protected:
  void SetUp() override {
    if (!base::LookPath("node")) GTEST_SKIP() << "node is not installed";
    GuardianDaemonFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(InstallMcpSDK(), "");
    second_ip_ = server_ip_.substr(0, server_ip_.rfind('.')) + ".3";
    const std::string server_end = "gds" + std::to_string(::getpid() % 100000);
    ASSERT_TRUE(server_->Exec({"ip", "addr", "add", second_ip_ + "/24", "dev", server_end}));
    // The second proxy server leaves from its own address, so the web server's log names it.
    peers_->Serve(ShadowsocksServer(second_ip_, kSSPort, kSecret, {"-d", server_ip_, "-b", second_ip_}));
    peers_->Serve({"python3", "-u", "-m", "http.server", std::to_string(kLoggedWebPort), "--bind", web_ip_,
                   "--directory", dir_.Join("www")},
                  &web_log_);
    ASSERT_TRUE(WaitAccepting(*client_, second_ip_, kSSPort));
    ASSERT_TRUE(WaitAccepting(*client_, web_ip_, kLoggedWebPort));
    tables_before_ = Tables();
    StartCapture();
    StartGuardian();
    auto up = Curl("root", "POST", "/v1/up");
    ASSERT_EQ(up.first, 200) << up.second << GuardianLog() << CoreLog();
    FollowResolverFile();
  }

  void TearDown() override {
    if (capture_ && !IsSkipped()) {
      ASSERT_TRUE(capture_->Stop()) << capture_->Messages();
      EXPECT_THAT(capture_->LeaksBesideIPv6LinkControl({server_ip_, second_ip_}), testing::IsEmpty());
    }
    GuardianDaemonFixture::TearDown();
  }

  // Protection off through the Guardian, then the Guardian ended as launchd ends it; the tables
  // are then as they began.
  void TurnOffAndStop() {
    auto down = Curl("root", "POST", "/v1/down");
    ASSERT_EQ(down.first, 200) << down.second << GuardianLog();
    ASSERT_TRUE(InsideSucceeds({"kill", "-TERM", GuardianPID()}));
    (void)guardian_->Wait();
    EXPECT_EQ(Tables(), tables_before_) << GuardianLog() << CoreLog();
  }

  // One tool call through a fresh `trelm mcp` run as `user` ("root" or a user id): the
  // answer as the SDK received it, having checked it against the tool's output schema.
  nlohmann::json Call(const std::string& user, const std::string& tool, const nlohmann::json& args) {
    auto ran = RunInside({"node", kMcpDriver, TRELM_EXE_PATH, "call", kMcpToolsGolden, user, tool, args.dump()},
                         150s);
    if (!ran) {
      ADD_FAILURE() << tool << ": " << ran.error().message();
      return nlohmann::json::object();
    }
    const std::string& out = ran->output;
    const auto at = out.find("answer ");
    if (!ran->Success() || at == std::string::npos) {
      ADD_FAILURE() << tool << " as " << user << ":\n" << out;
      return nlohmann::json::object();
    }
    return nlohmann::json::parse(out.substr(at + 7, out.find('\n', at) - at - 7), nullptr, false);
  }
  nlohmann::json Answer(const std::string& user, const std::string& tool, const nlohmann::json& args) {
    const auto answer = Call(user, tool, args);
    EXPECT_NE(answer.value("isError", false), true) << tool << ": " << answer.dump();
    return answer.value("structuredContent", nlohmann::json::object());
  }
  // The error result's code and message.
  std::pair<std::string, std::string> Refusal(const std::string& user, const std::string& tool,
                                              const nlohmann::json& args) {
    auto answer = Call(user, tool, args);
    EXPECT_EQ(answer.value("isError", false), true) << tool << ": " << answer.dump();
    const auto text = nlohmann::json::parse(answer["content"][0].value("text", ""), nullptr, false);
    if (!text.is_object()) return {"(not an error object)", answer.dump()};
    return {text.value("code", ""), text.value("message", "")};
  }

  // The Core's control socket, reached from this process through the PID namespace's root.
  std::string CoreSocket() const {
    std::error_code failed;
    const auto run = std::filesystem::canonical("/var/run", failed);
    return fmt::format("/proc/{}/root{}/trelm/core.sock", pid_ns_->init(), failed ? "/var/run" : run.string());
  }
  std::string CoreRoute(const std::string& domain) {
    auto explained = coreapi::FetchExplain(CoreSocket(), domain);
    return explained ? explained->TCP.Effective : "explain failed: " + explained.error().message();
  }

  // The proxy server a fresh fetch of the page came through, as the web server's log names it.
  std::string FetchAndPeer() {
    web_log_.Clear();
    auto page = RunInside(
        {"curl", "-sS", "--max-time", "20", "http://web.test:" + std::to_string(kLoggedWebPort) + "/index.html"});
    if (!page || !page->Success()) return "fetch failed: " + (page ? page->output : page.error().message());
    if (!web_log_.WaitFor("GET /index.html", 5000ms)) return "not logged";
    const std::string text = web_log_.Text();
    return text.substr(0, text.find(' '));
  }

  // The Core's guard state as its status report gives it.
  std::string MutationState() {
    auto report = coreapi::FetchStatusReport(CoreSocket());
    return report ? report->MutationState : "status failed: " + report.error().message();
  }

  std::string Link(const std::string& ip) const { return ShadowsocksLink(kSSMethod, kSecret, ip, kSSPort); }

  std::string second_ip_;
  LineLog web_log_;
  std::string tables_before_;
};

TEST_F(McpLiveTest, ProtectionPolicyAndReconnectThroughTheGuardian) {
  if (IsSkipped()) return;
  const auto protection = Answer("root", "trelm_protection", nlohmann::json::object());
  EXPECT_EQ(protection.value("ok", false), true) << protection.dump();
  // The Guardian's status, as `trelm status --json` printed it.
  const auto document = protection.value("json", nlohmann::json::object());
  EXPECT_EQ(document.value("protection_state", ""), "protected") << protection.dump();
  EXPECT_EQ(document.value("desired", ""), "on") << protection.dump();
  EXPECT_EQ(document.value("network_generation", "?"), Status().value("network_generation", "")) << protection.dump();

  const std::string owner = std::to_string(kOwnerUID);
  const auto direct = Answer(owner, "trelm_policy_apply", Added("direct", "direct.test"));
  EXPECT_EQ(direct, (nlohmann::json{{"changed", true}, {"state", "reloaded"}}));
  EXPECT_EQ(CoreRoute("direct.test"), "direct");

  EXPECT_EQ(Answer(owner, "trelm_policy_apply", Added("proxy", "*.covered.test"))["state"],
            "reloaded");
  const auto [covered, covered_message] =
      Refusal(owner, "trelm_policy_apply", Added("direct", "www.covered.test"));
  EXPECT_EQ(covered, "POLICY_INVALID");
  EXPECT_THAT(covered_message, HasSubstr("the proxy rule *.covered.test already covers"));

  EXPECT_EQ(Refusal(kNobody, "trelm_policy_apply", Added("direct", "nobody.test")).first,
            "PRIVILEGE_REQUIRED");
  EXPECT_EQ(CoreRoute("nobody.test"), "tunnel");

  const auto recovery = Answer("root", "trelm_reconnect", nlohmann::json::object());
  const std::string id = recovery.value("recovery_id", "");
  EXPECT_FALSE(id.empty()) << recovery.dump();
  EXPECT_THAT(recovery.value("state", ""), testing::AnyOf("accepted", "running", "succeeded")) << recovery.dump();
  const auto [code, current] = Curl("root", "GET", "/v1/recoveries/current", "", 10s);
  EXPECT_EQ(code, 200) << current;
  EXPECT_THAT(current, HasSubstr("\"recovery_id\":\"" + id + "\"")) << "the tool followed the Guardian's recovery";
  TurnOffAndStop();
}

TEST_F(McpLiveTest, TransportChangesAreArmedThenCommittedOrRolledBack) {
  if (IsSkipped()) return;
  // The first proxy server shares the web server's host, so its fetches come from that address.
  const std::string first_peer = web_ip_;
  ASSERT_EQ(FetchAndPeer(), first_peer);
  for (const auto& [tool, args] : std::vector<std::pair<std::string, nlohmann::json>>{
           {"trelm_set_transport", {{"link", Link(second_ip_)}}},
           {"trelm_rehijack", nlohmann::json::object()},
           {"trelm_reconnect", nlohmann::json::object()},
       }) {
    EXPECT_EQ(Refusal(kNobody, tool, args).first, "PRIVILEGE_REQUIRED") << tool;
  }
  // Nothing was armed by the refused calls, nor ever before.
  EXPECT_EQ(Refusal("root", "trelm_commit", nlohmann::json::object()).first, "NOTHING_TO_COMMIT");
  EXPECT_EQ(FetchAndPeer(), first_peer);

  EXPECT_EQ(Answer("root", "trelm_set_transport", {{"link", Link(second_ip_)}})["status"], "armed");
  EXPECT_EQ(FetchAndPeer(), second_ip_);
  EXPECT_EQ(Answer("root", "trelm_commit", nlohmann::json::object()), (nlohmann::json{{"state", "committed"}}));

  EXPECT_EQ(Answer("root", "trelm_set_transport", {{"link", Link(server_ip_)}})["status"], "armed");
  EXPECT_EQ(FetchAndPeer(), first_peer);
  EXPECT_EQ(Answer("root", "trelm_rollback", nlohmann::json::object()), (nlohmann::json{{"state", "reverted"}}));
  EXPECT_EQ(FetchAndPeer(), second_ip_) << "the committed transport is back";
  // Rolled back on request: no window passed, so no dead-man answer.
  EXPECT_EQ(Refusal("root", "trelm_commit", nlohmann::json::object()).first, "ALREADY_ROLLED_BACK");
  TurnOffAndStop();
}

// A change the Core refuses as it applies it (a link it cannot build) is undone at once and
// never took effect, and a commit says so; text of no known kind is refused before anything
// is armed or fetched.
TEST_F(McpLiveTest, AChangeRefusedAtApplyAndALinkOfNoKindHaveTheirOwnAnswers) {
  if (IsSkipped()) return;
  const std::string first_peer = web_ip_;
  const auto [refused, refused_message] = Refusal(
      "root", "trelm_set_transport",
      {{"link", "vless://00000000-0000-0000-0000-000000000000@" + second_ip_ + ":443?security=none"}});
  EXPECT_EQ(refused, "TUNNEL_UNHEALTHY");
  EXPECT_THAT(refused_message, HasSubstr("apply failed and was rolled back"));
  EXPECT_EQ(MutationState(), "reverted");
  const auto [code, message] = Refusal("root", "trelm_commit", nlohmann::json::object());
  EXPECT_EQ(code, "APPLY_REVERTED") << message;
  EXPECT_EQ(FetchAndPeer(), first_peer);

  for (const std::string text : {"not a link", " "}) {
    const auto [kind_code, kind_message] = Refusal("root", "trelm_set_transport", {{"link", text}});
    EXPECT_EQ(kind_code, "TUNNEL_UNHEALTHY");
    EXPECT_THAT(kind_message, HasSubstr("链接无效")) << text;
  }
  EXPECT_EQ(MutationState(), "reverted") << "nothing was armed";
  EXPECT_THAT(CoreLog(), testing::Not(HasSubstr("preparing brook")));
  EXPECT_EQ(FetchAndPeer(), first_peer);
  TurnOffAndStop();
}

// The Core stopped (SIGSTOP) while a change and then a commit are sent: each call ends at
// its deadline with an unknown outcome, and after SIGCONT neither is made: the Core drops the
// requests whose clients hung up. Status, traffic and the guard are checked 10 s later.
TEST_F(McpLiveTest, ChangesSentToAStoppedCoreAreNeverMadeAfterItGoesOn) {
  if (IsSkipped()) return;
  const std::string first_peer = web_ip_;
  ASSERT_EQ(FetchAndPeer(), first_peer);
  const std::string core = std::to_string(CorePID());
  const auto frozen = [&](const std::string& tool, const nlohmann::json& args) {
    EXPECT_TRUE(InsideSucceeds({"kill", "-STOP", core}));
    const auto answer = Call("root", tool, args);
    EXPECT_TRUE(InsideSucceeds({"kill", "-CONT", core}));
    const auto text = nlohmann::json::parse(answer["content"][0].value("text", "{}"), nullptr, false);
    std::cout << tool << " to the stopped Core: " << text.dump() << "\n";
    EXPECT_EQ(answer.value("isError", false), true) << answer.dump();
    EXPECT_THAT(text.value("code", ""), testing::AnyOf("OUTCOME_UNKNOWN", "TUNNEL_UNHEALTHY"));
    if (text.value("code", "") == "OUTCOME_UNKNOWN") {
      EXPECT_EQ(text["next"], nlohmann::json::array({"trelm_status"}));
      EXPECT_THAT(text.value("message", ""), HasSubstr("可能仍会生效"));
    }
    std::this_thread::sleep_for(10s);
  };
  frozen("trelm_set_transport", {{"link", Link(second_ip_)}});
  EXPECT_NE(MutationState(), "armed") << CoreLog();
  EXPECT_EQ(FetchAndPeer(), first_peer) << "the switch the agent was told failed did not happen";
  EXPECT_EQ(Status().value("protection_state", ""), "protected");

  EXPECT_EQ(Answer("root", "trelm_set_transport", {{"link", Link(second_ip_)}})["status"], "armed");
  EXPECT_EQ(FetchAndPeer(), second_ip_);
  frozen("trelm_commit", nlohmann::json::object());
  EXPECT_EQ(MutationState(), "armed") << "the commit that timed out was not applied";
  EXPECT_EQ(Answer("root", "trelm_rollback", nlohmann::json::object()), (nlohmann::json{{"state", "reverted"}}));
  EXPECT_EQ(FetchAndPeer(), first_peer);
  EXPECT_THAT(CoreLog(), HasSubstr("dropped"));
  TurnOffAndStop();
}

// The Guardian stopped while a rule change is sent: the call ends at its 30 s with an
// unknown outcome, and after SIGCONT the rule never appears.
TEST_F(McpLiveTest, ARuleChangeSentToAStoppedGuardianIsNeverMadeAfterItGoesOn) {
  if (IsSkipped()) return;
  const std::string guardian = GuardianPID();
  ASSERT_FALSE(guardian.empty());
  ASSERT_TRUE(InsideSucceeds({"kill", "-STOP", guardian}));
  const auto started = std::chrono::steady_clock::now();
  const auto answer = Call(std::to_string(kOwnerUID), "trelm_policy_apply", Added("direct", "frozen.test"));
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  ASSERT_TRUE(InsideSucceeds({"kill", "-CONT", guardian}));
  // nsenter, which started the Guardian in the namespace, stops itself when its child stops
  // and waits for a SIGCONT of its own before it goes on waiting for the Guardian's end.
  ASSERT_TRUE(guardian_->Signal(SIGCONT));
  const auto text = nlohmann::json::parse(answer["content"][0].value("text", "{}"), nullptr, false);
  std::cout << "policy_apply to the stopped Guardian after " << waited.count() << " ms: " << text.dump() << "\n";
  EXPECT_EQ(answer.value("isError", false), true) << answer.dump();
  EXPECT_EQ(text.value("code", ""), "OUTCOME_UNKNOWN");
  EXPECT_THAT(text.value("message", ""), HasSubstr("mode direct, add [frozen.test]"));
  EXPECT_EQ(text["next"], nlohmann::json::array({"trelm_status", "trelm_explain"}));
  std::this_thread::sleep_for(10s);
  const auto [code, rules] = Curl("root", "GET", "/v1/rules", "", 10s);
  EXPECT_EQ(code, 200) << rules;
  EXPECT_THAT(rules, testing::Not(HasSubstr("frozen.test"))) << "the rule the agent was told may not be made";
  EXPECT_EQ(CoreRoute("frozen.test"), "tunnel");
  EXPECT_THAT(GuardianLog(), HasSubstr("http_request_dropped_client_gone"));
  TurnOffAndStop();
}

// The client closes its end of the server's output and then sends a rule change: the server
// ends within a second and the change is never made.
TEST_F(McpLiveTest, AChangeSentAfterTheOutputWasClosedIsNotMade) {
  if (IsSkipped()) return;
  auto ran = RunInside({"node", kMcpDriver, TRELM_EXE_PATH, "stdout", kMcpToolsGolden,
                        Added("direct", "unread.test").dump()},
                       60s);
  ASSERT_TRUE(ran);
  std::cout << ran->output;
  EXPECT_TRUE(ran->Success()) << ran->output;
  EXPECT_THAT(ran->output, HasSubstr("stdout: passed"));
  std::this_thread::sleep_for(2s);
  const auto [code, rules] = Curl("root", "GET", "/v1/rules", "", 10s);
  EXPECT_EQ(code, 200) << rules;
  EXPECT_THAT(rules, testing::Not(HasSubstr("unread.test")));
  EXPECT_EQ(CoreRoute("unread.test"), "tunnel");
  TurnOffAndStop();
}

// The real dead-man: a change left unconfirmed is undone by the Core once its 240 s pass,
// and only that reads as a dead-man rollback. Waits on the product's own timer, so it runs
// beside the busy tests without taking a core of its own.
class McpLiveDeadmanTest : public McpLiveTest {};

TEST_F(McpLiveDeadmanTest, AnUnconfirmedChangeIsRevertedWhenItsWindowPasses) {
  if (IsSkipped()) return;
  const std::string first_peer = web_ip_;
  EXPECT_EQ(Answer("root", "trelm_set_transport", {{"link", Link(second_ip_)}})["status"], "armed");
  const auto armed = std::chrono::steady_clock::now();
  EXPECT_EQ(FetchAndPeer(), second_ip_);
  while (MutationState() == "armed" && std::chrono::steady_clock::now() - armed < 300s) {
    std::this_thread::sleep_for(250ms);
  }
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - armed).count();
  std::cout << fmt::format("dead-man rollback {:.2f} s after the change was armed\n", took);
  EXPECT_EQ(MutationState(), "reverted");
  EXPECT_GE(took, 239.0);
  EXPECT_LT(took, 250.0);
  EXPECT_EQ(FetchAndPeer(), first_peer);
  const auto [code, message] = Refusal("root", "trelm_commit", nlohmann::json::object());
  EXPECT_EQ(code, "DEADMAN_REVERTED");
  EXPECT_EQ(message, "改动已被死手自动回滚:没有在 240s 窗口内 确认,系统已还原到改动前的状态");
  EXPECT_EQ(Refusal("root", "trelm_rollback", nlohmann::json::object()).first, "DEADMAN_REVERTED");
  TurnOffAndStop();
}

}  // namespace
}  // namespace trelm::e2e
