/*
 * Compares the status and up-summary texts with literal strings, with every input built in memory.
 * Most tests take protectedStatus() and healthyReport(), change the fields under test, pass them
 * through joined() so that the display and protection state are derived by the real assembly code,
 * and render the result at the fixed time kNow. Many checks look for a fragment that includes its
 * leading label and closing newline, so they pin a whole line while leaving the rest of the layout
 * free. Where the position just before the Core's block matters, guardianLines() cuts that block
 * off first.
 */
#include "cli/protection/status_render.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/time_text.h"
#include "cli/shared/human_age.h"
#include "platform/os.h"
#include "stats/status_text.h"

namespace trelm::cli {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;

// A fixed clock keeps the ages in the expected strings exact. Tests place events relative to it,
// for instance kNow - 21min, and never read the system time.
const base::TimePoint kNow = base::TimePoint(std::chrono::seconds(1797300000));

// The tunnel-down and auto-switch records carry their times as text, so a test has to format an
// instant before it can put it there.
std::string utc(base::TimePoint t) { return base::FormatRFC3339UTC(t); }

// Leaves the recovery, hold, reconcile, version and capability fields at their defaults, which
// keeps those sections out of the text. A test that sets one of them therefore sees that section
// alone. Each call returns a new object, so changes don't leak between tests.
guardianapi::Status protectedStatus() {
  guardianapi::Status g;
  g.Desired = "on";
  g.Phase = "committed";
  g.ProtectionState = "protected";
  g.DNSState = "managed";
  g.DNSManaged = true;
  g.DNSService = "Wi-Fi";
  g.NetworkGeneration = "net:7";
  return g;
}

// The latency and UDP mode reappear in the up summary as "42ms" and "On". No warnings are set, so
// that summary has no Warning line by default.
stats::Report healthyReport() {
  stats::Report r;
  r.TunnelHealthy = true;
  r.LatencyMS = 42;
  r.UDPMode = "proxy";
  return r;
}

// The evidence string follows from whether a Core report is passed, so the two can't disagree. The
// platform passed on is platform::kOS, and the derived display can depend on it, as it does for
// unmanaged DNS.
clientStatusReport joined(const guardianapi::Status& g, std::optional<stats::Report> core) {
  return assembleClientStatusReportWithCoreForPlatform(
      g, core, core ? "local_status_socket" : "unavailable", platform::kOS);
}

// The full layout's lines before the Core's own block, which is checked to close it.
std::string guardianLines(const clientStatusReport& report) {
  // The report must hold a Core report, because the next line dereferences it without a check.
  const std::string text = renderClientStatus(report, kNow);
  const std::string block = stats::Render(*report.core);
  EXPECT_TRUE(text.ends_with(block)) << text;
  // The expectation above doesn't stop the function when it fails. Taking the smaller size keeps
  // the unsigned subtraction from wrapping when the block is longer than the text; the result is
  // then empty.
  return text.substr(0, text.size() - std::min(text.size(), block.size()));
}

// Off without a Core is the short layout: title, status and one hint. A version mismatch adds a
// line to it, while a maintenance hold moves the same state to the partial layout.
TEST(StatusRender, PlainOffLayout) {
  guardianapi::Status off;
  off.Desired = "off";
  off.ProtectionState = "off";
  EXPECT_EQ(renderClientStatus(joined(off, std::nullopt), kNow),
            "trelm protection\n  Status  Off\n  Turn it on: sudo trelm up\n");
  // The spaces around the runtime version must be trimmed before printing: " v0.5.21 " appears as
  // v0.5.21 in the Update line.
  off.GuardianVersion = "v0.5.20";
  off.RuntimeVersion = " v0.5.21 ";
  EXPECT_EQ(renderClientStatus(joined(off, std::nullopt), kNow),
            "trelm protection\n  Status  Off\n  Turn it on: sudo trelm up\n"
            "  Update  v0.5.21 is installed, but Guardian is still running v0.5.20 (the switch "
            "has not finished)\n");
  // A hold makes the same state partial.
  off.GuardianVersion.clear();
  off.MaintenanceHold = guardianapi::MaintenanceHoldStatus{.Reason = "upgrade",
                                                           .ExpiresAt = {kNow + 60s, 0}};
  // Only the title and the Guardian line are pinned here; the wording of the hold itself is
  // covered by HoldSection.
  EXPECT_THAT(renderClientStatus(joined(off, std::nullopt), kNow),
              testing::StartsWith("trelm protection (partial)\n  Guardian Off\n"));
}

// The first comparison covers the whole text, so it also proves that the optional sections stay
// silent for a healthy machine and that the Core's block follows the DNS line directly.
TEST(StatusRender, FullLayout) {
  guardianapi::Status g = protectedStatus();
  EXPECT_EQ(renderClientStatus(joined(g, healthyReport()), kNow),
            "trelm protection\n"
            "  Status  Protected\n"
            "  Network net:7\n"
            "  DNS     Handled by trelm (Wi-Fi)\n" +
                stats::Render(healthyReport()));
  g = protectedStatus();
  // DNSManaged stays true here, so the state text alone is enough to turn the display into
  // dns_not_managed. The network line is still printed before the DNS line.
  g.DNSState = "unmanaged";
  const auto report = joined(g, healthyReport());
  EXPECT_EQ(report.display, "dns_not_managed");
  EXPECT_THAT(renderClientStatus(report, kNow),
              HasSubstr("  Status  DNS not managed\n  Network net:7\n  DNS     Not managed\n"));
}

// The phases of an update also pass while the Core starts for any other reason: only a
// running update (its maintenance hold) reads as one, and a machine left blocked says that
// the kill switch holds and how to get the network back.
TEST(StatusRender, PhaseLines) {
  // The phase name is printed inside the brackets, so the activating row in the table needs its
  // own copy of this sentence.
  const std::string kUpdating =
      "  Updating (barrier_active): the network may pause briefly and comes back on its own\n";
  const std::string kRestarting =
      "  Kill switch holds while the Core starts again: traffic waits, nothing leaves "
      "unprotected, and it lifts on its own (sudo trelm down gives the network back now)\n";
  // Unlike the restarting text, this one doesn't promise that the block lifts on its own: it lasts
  // until the tunnel is back.
  const std::string kBlocked =
      "  Kill switch holds: traffic waits and nothing leaves unprotected until the tunnel is "
      "back (sudo trelm down gives the network back now)\n";
  // An empty hold means that no maintenance hold is set, and an empty line means that neither an
  // update nor a kill switch sentence may appear anywhere in the text.
  struct Case {
    std::string phase;
    std::string protection;
    std::string hold;
    std::string line;
  };
  // The sentence depends on phase, protection and hold together. A hold named "restart" doesn't
  // count as an update, so barrier_active with it reads as a restart. Activating without a hold
  // says nothing, and neither does committed with an upgrade hold, since that phase is already
  // past the interruption.
  for (const Case& c : std::vector<Case>{
           {"barrier_active", "blocked", "upgrade", kUpdating},
           {"barrier_active", "blocked", "legacy_upgrade", kUpdating},
           {"barrier_active", "blocked", "", kRestarting},
           {"barrier_active", "blocked", "restart", kRestarting},
           {"activating", "starting", "upgrade",
            "  Updating (activating): the network may pause briefly and comes back on its own\n"},
           {"activating", "starting", "", ""},
           {"prepared", "protected", "", ""},
           {"committed", "protected", "upgrade", ""},
           {"needs_attention", "blocked", "", kBlocked},
           {"rolled_back", "blocked", "", kBlocked}}) {
    SCOPED_TRACE(c.phase + " " + c.protection + " hold=" + c.hold);
    guardianapi::Status g = protectedStatus();
    g.ProtectionState = c.protection;
    g.Phase = c.phase;
    if (!c.hold.empty()) {
      // The hold ends a minute after kNow, so it is still running when the text is rendered.
      g.MaintenanceHold =
          guardianapi::MaintenanceHoldStatus{.Reason = c.hold, .ExpiresAt = {kNow + 60s, 0}};
    }
    // Each row is rendered with a Core report and without one, since the sentence must stand in
    // the same place in both cases.
    for (const auto& core : {std::optional<stats::Report>(healthyReport()),
                             std::optional<stats::Report>()}) {
      const std::string text = renderClientStatus(joined(g, core), kNow);
      // Finds the start of the third line, just after the title and the first status line. For
      // "trelm protection\n  Status  Blocked\n" the newlines are at 16 and 34, so the result is
      // 35. With fewer than two newlines npos + 1 wraps to 0, and the comparison then starts at
      // the title.
      const auto second_line = text.find('\n', text.find('\n') + 1) + 1;
      if (c.line.empty()) {
        EXPECT_THAT(text, Not(HasSubstr("Updating")));
        EXPECT_THAT(text, Not(HasSubstr("Kill switch")));
      } else {
        EXPECT_EQ(text.substr(second_line, c.line.size()), c.line) << text;
      }
    }
  }
}

// Without a Core the layout names Guardian and Core on separate lines, and DNS comes before
// Network, the reverse of the full layout. The service name is still "Wi-Fi" in this status, but
// the not_needed text doesn't print it.
TEST(StatusRender, PartialLayout) {
  guardianapi::Status g = protectedStatus();
  g.ProtectionState = "needs_attention";
  g.DNSState = "not_needed";
  EXPECT_EQ(renderClientStatus(joined(g, std::nullopt), kNow),
            "trelm protection (partial)\n"
            "  Guardian Repair Required\n"
            "  Core     Unavailable\n"
            "  Protection Core status/protection cannot be verified\n"
            "  DNS     Handled by trelm (data plane)\n"
            "  Network net:7\n");
}

// A known display value picks the label whatever the protection state says. An unknown or empty
// one falls back to the protection state, so "something_new" with "starting" reads "Starting".
TEST(StatusRender, DisplayLabelsAndStatusLabels) {
  struct Case {
    std::string display;
    std::string protection;
    std::string line;
  };
  for (const auto& c : std::vector<Case>{
           {"tunnel_down", "protected", "  Status  Tunnel not responding\n"},
           {"core_unavailable", "protected", "  Status  Core unavailable\n"},
           {"core_status_unavailable", "protected", "  Status  Core status unavailable\n"},
           {"reconnecting", "protected", "  Status  Reconnecting\n"},
           {"something_new", "starting", "  Status  Starting\n"},
           {"", "blocked", "  Status  Blocked\n"},
       }) {
    guardianapi::Status g = protectedStatus();
    g.ProtectionState = c.protection;
    clientStatusReport report = joined(g, healthyReport());
    // joined() has already derived a display from the status. Replacing it here tests the choice
    // of label apart from that derivation.
    report.display = c.display;
    EXPECT_THAT(renderClientStatus(report, kNow), HasSubstr(c.line)) << c.display;
  }
}

TEST(StatusRender, DNSLines) {
  // An empty or unknown state must read as unavailable and not as "Not managed", because the
  // latter would claim something the Guardian never reported.
  for (const auto& [state, text] : std::vector<std::pair<std::string, std::string>>{
           {"managed", "Handled by trelm"}, {"unmanaged", "Not managed"},
           {"not_needed", "Handled by trelm (data plane)"}, {"", "Status unavailable"},
           {"odd", "Status unavailable"}}) {
    guardianapi::Status g = protectedStatus();
    g.DNSState = state;
    // With a service name the managed text would end in "(Wi-Fi)" and the expected newline
    // wouldn't follow directly.
    g.DNSService.clear();
    EXPECT_THAT(renderClientStatus(joined(g, healthyReport()), kNow),
                HasSubstr("  DNS     " + text + "\n"))
        << state;
  }
}

// A running recovery gets one line. A failed one adds its error code and, for
// transport_unavailable after a network change, sign-in advice.
TEST(StatusRender, RecoverySection) {
  guardianapi::Status g = protectedStatus();
  g.Recovery = {.RecoveryID = "r7", .State = "running", .Stage = "rebind", .Reason = "manual",
                .Attempt = 2};
  EXPECT_THAT(renderClientStatus(joined(g, healthyReport()), kNow),
              HasSubstr("  DNS     Handled by trelm (Wi-Fi)\n  Recovery r7 stage=rebind attempt=2\n"));
  g.Recovery = {.RecoveryID = "r8", .State = "failed", .Stage = "verify",
                .Reason = "underlay_changed", .LastErrorCode = "transport_unavailable",
                .Attempt = 1};
  const std::string text = guardianLines(joined(g, healthyReport()));
  // This check pins the start of the advice and the next one its end, so lines between them may
  // change without breaking the test.
  EXPECT_THAT(text,
              HasSubstr("  Recovery r8 stage=verify attempt=1 error_code=transport_unavailable\n"
                        "          This network cannot reach the server. Cafe/hotel Wi-Fi often "
                        "makes you sign in\n"
                        "          in a browser first. Start with \"Open Wi-Fi Sign-In Page\" in "
                        "the menu bar —\n"));
  EXPECT_THAT(text, testing::EndsWith(
                        "          Already in a terminal: open \"http://$(route -n get default | "
                        "awk '/gateway:/{print $2}')\"\n"
                        "          If the sign-in page will not open, or it still does not work "
                        "after signing in: trelm down → sign in → trelm up\n"));
  // The state decides whether the section shows, not the id: "r9" is set in all three rounds and
  // must still stay hidden.
  for (const char* quiet : {"idle", "ignored", ""}) {
    g.Recovery = {.RecoveryID = "r9", .State = quiet};
    EXPECT_THAT(renderClientStatus(joined(g, healthyReport()), kNow), Not(HasSubstr("Recovery")));
  }
}

// Covers two records: a tunnel that is down now, and a recent automatic switch to another server.
// The down line needs a Core that is missing or reports an unhealthy tunnel.
TEST(StatusRender, TunnelSection) {
  stats::Report unhealthy = healthyReport();
  unhealthy.TunnelHealthy = false;
  guardianapi::Status g = protectedStatus();
  // The outage began 95.6 seconds before kNow and is expected as 1m36s, that is 96 seconds, so the
  // fraction must not be cut off to 1m35s.
  g.TunnelDownInfo = guardianapi::TunnelDown{
      .Since = utc(kNow - 95s - 600ms), .Server = "tokyo", .Cause = "server_unreachable"};
  EXPECT_THAT(renderClientStatus(joined(g, unhealthy), kNow),
              HasSubstr("  Tunnel  down because tokyo does not answer from this network: it is "
                        "down, or this network blocks it. This is not a fault in trelm; switching "
                        "to another server should help (for 1m36s)\n"));
  // An unreadable start time drops the "(for ...)" part but keeps the sentence. With a fleet admin
  // set, the text names ann as the person to ask.
  g.TunnelDownInfo = guardianapi::TunnelDown{
      .Since = "not a time", .Server = "tokyo", .Cause = "server_tunnel_failed", .FleetAdmin = "ann"};
  EXPECT_THAT(renderClientStatus(joined(g, std::nullopt), kNow),
              HasSubstr("  Tunnel  down: tokyo answers, but does not accept this device. ann may "
                        "have removed this device from their trelm: ask ann to add it again. "
                        "Otherwise the server's keys changed (was it reinstalled?)\n"));
  // The Guardian's watch sees a recovery only at its next check; the Core's own report,
  // read just now, already says the tunnel is back.
  EXPECT_THAT(renderClientStatus(joined(g, healthyReport()), kNow),
              Not(HasSubstr("  Tunnel  down")));
  g.TunnelDownInfo.reset();
  // A switch is shown for a limited time. One from 30 minutes ago appears, while the same event at
  // 61 minutes below is gone.
  g.LastAutoSwitch = guardianapi::AutoSwitchEvent{
      .At = utc(kNow - 30min), .From = "tokyo", .To = "osaka", .Cause = "server_name_fails"};
  // The line prints local clock time, so the expected value is computed in the machine's own zone.
  // Characters 11 to 15 of an RFC 3339 time are the hour and minute: "2026-01-02T15:04:05" gives
  // "15:04".
  const std::string hhmm = base::FormatRFC3339Local(kNow - 30min).substr(11, 5);
  EXPECT_THAT(renderClientStatus(joined(g, healthyReport()), kNow),
              HasSubstr("  Tunnel  switched from tokyo to osaka automatically at " + hhmm +
                        " (down because the name of tokyo does not resolve; check its DNS record "
                        "or use a link with its IP address); your public IP changed\n"));
  g.LastAutoSwitch->At = utc(kNow - 61min);
  EXPECT_THAT(renderClientStatus(joined(g, healthyReport()), kNow), Not(HasSubstr("switched")));
}

// An empty cause means no verdict yet and gets the waiting text, while an unknown cause is printed
// raw in brackets so that it isn't lost.
TEST(StatusRender, TunnelDownSentences) {
  EXPECT_EQ(tunnelDownSentence("", "x"),
            "down; trelm is waiting a minute before deciding whose problem it is (short drops "
            "usually fix themselves)");
  // The function takes no fleet admin, so this cause gives the general advice here, unlike the
  // text naming ann in TunnelSection.
  EXPECT_EQ(tunnelDownSentence("server_tunnel_failed", ""),
            "down: your server answers, but the tunnel cannot be set up. Its link or keys may "
            "have changed (was it reinstalled?), or something on the path interferes");
  EXPECT_EQ(tunnelDownSentence("no_server_reachable", "x"),
            "down: none of your servers answer from this network. Most likely this network is "
            "offline or blocks them, not the servers themselves");
  EXPECT_EQ(tunnelDownSentence("weird", "x"), "down (weird)");
}

TEST(StatusRender, FleetSection) {
  // joined() has no fleet input, so the summary is set on the finished report. Each check goes
  // through guardianLines() because the fleet lines come last before the Core's block.
  clientStatusReport report = joined(protectedStatus(), healthyReport());
  report.fleet = fleetStatusSummary{.admin = true, .people = 3, .devices = 5};
  EXPECT_THAT(guardianLines(report),
              testing::EndsWith("  Fleet   your trelm: 3 people, 5 devices (trelm fleet members)\n"));
  const auto seconds = [](base::TimePoint t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  };
  // Ninety seconds is below the two minutes at which humanAge() starts to give a text, so the line
  // says "updated just now". The last_code adds a second Fleet line that already contains the
  // refresh command.
  report.fleet = fleetStatusSummary{.member_of = "ann", .member = "bob",
                                    .applied = seconds(kNow - 90s), .last_code = "arm_failed"};
  EXPECT_THAT(guardianLines(report),
              testing::EndsWith("  Fleet   member of ann's trelm as bob · updated just now\n"
                                "  Fleet   switching to the admin's new server did not start; this "
                                "device stayed on the server it was using; to fetch again now: "
                                "trelm fleet status --refresh\n"));
  // A stamp this old is not shown as an age of several years: the line simply ends after the
  // member's name.
  report.fleet = fleetStatusSummary{.member_of = "ann", .member = "bob", .applied = 1599999999,
                                    .last_code = "fleet_apply_failed"};
  EXPECT_THAT(guardianLines(report),
              testing::EndsWith("  Fleet   member of ann's trelm as bob\n"
                                "  Fleet   trelm could not apply the admin's latest update. It "
                                "will retry; to fetch again now: trelm fleet status --refresh\n"));
  // Three hours and five minutes are cut down to "3h ago". With no last_code, the refresh hint
  // gets an indented line of its own.
  report.fleet = fleetStatusSummary{.member_of = "ann", .member = "bob",
                                    .applied = seconds(kNow - 3h - 5min)};
  EXPECT_THAT(guardianLines(report),
              testing::EndsWith("  Fleet   member of ann's trelm as bob · last update 3h ago\n"
                                "          to fetch the latest from the admin now: trelm fleet "
                                "status --refresh\n"));
  // The age has one unit and rounds down: 119 seconds give an empty text, which callers must
  // handle, and 49 hours give 2 days.
  EXPECT_EQ(humanAge(kNow - 119s, kNow), "");
  EXPECT_EQ(humanAge(kNow - 59min, kNow), "59m ago");
  EXPECT_EQ(humanAge(kNow - 23h, kNow), "23h ago");
  EXPECT_EQ(humanAge(kNow - 49h, kNow), "2d ago");
}

TEST(StatusRender, HoldSection) {
  guardianapi::Status g = protectedStatus();
  // A hold that ends exactly at kNow already counts as expired, so the text says "just expired"
  // instead of counting down from zero.
  g.MaintenanceHold = guardianapi::MaintenanceHoldStatus{.Reason = "upgrade",
                                                         .ExpiresAt = {kNow, 0}};
  EXPECT_THAT(renderClientStatus(joined(g, healthyReport()), kNow),
              HasSubstr("  Hold    Maintenance hold (upgrading, upgrade), just expired (protection "
                        "should come back right away; if it does not, see sudo tail -50 "
                        "/var/log/trelm-guard.err.log) — protection is deliberately suppressed "
                        "right now; desired is still on\n"));
  // With desired off, the end of the hold won't bring protection back, so the sentence must change
  // from "still on" to a warning that tells the user to run trelm up.
  g.Desired = "off";
  g.MaintenanceHold = guardianapi::MaintenanceHoldStatus{
      .Reason = "legacy_upgrade", .ExpiresAt = {kNow + 9min + 58600ms, 0}};
  EXPECT_THAT(renderClientStatus(joined(g, healthyReport()), kNow),
              HasSubstr("  Hold    Maintenance hold (upgrading, migrated from an older version's "
                        "upgrade record, legacy_upgrade), expires in 9m59s — protection is "
                        "deliberately suppressed right now; but desired on disk is off — when the "
                        "hold expires protection will not come back on its own (nor on the next "
                        "boot). If you want protection, run trelm up\n"));
}

// Builds a quiet round: nothing proposed, held or executed, and one Core process counted. While
// such a round is recent, the Loop section stays hidden.
guardianapi::ReconcileReport round(base::TimePoint at) {
  return {.At = {at, 0},
          .UnchangedRounds = 3,
          .CoreScan = {.Measured = true, .Cores = 1}};
}

TEST(StatusRender, LoopSection) {
  guardianapi::Status g = protectedStatus();
  // Captures the status by reference, so each call renders whatever the test has set by then.
  const auto loop = [&] { return renderClientStatus(joined(g, healthyReport()), kNow); };
  EXPECT_THAT(loop(), Not(HasSubstr("Loop")));
  // The capability without any report means that the first round is still pending. Without the
  // capability the section must stay silent, since such a Guardian can't be expected to report.
  g.Capabilities = {"reconcile_report"};
  EXPECT_THAT(loop(), HasSubstr("  Loop    has not finished its first round of observation yet\n"));
  g.Reconcile = round(kNow - 30s);
  EXPECT_THAT(loop(), Not(HasSubstr("Loop")));  // quiet
  // Age alone makes a quiet round visible: at 30 seconds it is hidden, at 21 minutes it is
  // reported as stale.
  g.Reconcile = round(kNow - 21min);
  EXPECT_THAT(loop(), HasSubstr("  Loop    last observed 21m0s ago · the report has gone stale — "
                                "the reconcile loop may have stopped (see "
                                "/var/log/trelm-guard.err.log)\n"));
  // Assigning a new round clears the fields set by the step before, so each case starts from the
  // quiet state.
  g.Reconcile = round(kNow - 4s);
  g.Reconcile->Held = "recovery_blocked";
  g.Reconcile->Unobservable = {"dns", "pf"};
  // An unmeasured scan must read as "could not count" and not as zero processes, which would
  // wrongly say that no Core is running.
  g.Reconcile->CoreScan = {.Measured = false};
  EXPECT_THAT(loop(), HasSubstr("  Loop    last observed 4s ago · held back by recovery_blocked "
                                "(startup recovery did not finish. trelm down still works) · 2 "
                                "item(s) could not be observed (dns, pf) · could not count Core "
                                "processes (unknown)\n"));
  g.Reconcile = round(kNow - 4s);
  g.Reconcile->Actions = {"start_core", "restore_dns"};
  // For this known error code the outcome word "skipped" is replaced by an explanation. An unknown
  // error, like "boom" below, is printed with its outcome and a pointer to the log.
  g.Reconcile->Executed = std::make_shared<const guardianapi::ReconcileExecution>(
      guardianapi::ReconcileExecution{.Action = "start_core", .Outcome = "skipped",
                                      .Error = "core_process_present"});
  EXPECT_THAT(loop(), HasSubstr("  Loop    last observed 4s ago · would have proposed start_core, "
                                "restore_dns · scanned 1 Core process(es) · last round executed "
                                "start_core (a Core process is running but its control socket "
                                "does not answer, so no second one was started)\n"));
  g.Reconcile = round(kNow - 4s);
  // Zero unchanged rounds means the state was reached in this very round, hence "it just became
  // so".
  g.Reconcile->UnchangedRounds = 0;
  g.Reconcile->Executed = std::make_shared<const guardianapi::ReconcileExecution>(
      guardianapi::ReconcileExecution{.Action = "restore_dns", .Outcome = "failed", .Error = "boom"});
  EXPECT_THAT(loop(), HasSubstr("no divergence (it just became so this round) · scanned 1 Core "
                                "process(es) · last round executed restore_dns (failed: boom, "
                                "details in /var/log/trelm-guard.err.log)\n"));
}

TEST(StatusRender, UpSummary) {
  stats::Report report = healthyReport();
  EXPECT_EQ(renderUpSummary({protectedStatus()}, report),
            "\ntrelm is on\n"
            "  Status     Protected\n"
            "  Tunnel     42ms\n"
            "  UDP Relay  On\n"
            "  DNS        Handled by trelm (Wi-Fi)\n");
  report.UDPMode = "block";
  // The first warning shows its trimmed detail, the second has none and falls back to its name
  // with the hint in brackets. The label is printed once, and later warnings are indented to line
  // up under the first. The severity isn't printed.
  report.Warnings = {{.Name = "risky_direct_rule", .Severity = " Error ", .Detail = " a rule "},
                     {.Name = "stray", .Severity = "warn", .Hint = "close it"}};
  // With no Guardian status the summary can't claim protection even though the Core is healthy,
  // and the DNS line is left out.
  EXPECT_EQ(renderUpSummary({}, report),
            "\ntrelm is on\n"
            "  Status     Needs Attention\n"
            "  Tunnel     42ms\n"
            "  UDP Relay  Off\n"
            "  Warning    a rule\n"
            "             stray (close it)\n");
  // The protection state still says protected, but unmanaged DNS alone lowers the summary to
  // "Needs Attention".
  guardianapi::Status undns = protectedStatus();
  undns.DNSState = "unmanaged";
  EXPECT_THAT(renderUpSummary({undns}, healthyReport()), HasSubstr("  Status     Needs Attention\n"));
}

}  // namespace
}  // namespace trelm::cli
