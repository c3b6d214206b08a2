/*
 * Tests the doctor's collectors for bypass routes, the tunnel and the fleet role without depending
 * on the machine's own state. System commands are answered by a script selected through an
 * environment variable, records live in a temporary directory, and the tunnel's health and the
 * server probe are lambdas passed in. Fleet replies are JSON literals that are parsed first and
 * then turned into a fact.
 */
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/file.h"
#include "doctorfacts/bypass_routes_fact.h"
#include "doctorfacts/fleet_fact.h"
#include "doctorfacts/tunnel_fact.h"
#include "platform/system_command.h"

namespace trelm::doctorfacts {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr std::string_view kServerLink = "ss://YWVzLTI1Ni1nY206cGFzcw@203.0.113.5:8388";

// The macOS commands answered from recorded outputs: a stand-in script the platform layer
// runs in place of the real commands while the test lives.
class RecordedCommands {
 public:
  // The directory is kept by reference and holds the script, so it must outlive this object;
  // declaring it first in the test ensures that.
  RecordedCommands(base::TempDir& dir, std::string netstat, std::string default_route) : dir_(dir) {
    Write("netstat.out", std::move(netstat));
    Write("route.out", std::move(default_route));
    const std::string script = dir.Join("standin.sh");
    // The script gets the command's name as its first argument. Any command other than the two
    // recorded ones exits with 113, so it fails instead of passing with empty output.
    Write("standin.sh", "#!/bin/sh\ncase \"$1\" in\n  netstat) cat '" + dir.Join("netstat.out") +
                            "' ;;\n  route) cat '" + dir.Join("route.out") +
                            "' ;;\n  *) echo 'Could not find service'; exit 113 ;;\nesac\n");
    ::chmod(script.c_str(), 0755);
    // The old value is copied before setenv runs, because the pointer from getenv may no longer be
    // valid afterwards.
    const char* old = std::getenv(std::string(platform::kStandinEnv).c_str());
    previous_ = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv(std::string(platform::kStandinEnv).c_str(), script.c_str(), 1);
  }
  // Puts the environment back so later tests in the same process do not run the script of a
  // deleted directory.
  ~RecordedCommands() {
    if (previous_) {
      ::setenv(std::string(platform::kStandinEnv).c_str(), previous_->c_str(), 1);
    } else {
      ::unsetenv(std::string(platform::kStandinEnv).c_str());
    }
  }

 private:
  // EXPECT is used because the constructor calls this and an ASSERT cannot return from a
  // constructor; a failed write is reported and the setup goes on.
  void Write(const std::string& name, std::string text) { EXPECT_TRUE(base::WriteFileAtomic(dir_.Join(name), text)); }
  base::TempDir& dir_;
  // Empty means the variable was not set, which is restored by unsetting it and is not the same as
  // an empty value.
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

  // Nothing has written the record yet, so this is the case of a missing file: no error, a count
  // of 0 and still a gateway.
  doctor::BypassRoutesFact missing = DoctorBypassRoutesFact(ctx, record, 3s);
  EXPECT_EQ(missing, (doctor::BypassRoutesFact{.Err = "", .Gateway = "192.168.1.1", .Count = 0, .Stale = {}}));
  // Both texts are valid records without entries and must behave like the missing file.
  for (std::string empty : {"[]", "null"}) {
    ASSERT_TRUE(base::WriteFileAtomic(record, empty));
    EXPECT_EQ(DoctorBypassRoutesFact(ctx, record, 3s).Gateway, "192.168.1.1") << empty;
  }
  // Valid JSON of the wrong shape: an object is refused with a fixed sentence, not with the
  // parser's own message.
  ASSERT_TRUE(base::WriteFileAtomic(record, R"({"a":1})"));
  EXPECT_EQ(DoctorBypassRoutesFact(ctx, record, 3s).Err, "trelm's record of its bypass routes is unreadable");

  ASSERT_TRUE(base::WriteFileAtomic(record, R"(["198.51.100.7/32","203.0.113.5/32"])"));
  doctor::BypassRoutesFact fact = DoctorBypassRoutesFact(ctx, record, 3s);
  EXPECT_EQ(fact.Err, "");
  EXPECT_EQ(fact.Count, 2);
  EXPECT_THAT(fact.Stale, ElementsAre("198.51.100.7/32 via 10.9.9.9"));
}

// A base reply in which the tests overwrite only Reachable and ErrorCode.
coreapi::ProbeResult Refused() { return {.Host = "", .Port = 0, .Reachable = false, .RTTMS = 0, .Error = "x", .ErrorCode = "refused"}; }

// Code and reachable are what the probe reports, answer is what the fact must say. The name
// becomes part of the test's name, so it may hold only letters, digits and underscores.
struct TunnelCase {
  std::string name;
  std::string code;
  bool reachable;
  std::string answer;
};

class TunnelAnswers : public ::testing::TestWithParam<TunnelCase> {};

// The hysteria2 link stands first in the list on purpose: the collector has to pass over it and
// probe the second one.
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
  // Exactly one probe, so the UDP server was not dialled.
  EXPECT_THAT(probed, ElementsAre("203.0.113.5:8388"));
}

// Several codes share an answer: refused and timeout mean the server is silent, the two routing
// codes mean the trouble is local, and a code outside these groups gives "unknown".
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

