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
#include "platform/system_command.h"

namespace trelm::guardian {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
namespace http = base::http;

constexpr std::string_view kServerLink = "ss://YWVzLTI1Ni1nY206cGFzcw@203.0.113.5:8388";

// The macOS commands answered from recorded outputs: a stand-in script the platform layer
// runs in place of the real commands while the test lives.
class RecordedCommands {
 public:
  RecordedCommands(base::TempDir& dir, std::string netstat, std::string default_route) : dir_(dir) {
    Write("netstat.out", std::move(netstat));
    Write("route.out", std::move(default_route));
    const std::string script = dir.Join("standin.sh");
    Write("standin.sh", "#!/bin/sh\ncase \"$1\" in\n  netstat) cat '" + dir.Join("netstat.out") +
                            "' ;;\n  route) cat '" + dir.Join("route.out") +
                            "' ;;\n  *) echo 'Could not find service'; exit 113 ;;\nesac\n");
    ::chmod(script.c_str(), 0755);
    const char* old = std::getenv(std::string(platform::kStandinEnv).c_str());
    previous_ = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv(std::string(platform::kStandinEnv).c_str(), script.c_str(), 1);
  }
  ~RecordedCommands() {
    if (previous_) {
      ::setenv(std::string(platform::kStandinEnv).c_str(), previous_->c_str(), 1);
    } else {
      ::unsetenv(std::string(platform::kStandinEnv).c_str());
    }
  }

