/*
 * Tests the doctor from the collection of facts to the HTTP reply. The DoctorCollection fixture
 * runs the real collection over a temporary configuration and replaced dependencies, and shows
 * which facts appear when the file is good, unreadable or refused by the parser, and when steps
 * hang. The probe memo and the probe check are tested on their own with small fake probes. The
 * route test replaces both the facts and the judge, so it covers the refusals, the deadline, the
 * hand-over of data and the log lines.
 */
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/log.h"
#include "guardian/doctor/collect.h"
#include "guardian/doctor/doctor_route.h"

namespace trelm::guardian {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
namespace http = base::http;

// The address lies in a block reserved for documentation; the probes in these tests are fakes, so
// nothing dials it.
constexpr std::string_view kServerLink = "ss://YWVzLTI1Ni1nY206cGFzcw@203.0.113.5:8388";

// Starts each test with a readable configuration, a probe that records its target and is refused,
// and an unhealthy tunnel. Nothing listens on the socket path in the temporary folder, so reads of
// the Core's status fail. Collect passes the members as they stand, so a test changes them first
// and may collect again.
class DoctorCollection : public ::testing::Test {
 protected:
  DoctorCollection() {
    config_path = dir.Join("config.yaml");
    WriteConfig(std::string("server: ") + std::string(kServerLink) + "\n", 0600);
    deps.sock = dir.Join("core.sock");
    deps.probe = [this](const base::Context&, const std::string& host, std::int64_t port) -> base::Result<ProbeOutcome> {
      probes.push_back(host + ":" + std::to_string(port));
      return ProbeOutcome{.Reachable = false, .RTTMS = 0, .Error = "connection refused", .ErrorCode = "refused"};
    };
    deps.tunnel_healthy = [](const base::Context&) -> base::Result<bool> { return false; };
    // An empty answer rather than no function: without one the collection would ask this machine's
    // launchd.
    deps.service = [](const base::Context&) { return std::vector<doctor::Check>{}; };
    status.GuardianVersion = "v0.5.21";
    status.DNSState = "managed";
    status.Desired = "on";
    status.Recovery.Attempt = 2;
  }
  // ASSERT_TRUE needs a function returning void and cannot stand in a constructor, which is why
  // the constructor writes through this helper.
  void WriteConfig(const std::string& text, mode_t mode) {
    ASSERT_TRUE(base::WriteFileAtomic(config_path, text, {.mode = mode}));
  }
  doctor::Facts Collect() { return CollectDoctorFactsWith(base::Context::Background(), config_path, status, deps); }

