/*
 * Exercises the path from the two local sockets to the finished status output. Fake servers play
 * the Guardian and the Core, readClientStatusReport() asks both, joins the answers with what the
 * observer saw, and the result is checked as fields, as JSON or through statusAction(). A test
 * registers its replies before reading; leaving a server without its reply plays a side that
 * doesn't answer. The later tests call the derivation, assembly, fleet and socket path functions
 * directly, without that round trip.
 */
#include "cli/guardian/status_report.h"

#include <cstdlib>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "base/json_writer.h"
#include "cli/protection/protection_actions.h"
#include "cli/shared/parser.h"
#include "cli/testing/fake_socket_server.h"
#include "platform/os.h"

namespace trelm::cli {
namespace {

using testing::HasSubstr;
using testing::Not;

// Recorded documents, as a Guardian and a Core send them.
constexpr char kProtected[] =
    R"({"schema_version":1,"status_generation":9,"desired":"on","phase":"committed",)"
    R"("protection_state":"protected","network_generation":"net:3","recovery":{"recovery_id":"",)"
    R"("state":"idle","stage":"idle","reason":"","attempt":0,"started_at":"0001-01-01T00:00:00Z",)"
    R"("updated_at":"0001-01-01T00:00:00Z"},"guardian_version":"v0.5.21","dns_state":"managed",)"
    R"("dns_managed":true,"dns_service":"Wi-Fi","capabilities":["status_watch"]})";
// Carries a transport_digest so that a test can check that the joined JSON leaves it out.
constexpr char kCoreReport[] =
    R"({"active":2,"proxy":5,"direct":1,"blocked":0,"server":"203.0.113.5:8388",)"
    R"("transport_digest":"sha256:abc","tunnel_healthy":true,"latency_ms":31,"udp_mode":"proxy"})";

// One instance is one simulated machine. The order of the members matters: dir comes first because
// the servers and the source paths are built from it, and it is destroyed last. The observer
// captures this, so an instance must stay where it was created and must not be copied or moved.
struct Sockets {
  base::TempDir dir;
  fakes::FakeSocketServer guardian{dir.Join("guardian.sock")};
  fakes::FakeSocketServer core{dir.Join("core.sock")};
  // The machine as a protected one shows itself, unless a test says otherwise.
  observe::ObservedState seen{.CaptureInterface = "utun7", .CaptureOK = observe::Tristate::True,
                              .BarrierPresent = observe::Tristate::False, .DNSManaged = observe::Tristate::True,
                              .CoreSocket = observe::Tristate::True, .TunnelHealthy = observe::Tristate::True,
                              .DirectEgressOK = observe::Tristate::True};
  // The observer reads seen when it is called, so a test may change s.seen after construction and
  // the next read picks it up.
  statusSources sources{.guardian_socket = dir.Join("guardian.sock"),
                        .core_socket = dir.Join("core.sock"),
                        .observer = [this](const base::Context&) { return seen; }};
};

// An encoding error becomes an empty string, which then fails the checks that expect certain
// content.
std::string json(const clientStatusReport& report) {
  return base::json::Encode(ToJson(report)).value_or("");
}

TEST(StatusReport, BothSourcesJoinAndTheDigestNeverShows) {
  Sockets s;
  s.guardian.OnJSON("GET /v1/status", 200, {kProtected});
  s.core.OnJSON("GET /v0/status", 200, {kCoreReport});
  auto report = readClientStatusReport(base::Context::Background(), s.sources);
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(report->protection_state, "protected");
  EXPECT_EQ(report->display, "protected");
  EXPECT_EQ(report->core_evidence, "local_status_socket");
  const std::string doc = json(*report);
  EXPECT_THAT(doc, Not(HasSubstr("transport_digest")));
  // The Core's counters lead the document and the Guardian's fields follow, so these checks pin
  // the field order as well as the values.
  EXPECT_THAT(doc, testing::StartsWith(R"({"active":2,"proxy":5,)"));
  EXPECT_THAT(doc, HasSubstr(R"("core_available":true,"core_evidence":"local_status_socket",)"
                             R"("desired":"on","protection_state":"protected","display":"protected",)"
                             R"("network_generation":"net:3","recovery":{)"));
  // The observed block is followed directly by guardian_capabilities. This shows that the
  // divergence field is left out when observation and claims agree, and isn't written as an empty
  // list.
  EXPECT_THAT(doc, HasSubstr(R"("dns_state":"managed","dns_managed":true,"dns_service":"Wi-Fi",)"
                             R"("phase":"committed","guardian_version":"v0.5.21",)"
                             R"("observed":{"observed_at":"0001-01-01T00:00:00Z","capture_interface":"utun7",)"
                             R"("capture_ok":"true","barrier_present":"false","dns_managed":"true",)"
                             R"("core_socket":"true","tunnel_healthy":"true","direct_egress":"true"},)"
                             R"("guardian_capabilities":["status_watch"]})"));
}

TEST(StatusReport, WhatTheMachineShowsAgainstWhatIsClaimed) {
  Sockets s;
  s.guardian.OnJSON("GET /v1/status", 200, {kProtected});
  s.core.OnJSON("GET /v0/status", 200, {kCoreReport});
  // Both documents still call the tunnel healthy or protected. The observation alone disagrees,
  // and that must surface as a divergence without turning the read into an error.
  s.seen.TunnelHealthy = observe::Tristate::False;
  auto report = readClientStatusReport(base::Context::Background(), s.sources);
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_THAT(json(*report), HasSubstr(R"("direct_egress":"true"},"divergence":[{"field":"tunnel_healthy",)"
                                       R"("believed":"protected","observed":"false",)"
                                       R"("note":"保护状态声称已保护,但未观测到隧道健康"}],"guardian_capabilities")"));

  // Without the Core the claim falls back to "needs_attention", and the silent socket is
  // what contradicts the wish for protection.
  Sockets alone;
  alone.guardian.OnJSON("GET /v1/status", 200, {kProtected});
  // The Core's server has no reply here, and the observer agrees that its socket is silent. The
  // error recorded for the same field name is added in brackets at the end of the note.
  alone.seen.CoreSocket = observe::Tristate::False;
  alone.seen.Errors = {{"core_socket", "connection refused"}};
  auto without = readClientStatusReport(base::Context::Background(), alone.sources);
  ASSERT_TRUE(without);
  // Stops the test on a wrong count, because the next check indexes the first element. The
  // believed value is "on", the desired state, and not the protection state.
  ASSERT_EQ(without->divergence.size(), 1u);
  EXPECT_EQ(without->divergence[0],
            (observe::Divergence{.Field = "core_socket", .Believed = "on", .Observed = "false",
                                 .Note = "意图是保护,但 Core 的控制 socket 不应答:此刻没有保护在跑(该项无法观测:"
                                         "connection refused)"}));
}

// The Guardian sends the same document as in the joint test, yet its "protected" is lowered to
// needs_attention because no Core confirms it.
TEST(StatusReport, GuardianAloneBelievesOnlyWhatNeedsNoCore) {
  Sockets s;
  s.guardian.OnJSON("GET /v1/status", 200, {kProtected});
  auto report = readClientStatusReport(base::Context::Background(), s.sources);
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(report->protection_state, "needs_attention");
  EXPECT_FALSE(report->core_available);
  EXPECT_EQ(report->core_evidence, "unavailable");
  // The counters must be absent and not zero, since zeros would look like a measured idle Core.
  EXPECT_THAT(json(*report), Not(HasSubstr(R"("active")")));
}

TEST(StatusReport, CoreAloneStandsInForTheGuardian) {
  Sockets s;
  s.core.OnJSON("GET /v0/status", 200, {kCoreReport});
  auto report = readClientStatusReport(base::Context::Background(), s.sources);
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(report->protection_state, "needs_attention");
  EXPECT_EQ(report->display, "repair_required");
  // No Guardian sent this recovery. The reader fills it in itself as failed at an unknown stage,
  // so the display becomes repair_required and the JSON keeps its usual recovery object.
  EXPECT_EQ(report->guardian.Recovery.LastErrorCode, "recovery_unavailable");
  EXPECT_THAT(json(*report), HasSubstr(R"("recovery":{"recovery_id":"","state":"failed",)"
                                       R"("stage":"unknown","reason":"",)"
                                       R"("last_error_code":"recovery_unavailable","attempt":0,)"));
}

TEST(StatusReport, NeitherSourceFailsWithTheCoreReadersError) {
  Sockets s;
  auto report = readClientStatusReport(base::Context::Background(), s.sources);
  ASSERT_FALSE(report);
  // Only the start of the message is pinned; the cause after the colon is left open.
  EXPECT_THAT(report.error().message(), testing::StartsWith("could not reach trelm (is it running?): "));
}

// Text and JSON end alike when nothing answers: status 1, so scripts see "not running".
TEST(StatusReport, NotRunningExitsOneInTextAndJSON) {
  Sockets s;
  std::ostringstream text;
  auto printed = statusAction(base::Context::Background(), text, false, s.sources);
  // In text mode the explanation goes to the output stream, and the returned error carries the
  // exit code with an empty message, so the same thing isn't said twice.
  EXPECT_EQ(text.str(), "trelm is not running.\n  Start it: sudo trelm up        Check it: trelm "
                        "doctor\n");
  ASSERT_FALSE(printed);
  const auto* exit = base::As<ExitCode>(printed.error());
  ASSERT_NE(exit, nullptr);
  EXPECT_EQ(exit->code, 1);
  EXPECT_EQ(printed.error().message(), "");
  std::ostringstream doc;
  auto json_failed = statusAction(base::Context::Background(), doc, true, s.sources);
  ASSERT_FALSE(json_failed);
  // JSON mode returns an ordinary error instead of an ExitCode and writes nothing, so a script
  // never receives half a document.
  EXPECT_EQ(base::As<ExitCode>(json_failed.error()), nullptr);  // the logger line, status 1
  EXPECT_EQ(doc.str(), "");
}

TEST(StatusReport, StatusActionPrintsTheDocumentIndented) {
  Sockets s;
  s.guardian.OnJSON("GET /v1/status", 200, {kProtected});
  s.core.OnJSON("GET /v0/status", 200, {kCoreReport});
  std::ostringstream out;
  ASSERT_TRUE(statusAction(base::Context::Background(), out, true, s.sources));
  // The same report that json() gives on one line is indented here by two spaces per level and
  // ends with a newline.
  EXPECT_THAT(out.str(), testing::StartsWith("{\n  \"active\": 2,\n"));
  EXPECT_THAT(out.str(), testing::EndsWith("}\n"));
  std::ostringstream text;
  ASSERT_TRUE(statusAction(base::Context::Background(), text, false, s.sources));
  EXPECT_THAT(text.str(), testing::StartsWith("trelm protection\n  Status  Protected\n"));
}

// The steps build on each other: g keeps each change, so a later result also shows which condition
// wins over those still set from before.
TEST(StatusReport, DisplayDerivation) {
  guardianapi::Status g;
  g.ProtectionState = "protected";
  g.DNSState = "managed";
  g.DNSManaged = true;
  stats::Report healthy;
  healthy.TunnelHealthy = true;
  EXPECT_EQ(deriveDisplay(g, healthy, "darwin"), "protected");
  EXPECT_EQ(deriveDisplay(g, std::nullopt, "darwin"), "core_status_unavailable");
  // What the Guardian says about the Core outranks the report passed in: the healthy report stays
  // the same, but an unreachable Core gives core_unavailable, and below a false TunnelHealthy
  // gives tunnel_down.
  g.Core = guardianapi::CoreRuntime{.Reachable = false};
  EXPECT_EQ(deriveDisplay(g, healthy, "darwin"), "core_unavailable");
  g.Core = guardianapi::CoreRuntime{.Reachable = true, .TunnelHealthy = false};
  EXPECT_EQ(deriveDisplay(g, healthy, "darwin"), "tunnel_down");
  g.Core->TunnelHealthy = true;
  // Unmanaged DNS lowers the display on darwin, while linux still shows protected for the same
  // input.
  g.DNSManaged = false;
  EXPECT_EQ(deriveDisplay(g, healthy, "darwin"), "dns_not_managed");
  EXPECT_EQ(deriveDisplay(g, healthy, "linux"), "protected");
  // DNSManaged is still false here, so this also shows that a recovering state wins over the DNS
  // check.
  g.ProtectionState = "recovering";
  EXPECT_EQ(deriveDisplay(g, healthy, "darwin"), "reconnecting");
  g.ProtectionState = "weird";
  EXPECT_EQ(deriveDisplay(g, healthy, "darwin"), "unknown");
}

// The display comes from the Guardian's own state before the recovery is applied. A running
// recovery therefore gives protection_state recovering while the display stays protected.
TEST(StatusReport, RecoveryAdjustsTheProtectionStateAfterTheDisplay) {
  guardianapi::Status g;
  g.ProtectionState = "protected";
  g.DNSState = "managed";
  g.DNSManaged = true;
  stats::Report healthy;
  healthy.TunnelHealthy = true;
  g.Recovery.State = "running";
  auto running = assembleClientStatusReportWithCoreForPlatform(g, healthy, "local_status_socket", "darwin");
  EXPECT_EQ(running.protection_state, "recovering");
  EXPECT_EQ(running.display, "protected");
  g.Recovery.State = "failed";
  EXPECT_EQ(assembleClientStatusReportWithCoreForPlatform(g, healthy, "x", "darwin").protection_state,
            "blocked");
  // A failed recovery turns protected into blocked, but leaves needs_attention as it is.
  g.ProtectionState = "needs_attention";
  EXPECT_EQ(assembleClientStatusReportWithCoreForPlatform(g, healthy, "x", "darwin").protection_state,
            "needs_attention");
}

TEST(StatusReport, FleetSummaries) {
  EXPECT_EQ(fleetSummaryOf(R"({"member_of":"ann","member":"bob","applied":1700000000,"last_code":"x"})")
                ->applied,
            1700000000);
  // Revoked members and free slots don't count. The first member adds one person and one issued
  // slot, the second is revoked and adds nothing, and the third has no revoked field and counts as
  // active, giving 2 people and 2 devices.
  auto admin = fleetSummaryOf(
      R"({"initialized":true,"members":[{"revoked":false,"slots":[{"state":"issued"},{"state":"free"}]},)"
      R"({"revoked":true,"slots":[{"state":"issued"}]},{"slots":[{"state":"issued"}]}]})");
  ASSERT_TRUE(admin);
  EXPECT_TRUE(admin->admin);
  EXPECT_EQ(admin->people, 2);
  EXPECT_EQ(admin->devices, 2);
  EXPECT_FALSE(fleetSummaryOf(R"({"initialized":false})"));
  // Asked only of a Guardian that declares the fleet.
  Sockets s;
  s.guardian.OnJSON("POST /v1/fleet", 200, {R"({"member_of":"ann","member":"bob"})"});
  // Without the "fleet" capability the function must give up before it sends anything, which the
  // empty request list confirms. The reply registered above would otherwise have produced a
  // summary.
  EXPECT_FALSE(statusFleetSummary(base::Context::Background(), s.sources.guardian_socket, {"x"}));
  EXPECT_TRUE(s.guardian.Requests().empty());
  auto member = statusFleetSummary(base::Context::Background(), s.sources.guardian_socket, {"fleet"});
  ASSERT_TRUE(member);
  EXPECT_EQ(member->member_of, "ann");
}

TEST(StatusReport, StatusSocketFromTheEnvironment) {
  ::setenv("TRELM_STATUS_SOCKET", " \t ", 1);
  // A value made only of spaces and tabs counts as unset, so the default path is used instead of a
  // blank one.
  EXPECT_EQ(statusSocketPath(), "/var/run/trelm/core.sock");
  ::setenv("TRELM_STATUS_SOCKET", " /tmp/x.sock\n", 1);
  // Surrounding blanks and a trailing newline are trimmed from a real value.
  EXPECT_EQ(statusSocketPath(), "/tmp/x.sock");
  ::unsetenv("TRELM_STATUS_SOCKET");
  // The variable belongs to the whole process, so the test ends with it removed, and the default
  // path applies again.
  EXPECT_EQ(statusSocketPath(), "/var/run/trelm/core.sock");
}

}  // namespace
}  // namespace trelm::cli