 private:
  void Write(const std::string& name, std::string text) { EXPECT_TRUE(base::WriteFileAtomic(dir_.Join(name), text)); }
  base::TempDir& dir_;
  std::optional<std::string> previous_;
};

constexpr std::string_view kDefaultRoute =
    "   route to: default\ndestination: default\n       mask: default\n    gateway: 192.168.1.1\n  interface: en0\n"
    "      flags: <UP,GATEWAY,DONE,STATIC,PRCLONING>\n";

constexpr std::string_view kNetstat =
    "Routing tables\n\nInternet:\nDestination        Gateway            Flags               Netif Expire\n"
    "default            192.168.1.1        UGScg                 en0       \n"
    "203.0.113.5/32     192.168.1.1        UGSc                  en0       \n"
    "198.51.100.7/32    10.9.9.9           UGSc                  en0       \n";

TEST(DoctorBypassRoutes, RecordAgainstRecordedRoutingTable) {
  base::TempDir dir;
  RecordedCommands commands(dir, std::string(kNetstat), std::string(kDefaultRoute));
  const std::string record = dir.Join("bypass-routes.json");
  const auto ctx = base::Context::Background();

  doctor::BypassRoutesFact missing = DoctorBypassRoutesFact(ctx, record, 3s);
  EXPECT_EQ(missing, (doctor::BypassRoutesFact{.Err = "", .Gateway = "192.168.1.1", .Count = 0, .Stale = {}}));
  for (std::string empty : {"[]", "null"}) {
    ASSERT_TRUE(base::WriteFileAtomic(record, empty));
    EXPECT_EQ(DoctorBypassRoutesFact(ctx, record, 3s).Gateway, "192.168.1.1") << empty;
  }
  ASSERT_TRUE(base::WriteFileAtomic(record, R"({"a":1})"));
  EXPECT_EQ(DoctorBypassRoutesFact(ctx, record, 3s).Err, "trelm's record of its bypass routes is unreadable");

  ASSERT_TRUE(base::WriteFileAtomic(record, R"(["198.51.100.7/32","203.0.113.5/32"])"));
  doctor::BypassRoutesFact fact = DoctorBypassRoutesFact(ctx, record, 3s);
  EXPECT_EQ(fact.Err, "");
  EXPECT_EQ(fact.Count, 2);
  EXPECT_THAT(fact.Stale, ElementsAre("198.51.100.7/32 via 10.9.9.9"));
}

coreapi::ProbeResult Refused() { return {.Host = "", .Port = 0, .Reachable = false, .RTTMS = 0, .Error = "x", .ErrorCode = "refused"}; }

struct TunnelCase {
  std::string name;
  std::string code;
  bool reachable;
  std::string answer;
};

class TunnelAnswers : public ::testing::TestWithParam<TunnelCase> {};

TEST_P(TunnelAnswers, ClassifyWhyTheFirstTCPServerDoesNotAnswer) {
  std::vector<std::string> probed;
  auto probe = [&](const base::Context&, const std::string& host, std::int64_t port) -> base::Result<coreapi::ProbeResult> {
    probed.push_back(host + ":" + std::to_string(port));
    coreapi::ProbeResult result = Refused();
    result.Reachable = GetParam().reachable;
    result.ErrorCode = GetParam().code;
    return result;
  };
  auto dead = [](const base::Context&) -> base::Result<bool> { return false; };
  doctor::TunnelFact fact = DoctorTunnelFact(base::Context::Background(),
                                             {"hysteria2://pw@198.51.100.1:443", std::string(kServerLink)}, dead, probe);
  EXPECT_EQ(fact.Answer, GetParam().answer);
  EXPECT_EQ(fact.Server, "203.0.113.5:8388");
  EXPECT_THAT(probed, ElementsAre("203.0.113.5:8388"));
}

INSTANTIATE_TEST_SUITE_P(Table, TunnelAnswers,
                         ::testing::Values(TunnelCase{"reachable", "", true, "answered"},
                                           TunnelCase{"dns", "dns", false, "dns"},
                                           TunnelCase{"refused", "refused", false, "no_answer"},
                                           TunnelCase{"timeout", "timeout", false, "no_answer"},
                                           TunnelCase{"no_route", "no_route", false, "local"},
                                           TunnelCase{"unreachable", "network_unreachable", false, "local"},
                                           TunnelCase{"other", "tls", false, "unknown"},
                                           TunnelCase{"empty", "", false, "unknown"}),
                         [](const auto& info) { return info.param.name; });

TEST(DoctorTunnel, HealthyOrUDPOnlyNeedsNoProbe) {
  int probes = 0;
  auto probe = [&](const base::Context&, const std::string&, std::int64_t) -> base::Result<coreapi::ProbeResult> {
    ++probes;
    return Refused();
  };
  const auto ctx = base::Context::Background();
  auto healthy = [](const base::Context&) -> base::Result<bool> { return true; };
  auto dead = [](const base::Context&) -> base::Result<bool> { return false; };
  EXPECT_TRUE(DoctorTunnelFact(ctx, {std::string(kServerLink)}, healthy, probe).Healthy);
  doctor::TunnelFact udp = DoctorTunnelFact(ctx, {"hysteria2://pw@198.51.100.1:443", "hy2://pw@h.example:443"}, dead, probe);
  EXPECT_TRUE(udp.UDPOnly);
  EXPECT_EQ(udp.Server, "");
  EXPECT_EQ(probes, 0);
  EXPECT_EQ(DoctorTunnelFact(ctx, {std::string(kServerLink)}, dead, nullptr).AnswerErr, "this check does not dial the server");
  EXPECT_THAT(DoctorTunnelFact(ctx, {}, dead, probe).AnswerErr, HasSubstr("could not read the server list"));
  auto failing = [](const base::Context&) -> base::Result<bool> { return base::Fail(base::Error("dial unix core.sock: refused")); };
  EXPECT_EQ(DoctorTunnelFact(ctx, {}, failing, probe).Err, "dial unix core.sock: refused");
}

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
    deps.service = [](const base::Context&) { return std::vector<doctor::Check>{}; };
    status.GuardianVersion = "v0.5.21";
    status.DNSState = "managed";
    status.Desired = "on";
    status.Recovery.Attempt = 2;
  }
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
  EXPECT_THAT(facts.StatusSocketErr, HasSubstr("core.sock"));
  ASSERT_TRUE(facts.Traffic);
  EXPECT_THAT(facts.Traffic->Err, HasSubstr("core.sock"));
}

TEST_F(DoctorCollection, ModeAndUnreadableConfig) {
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
  EXPECT_TRUE(probes.empty());
  EXPECT_TRUE(facts.Guardian);
  EXPECT_TRUE(facts.Traffic);
}