  base::TempDir dir;
  std::string config_path;
  DoctorCollectorDeps deps;
  guardianapi::Status status;
  std::vector<std::string> probes;
};

TEST_F(DoctorCollection, OneProbeServesTheProbeCheckAndTheTunnelFact) {
  doctor::Facts facts = Collect();
  // Both the probe check and the tunnel fact ask for this address; the single entry shows that the
  // second took the remembered answer.
  EXPECT_THAT(probes, ElementsAre("203.0.113.5:8388"));
  ASSERT_TRUE(facts.Probe);
  EXPECT_EQ(facts.Probe->Status, "fail");
  EXPECT_EQ(facts.Probe->Detail, "tcp 203.0.113.5:8388 connection refused");
  ASSERT_TRUE(facts.Tunnel);
  EXPECT_EQ(facts.Tunnel->Answer, "no_answer");
  EXPECT_TRUE(facts.RuleReview);
  EXPECT_EQ(facts.Config.Mode0600, tristate::Tristate::True);
  EXPECT_EQ(facts.Version, "v0.5.21");
  ASSERT_TRUE(facts.Guardian);
  EXPECT_EQ(facts.Guardian->DNS.State, "managed");
  EXPECT_EQ(facts.Guardian->Recovery.Attempt, 2);
  EXPECT_EQ(facts.Guardian->Desired, "on");
  // The dial and the status read are separate steps, and both errors name the missing socket.
  EXPECT_THAT(facts.StatusSocketErr, HasSubstr("core.sock"));
  ASSERT_TRUE(facts.Traffic);
  EXPECT_THAT(facts.Traffic->Err, HasSubstr("core.sock"));
}

TEST_F(DoctorCollection, ModeAndUnreadableConfig) {
  // 0640 has the group read bit, so the comparison with 0600 gives False.
  WriteConfig(std::string("server: ") + std::string(kServerLink) + "\n", 0640);
  EXPECT_EQ(Collect().Config.Mode0600, tristate::Tristate::False);

  config_path = dir.path();  // a folder: unreadable as a file
  doctor::Facts facts = Collect();
  EXPECT_NE(facts.Config.ReadErr, "");
  EXPECT_FALSE(facts.Parsed);
  EXPECT_FALSE(facts.Probe);
  EXPECT_THAT(facts.GuardianRules.Err, ::testing::StartsWith("guardian cannot read this config either: "));
  EXPECT_TRUE(facts.Guardian) << "the other facts are still gathered";
}

// The parser refuses a configuration without a server, so the parse error is the case without one.
TEST_F(DoctorCollection, AConfigWithoutAServerGivesNoProbeTunnelOrReview) {
  WriteConfig("killswitch: false\n", 0600);
  doctor::Facts facts = Collect();
  EXPECT_THAT(facts.ParseErr, HasSubstr("server"));
  EXPECT_FALSE(facts.Parsed);
  EXPECT_FALSE(facts.Probe);
  EXPECT_FALSE(facts.Tunnel);
  EXPECT_FALSE(facts.RuleReview);
  // Parsing failed before a server was known, so the probe was not called at all.
  EXPECT_TRUE(probes.empty());
  EXPECT_TRUE(facts.Guardian);
  EXPECT_TRUE(facts.Traffic);
}

// Three steps hang for 100 ms each, the probe, the tunnel's health and the service, which makes
// about 300 ms of the 600 ms budget. Bypass routes, platform and direct egress are unset and
// skipped. A result near the full budget would mean a step had ignored its own bound.
TEST_F(DoctorCollection, TheBudgetEndsStepsThatHangAndEachStepHasItsOwnBound) {
  deps.bounds = {.budget = 600ms, .probe = 100ms, .core_read = 100ms, .command = 100ms, .dial = 50ms};
  // Blocks until the context is done, so a step ends when its bound or the budget does.
  auto hang = [](const base::Context& ctx) { ctx.WaitDone(); };
  deps.probe = [&](const base::Context& ctx, const std::string&, std::int64_t) -> base::Result<ProbeOutcome> {
    hang(ctx);
    return base::Fail(*ctx.Err());
  };
  deps.tunnel_healthy = [&](const base::Context& ctx) -> base::Result<bool> {
    hang(ctx);
    return base::Fail(*ctx.Err());
  };
  // Atomic, so the count also holds if the step runs on another thread.
  std::atomic<int> services = 0;
  deps.service = [&](const base::Context& ctx) {
    hang(ctx);
    ++services;
    return std::vector<doctor::Check>{};
  };
  const auto start = std::chrono::steady_clock::now();
  doctor::Facts facts = Collect();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_LT(elapsed, 600ms);
  ASSERT_TRUE(facts.Probe);
  // A probe cut off by its bound returns an error, which says nothing about the server: warn, not
  // fail.
  EXPECT_EQ(facts.Probe->Status, "warn");
  EXPECT_THAT(facts.Probe->Detail, HasSubstr("not probed"));
  ASSERT_TRUE(facts.Tunnel);
  EXPECT_NE(facts.Tunnel->Err, "");
  EXPECT_EQ(services, 1) << "the steps after a hanging one still ran";
  EXPECT_NE(facts.StatusSocketErr, "");
}

// Five calls but three addresses: port 1 and port 2 of "h", and port 1 of "::1". The repeated
// calls are answered from the memo, for port 2 with the remembered error.
TEST(OnceProbe, DialsEachAddressOnceAndRemembersFailures) {
  int calls = 0;
  ProbeFunc once = OnceProbeOutcome([&](const base::Context&, const std::string&, std::int64_t port) -> base::Result<ProbeOutcome> {
    ++calls;
    if (port == 2) return base::Fail(base::Error("refused"));
    return ProbeOutcome{.Reachable = true, .RTTMS = 5, .Error = "", .ErrorCode = ""};
  });
  const auto ctx = base::Context::Background();
  EXPECT_TRUE(once(ctx, "h", 1));
  EXPECT_TRUE(once(ctx, "h", 1));
  EXPECT_FALSE(once(ctx, "h", 2));
  EXPECT_FALSE(once(ctx, "h", 2));
  EXPECT_TRUE(once(ctx, "::1", 1));
  EXPECT_EQ(calls, 3);
}

// Covers ok and the two kinds of warn; fail, with the Core's reason, is checked in the collection
// test above.
TEST(DoctorProbeCheck, WarnsOkAndFails) {
  const auto ctx = base::Context::Background();
  auto reachable = [](const base::Context&, const std::string&, std::int64_t) -> base::Result<ProbeOutcome> {
    return ProbeOutcome{.Reachable = true, .RTTMS = 12, .Error = "", .ErrorCode = ""};
  };
  doctor::Check ok = DoctorProbeCheck(ctx, std::string(kServerLink), reachable);
  EXPECT_EQ(ok.Status, "ok");
  EXPECT_EQ(ok.Detail, "tcp 203.0.113.5:8388 12ms");
  // The fake would report success, so this text shows the link is judged before the probe is used.
  EXPECT_EQ(DoctorProbeCheck(ctx, "nonsense", reachable).Detail, "could not read the server address from the link");
  auto failing = [](const base::Context&, const std::string&, std::int64_t) -> base::Result<ProbeOutcome> {
    return base::Fail(base::Error("dial unix core.sock: no such file"));
  };
  EXPECT_EQ(DoctorProbeCheck(ctx, std::string(kServerLink), failing).Detail,
            "tcp 203.0.113.5:8388 not probed: dial unix core.sock: no such file");
}

// Sends the request with uid 501, the value the log lines are checked for.
http::Response Doctor(const DoctorRouteOptions& options, std::string method = "GET") {
  http::Request request;
  request.method = std::move(method);
  request.path = "/v1/doctor";
  request.peer = base::PeerCredentials{.uid = 501, .gid = 20, .pid = 1};
  return ServeDoctor(options, base::Context::Background(), request);
}

// The same POST is answered 501 while nothing is wired and 405 once facts and judge are set, which
// fixes the order of the two checks.
TEST(DoctorRoute, JudgesTheCollectedFactsUnderTheBudget) {
  DoctorRouteOptions options;
  options.config_path = "/etc/trelm/config.yaml";
  EXPECT_EQ(Doctor(options, "POST").status, 501);
  std::optional<base::Clock::TimePoint> deadline;
  options.facts = [&](const base::Context& ctx, const std::string& path, const guardianapi::Status& s) {
    // The request is served on a background context, so a deadline seen here was set by
    // ServeDoctor.
    deadline = ctx.Deadline();
    doctor::Facts facts;
    facts.ConfigPath = path;
    facts.Version = s.GuardianVersion;
    return facts;
  };
  options.judge = [](const doctor::Facts& facts) {
    return doctor::Report{.OK = true, .NotChecked = 0, .Kind = "client", .Version = facts.Version,
                          .SecretsRedacted = true, .ChangesSystem = false, .ChangesNetwork = false,
                          .RequiresRoot = false,
                          .Checks = {doctor::Line("config", doctor::kInfo, doctor::Say("{0}", facts.ConfigPath), {})}};
  };
  options.status = [] {
    guardianapi::Status s;
    s.GuardianVersion = "v9";
    return s;
  };
  EXPECT_EQ(Doctor(options, "POST").status, 405);
  base::LogCapture log;
  http::Response response = Doctor(options);
  ASSERT_EQ(response.status, 200);
  EXPECT_TRUE(deadline);
  auto body = nlohmann::json::parse(response.body);
  // "v9" has gone from the status function through the facts and the judge into the JSON.
  EXPECT_EQ(body["version"], "v9");
  EXPECT_EQ(body["checks"][0]["detail"], "/etc/trelm/config.yaml");
  EXPECT_THAT(log.Messages(), Contains("guardian_doctor_requested uid=501"));
  // The real clock is in use, so the elapsed time is matched by its shape alone.
  EXPECT_THAT(log.Messages(), Contains(MatchesRegex("guardian_doctor_result uid=501 ok=true checks=1 elapsed=.*s")));
}

}  // namespace
}  // namespace trelm::guardian