// Health and probe can disagree. Only a probe that points at the server or its name may overturn a
// healthy flag.
TEST(DoctorTunnel, AHealthyFlagStandsUnlessTheServerDoesNotAnswerNow) {
  int probes = 0;
  // The probe captures these by reference, so assigning to them later changes what the next call
  // reports.
  std::string code = "refused";
  bool reachable = false;
  auto probe = [&](const base::Context&, const std::string&, std::int64_t) -> base::Result<coreapi::ProbeResult> {
    ++probes;
    coreapi::ProbeResult result = Refused();
    result.ErrorCode = code;
    result.Reachable = reachable;
    return result;
  };
  const auto ctx = base::Context::Background();
  auto healthy = [](const base::Context&) -> base::Result<bool> { return true; };
  auto dead = [](const base::Context&) -> base::Result<bool> { return false; };
  // The flag says healthy while the server refuses: the probe of now wins and names the server.
  doctor::TunnelFact refuted = DoctorTunnelFact(ctx, {std::string(kServerLink)}, healthy, probe);
  EXPECT_FALSE(refuted.Healthy);
  EXPECT_EQ(refuted.Answer, "no_answer");
  EXPECT_EQ(refuted.Server, "203.0.113.5:8388");
  code = "dns";
  // A name that does not resolve overturns the flag just as a refusal does.
  EXPECT_FALSE(DoctorTunnelFact(ctx, {std::string(kServerLink)}, healthy, probe).Healthy);
  // An answer, or a probe that cannot tell, leaves the flag as it is.
  for (auto [c, r] : {std::pair{"", true}, std::pair{"no_route", false}, std::pair{"tls", false}}) {
    code = c;
    reachable = r;
    EXPECT_TRUE(DoctorTunnelFact(ctx, {std::string(kServerLink)}, healthy, probe).Healthy) << c;
  }
  // With no probe, or with no link to probe, nothing can contradict the flag.
  EXPECT_TRUE(DoctorTunnelFact(ctx, {std::string(kServerLink)}, healthy, nullptr).Healthy);
  EXPECT_TRUE(DoctorTunnelFact(ctx, {}, healthy, probe).Healthy);
  // Earlier calls raised the counter; the reset makes the 0 below speak for the UDP links alone.
  probes = 0;
  // Both spellings of the scheme, hysteria2 and hy2, have to be recognised as UDP.
  doctor::TunnelFact udp = DoctorTunnelFact(ctx, {"hysteria2://pw@198.51.100.1:443", "hy2://pw@h.example:443"}, dead, probe);
  EXPECT_TRUE(udp.UDPOnly);
  EXPECT_EQ(udp.Server, "");
  EXPECT_EQ(probes, 0);
  // A tunnel that is down with no probe to explain it has to say why the cause is missing.
  EXPECT_EQ(DoctorTunnelFact(ctx, {std::string(kServerLink)}, dead, nullptr).AnswerErr, "this check does not dial the server");
  EXPECT_THAT(DoctorTunnelFact(ctx, {}, dead, probe).AnswerErr, HasSubstr("could not read the server list"));
  // A failure to ask for the health flag goes into Err, apart from AnswerErr, which is about the
  // server.
  auto failing = [](const base::Context&) -> base::Result<bool> { return base::Fail(base::Error("dial unix core.sock: refused")); };
  EXPECT_EQ(DoctorTunnelFact(ctx, {}, failing, probe).Err, "dial unix core.sock: refused");
}

TEST(DoctorFleetFact, OnlyAnAdministratorOrAMemberHasOne) {
  // The first server has no "pending" member and an empty list of pending servers would hide a
  // mistake, so the second one carries the flag and a code.
  auto admin = ParseFleetStatus(R"({"initialized":true,"servers":[{"id":"1","name":"tokyo","ssh":"root@t"},)"
                                R"({"id":"2","name":"osaka","ssh":"","pending":true,"pending_code":"fleet_push_unreachable"}],)"
                                R"("members":[{"name":"bob"}]})");
  ASSERT_TRUE(admin) << admin.error().message();
  const auto fact = DoctorFleetFact(std::nullopt, *admin);
  ASSERT_TRUE(fact);
  EXPECT_TRUE(fact->Admin);
  EXPECT_EQ(fact->Servers, 2);
  ASSERT_EQ(fact->Pending.size(), 1U);
  EXPECT_EQ(fact->Pending[0].Name, "osaka");
  EXPECT_EQ(fact->Pending[0].Code, "fleet_push_unreachable");

  // The reply has no servers, which must parse; belonging to someone's fleet is enough for a fact.
  auto member = ParseFleetStatus(R"({"initialized":false,"member_of":"alice","last_code":"fleet_manifest_expired"})");
  ASSERT_TRUE(member);
  const auto member_fact = DoctorFleetFact(std::nullopt, *member);
  ASSERT_TRUE(member_fact);
  EXPECT_EQ(member_fact->MemberOf, "alice");
  EXPECT_EQ(member_fact->LastCode, "fleet_manifest_expired");
  EXPECT_FALSE(member_fact->Admin);

  auto nobody = ParseFleetStatus(R"({"initialized":false})");
  ASSERT_TRUE(nobody);
  EXPECT_FALSE(DoctorFleetFact(std::nullopt, *nobody));
  // The default status alone would give no fact, so the one returned here comes from the error.
  const auto failed = DoctorFleetFact(base::Error("Guardian unavailable: refused"), FleetStatus{});
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->Err, "Guardian unavailable: refused");
  // Wrong kinds fail the parse instead of falling back to defaults, both at the top level and
  // inside the list of servers.
  EXPECT_FALSE(ParseFleetStatus(R"({"initialized":"yes"})"));
  EXPECT_FALSE(ParseFleetStatus(R"({"servers":[1]})"));
}

}  // namespace
}  // namespace trelm::doctorfacts