TEST_F(DoctorCollection, TheBudgetEndsStepsThatHangAndEachStepHasItsOwnBound) {
  deps.bounds = {.budget = 600ms, .probe = 100ms, .core_read = 100ms, .command = 100ms, .dial = 50ms};
  auto hang = [](const base::Context& ctx) { ctx.WaitDone(); };
  deps.probe = [&](const base::Context& ctx, const std::string&, std::int64_t) -> base::Result<ProbeOutcome> {
    hang(ctx);
    return base::Fail(*ctx.Err());
  };
  deps.tunnel_healthy = [&](const base::Context& ctx) -> base::Result<bool> {
    hang(ctx);
    return base::Fail(*ctx.Err());
  };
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
  EXPECT_EQ(facts.Probe->Status, "warn");
  EXPECT_THAT(facts.Probe->Detail, HasSubstr("not probed"));
  ASSERT_TRUE(facts.Tunnel);
  EXPECT_NE(facts.Tunnel->Err, "");
  EXPECT_EQ(services, 1) << "the steps after a hanging one still ran";
  EXPECT_NE(facts.StatusSocketErr, "");
}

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

TEST(DoctorProbeCheck, WarnsOkAndFails) {
  const auto ctx = base::Context::Background();
  auto reachable = [](const base::Context&, const std::string&, std::int64_t) -> base::Result<ProbeOutcome> {
    return ProbeOutcome{.Reachable = true, .RTTMS = 12, .Error = "", .ErrorCode = ""};
  };
  doctor::Check ok = DoctorProbeCheck(ctx, std::string(kServerLink), reachable);
  EXPECT_EQ(ok.Status, "ok");
  EXPECT_EQ(ok.Detail, "tcp 203.0.113.5:8388 12ms");
  EXPECT_EQ(DoctorProbeCheck(ctx, "nonsense", reachable).Detail, "could not read the server address from the link");
  auto failing = [](const base::Context&, const std::string&, std::int64_t) -> base::Result<ProbeOutcome> {
    return base::Fail(base::Error("dial unix core.sock: no such file"));
  };
  EXPECT_EQ(DoctorProbeCheck(ctx, std::string(kServerLink), failing).Detail,
            "tcp 203.0.113.5:8388 not probed: dial unix core.sock: no such file");
}

http::Response Doctor(const DoctorRouteOptions& options, std::string method = "GET") {
  http::Request request;
  request.method = std::move(method);
  request.path = "/v1/doctor";
  request.peer = base::PeerCredentials{.uid = 501, .gid = 20, .pid = 1};
  return ServeDoctor(options, base::Context::Background(), request);
}

TEST(DoctorRoute, JudgesTheCollectedFactsUnderTheBudget) {
  DoctorRouteOptions options;
  options.config_path = "/etc/trelm/config.yaml";
  EXPECT_EQ(Doctor(options, "POST").status, 501);
  std::optional<base::Clock::TimePoint> deadline;
  options.facts = [&](const base::Context& ctx, const std::string& path, const guardianapi::Status& s) {
    deadline = ctx.Deadline();
    doctor::Facts facts;
    facts.ConfigPath = path;
    facts.Version = s.GuardianVersion;
    return facts;
  };
  options.judge = [](const doctor::Facts& facts) {
    return doctor::Report{.Ok = true, .NotChecked = 0, .Kind = "client", .Version = facts.Version,
                          .SecretsRedacted = true, .ChangesSystem = false, .ChangesNetwork = false,
                          .RequiresRoot = false,
                          .Checks = {doctor::Line("config", doctor::kInfo, doctor::Say("{0}", facts.ConfigPath), std::nullopt)}};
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
  EXPECT_EQ(body["version"], "v9");
  EXPECT_EQ(body["checks"][0]["detail"], "/etc/trelm/config.yaml");
  EXPECT_THAT(log.Messages(), Contains("guardian_doctor_requested uid=501"));
  EXPECT_THAT(log.Messages(), Contains(MatchesRegex("guardian_doctor_result uid=501 ok=true checks=1 elapsed=.*s")));
}

}  // namespace
}  // namespace trelm::guardian
