/*
 * Turns an already assembled status report into the text of `trelm status`, and the first Guardian
 * status plus a Core report into the summary shown once trelm is on. renderClientStatus picks one
 * of three layouts: off, full with a Core report, or partial without one. The parts are built by
 * small functions that return either an empty string or whole lines ending in a newline, so they
 * can be joined without checks and absent parts leave no gap. No state is kept between calls, and
 * ages are measured from the `now` passed in, so one output does not mix different moments.
 */
#include "cli/protection/status_render.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "base/duration.h"
#include "base/strings.h"
#include "cli/shared/human_age.h"
#include "platform/os.h"
#include "stats/status_text.h"

namespace trelm::cli {
namespace {

using namespace std::chrono_literals;

// The limit itself still counts as fresh; only an older round is stale.
constexpr auto kStaleRound = 20min;
// Some sentences below spell this path out inside their literals, so a change here has to be made
// there too.
constexpr std::string_view kGuardianErrLog = "/var/log/trelm-guard.err.log";

// Protected is the fall-through for states not named here, so a new state reads as Protected until
// it gets a line of its own.
std::string statusLabel(std::string_view state) {
  if (state == "off") return "Off";
  if (state == "blocked") return "Blocked";
  if (state == "starting") return "Starting";
  if (state == "recovering") return "Reconnecting";
  if (state == "needs_attention") return "Repair Required";
  return "Protected";
}

// An unknown key gives nullopt rather than a guess, and renderClientStatus then falls back to
// statusLabel.
std::optional<std::string> displayLabel(std::string_view display) {
  // The size must match the number of rows. A larger one would leave empty pairs at the end, and
  // an empty `display` would match them and yield an empty label.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kLabels{{
      {"off", "Off"},
      {"blocked", "Blocked"},
      {"starting", "Starting"},
      {"protected", "Protected"},
      {"tunnel_down", "Tunnel not responding"},
      {"reconnecting", "Reconnecting"},
      {"dns_not_managed", "DNS not managed"},
      {"repair_required", "Repair Required"},
      {"core_unavailable", "Core unavailable"},
      {"core_status_unavailable", "Core status unavailable"},
  }};
  for (const auto& [key, label] : kLabels) {
    if (key == display) return std::string(label);
  }
  return std::nullopt;
}

// The duration rounded to whole seconds, half away from zero.
std::string roundedSeconds(std::chrono::nanoseconds d) {
  const auto half = std::chrono::nanoseconds(500ms);
  // duration_cast cuts toward zero, so half a second is added first: 1.4s becomes 1.9s and gives
  // 1s, 1.5s becomes 2.0s and gives 2s. Negative values are turned positive, rounded the same way
  // and turned back, so -1.5s gives -2s.
  const auto seconds = d >= std::chrono::nanoseconds(0)
                           ? std::chrono::duration_cast<std::chrono::seconds>(d + half)
                           : -std::chrono::duration_cast<std::chrono::seconds>(-d + half);
  return base::FormatDuration(seconds);
}

// Text that does not parse gives nullopt, which lets the caller leave out the part that needs the
// time instead of failing the whole status.
std::optional<base::TimePoint> parsedTime(std::string_view text) {
  auto parsed = base::ParseRFC3339(text);
  if (!parsed) return std::nullopt;
  return parsed->time;
}

// A match alone does not mean that an update is running; phaseLine also asks updateRunning.
bool updatingPhase(std::string_view phase) {
  const auto& phases = guardianapi::UpdatingPhases();
  return std::find(phases.begin(), phases.end(), phase) != phases.end();
}

// Shared by the status text and the summary after `up`, so both name the same state alike. A state
// not known here reads as unavailable, not as unmanaged.
std::string dnsText(const guardianapi::Status& g) {
  if (g.DNSState == "managed") {
    return g.DNSService.empty() ? "Handled by trelm" : "Handled by trelm (" + g.DNSService + ")";
  }
  if (g.DNSState == "unmanaged") return "Not managed";
  if (g.DNSState == "not_needed") return "Handled by trelm (data plane)";
  return "Status unavailable";
}

std::string dnsLine(const guardianapi::Status& g) { return "  DNS     " + dnsText(g) + "\n"; }

// The Guardian holds a maintenance hold of an upgrade for as long as an update runs; the
// same phases also pass while it starts or restarts the Core for any other reason.
bool updateRunning(const guardianapi::Status& g) {
  return g.MaintenanceHold &&
         (g.MaintenanceHold->Reason == "upgrade" || g.MaintenanceHold->Reason == "legacy_upgrade");
}

// What a blocked machine means for the person at it, and the way back.
std::string phaseLine(const clientStatusReport& report) {
  // The first match wins, from the most specific to the most general. During an upgrade the person
  // reads about a brief pause, even if the machine is blocked at that moment.
  const guardianapi::Status& g = report.guardian;
  if (updatingPhase(g.Phase) && updateRunning(g)) {
    return fmt::format(
        "  Updating ({}): the network may pause briefly and comes back on its own\n", g.Phase);
  }
  // Tested before the general blocked case, which may hold at the same time, because this sentence
  // can also say what is being waited for.
  if (g.Phase == guardianapi::kPhaseBarrierActive) {
    return "  Kill switch holds while the Core starts again: traffic waits, nothing leaves "
           "unprotected, and it lifts on its own (sudo trelm down gives the network back now)\n";
  }
  if (report.protection_state == "blocked") {
    return "  Kill switch holds: traffic waits and nothing leaves unprotected until the tunnel "
           "is back (sudo trelm down gives the network back now)\n";
  }
  return "";
}

std::string networkLine(const guardianapi::Status& g) {
  return g.NetworkGeneration.empty() ? "" : "  Network " + g.NetworkGeneration + "\n";
}

std::string recoverySection(const guardianapi::RecoverySnapshot& r) {
  // These states have nothing to tell. A recovery that succeeded or failed is still shown, with
  // its last stage and attempt.
  if (r.State.empty() || r.State == "idle" || r.State == "ignored") return "";
  std::string out =
      fmt::format("  Recovery {} stage={} attempt={}", r.RecoveryID, r.Stage, r.Attempt);
  if (!r.LastErrorCode.empty()) out += " error_code=" + r.LastErrorCode;
  out += "\n";
  // Both conditions are needed: the network has just changed and the server cannot be reached over
  // it, which is how a Wi-Fi sign-in page typically shows itself. Either one alone has too many
  // other causes for this advice.
  if (r.Reason == "underlay_changed" && r.LastErrorCode == "transport_unavailable") {
    // Neighbouring literals without a comma between them form one entry, so the last two entries
    // span two source lines each and the count is seven.
    static constexpr std::array<std::string_view, 7> kCaptiveHint{
        "This network cannot reach the server. Cafe/hotel Wi-Fi often makes you sign in",
        "in a browser first. Start with \"Open Wi-Fi Sign-In Page\" in the menu bar —",
        "you do NOT have to turn trelm off (the gateway is on a private network and always",
        "goes direct; the sign-in page does not pop up because trelm now owns DNS and the",
        "redirects, not because that path is blocked).",
        "Already in a terminal: open \"http://$(route -n get default | awk '/gateway:/{print "
        "$2}')\"",
        "If the sign-in page will not open, or it still does not work after signing in: trelm "
        "down → sign in → trelm up",
    };
    // Ten spaces bring the hint under the value column, the width of a label such as "  Tunnel  ".
    for (const auto line : kCaptiveHint) out += std::string(10, ' ') + std::string(line) + "\n";
  }
  return out;
}

// The Guardian's tunnel watch notices a recovery only at its next check; a Core report read
// just now that says the tunnel is healthy overrides a down record from before.
bool tunnelDownCurrent(const clientStatusReport& report) {
  // Without a Core report there is nothing to weigh against the Guardian's record, so the record
  // stands.
  return report.guardian.TunnelDownInfo && !(report.core && report.core->TunnelHealthy);
}

std::string tunnelSection(const clientStatusReport& report, base::TimePoint now) {
  const guardianapi::Status& g = report.guardian;
  std::string out;
  // tunnelDownCurrent is true only when the record exists, which is what makes it valid to
  // dereference `down` inside.
  if (const auto& down = g.TunnelDownInfo; tunnelDownCurrent(report)) {
    std::string sentence =
        down->Cause == "server_tunnel_failed" && !down->FleetAdmin.empty()
            ? fmt::format("down: {} answers, but does not accept this device. {} may have removed "
                          "this device from their trelm: ask {} to add it again. Otherwise the "
                          "server's keys changed (was it reinstalled?)",
                          down->Server, down->FleetAdmin, down->FleetAdmin)
            : tunnelDownSentence(down->Cause, down->Server);
    out += "  Tunnel  " + sentence;
    if (auto since = parsedTime(down->Since)) out += " (for " + roundedSeconds(now - *since) + ")";
    out += "\n";
  }
  // Independent of the down record above: after a switch that helped, the tunnel is up and this is
  // the only tunnel line. It disappears once the switch is more than an hour old, or if its time
  // cannot be read.
  if (const auto& sw = g.LastAutoSwitch) {
    if (auto at = parsedTime(sw->At); at && now - *at <= std::chrono::hours(1)) {
      const std::string local = base::FormatRFC3339Local(*at);
      // In an RFC 3339 text the hour starts at offset 11, so five characters from there give hours
      // and minutes: "2026-12-15T14:05:00Z" yields "14:05". The cause is told of `From`, the
      // server that was left.
      out += fmt::format("  Tunnel  switched from {} to {} automatically at {} ({}); your public "
                         "IP changed\n",
                         sw->From, sw->To, local.substr(11, 5), tunnelDownSentence(sw->Cause, sw->From));
    }
  }
  return out;
}

// Each sentence is written without a final period because fleetSection continues it with a
// semicolon. A code missing from the table is shown as it is, with a pointer to the logs, so a
// newer code is not lost.
std::string lastCodeSentence(std::string_view code) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 13> kSentences{{
      {"arm_failed",
       "switching to the admin's new server did not start; this device stayed on the server it "
       "was using"},
      {"rolled_back",
       "the admin's new server did not come up on this device, so it went back to the server it "
       "was using"},
      {"commit_failed",
       "this device switched to the admin's new server but could not confirm it, so trelm may "
       "switch it back on its own"},
      {"rollback_failed",
       "the admin's new server did not come up on this device, and going back failed too; it may "
       "be offline until trelm reconnects"},
      {"fleet_apply_failed", "trelm could not apply the admin's latest update. It will retry"},
      {"fleet_not_a_member", "this machine is no longer a member"},
      {"fleet_manifest_stale",
       "the last update was skipped on this device (it was not newer than what is applied, or "
       "switching to its server did not work); the admin's next change will be tried"},
      {"fleet_core_unreachable",
       "trelm could not reach its core to apply the admin's last update; it retries on its own"},
      {"fleet_manifest_unusable",
       "the admin's last list carries a server trelm cannot use and was ignored (both of you may "
       "need trelm update)"},
      {"settings_restart_failed",
       "a setting from the admin could not be applied (trelm could not restart); see trelm logs"},
      {"fleet_manifest_untrusted",
       "the admin's last list was not trusted (it did not verify) and was ignored; ask the admin "
       "to send it again"},
      {"servers_hot_switch_failed",
       "switching to the admin's new server did not work, and trelm could not tell which server "
       "this device is on now"},
      {"settings_restart_deferred",
       "a setting from the admin waits for trelm to restart safely; it retries on its own"},
  }};
  for (const auto& [key, sentence] : kSentences) {
    if (key == code) return std::string(sentence);
  }
  return std::string(code) +
         " (details are in that device's trelm logs; a report from it with trelm fleet report "
         "includes them)";
}

std::string fleetSection(const std::optional<fleetStatusSummary>& fleet, base::TimePoint now) {
  if (!fleet) return "";
  // An admin gets counts only; the update age and the last code below are for members.
  if (fleet->admin) {
    return fmt::format("  Fleet   your trelm: {} people, {} devices (trelm fleet members)\n",
                       fleet->people, fleet->devices);
  }
  std::string out = fmt::format("  Fleet   member of {}'s trelm as {}", fleet->member_of, fleet->member);
  // A time outside these bounds, zero included, is treated as not known and the age is left out,
  // so no absurd age is printed.
  if (fleet->applied >= 1600000000 && fleet->applied <= 4102444799) {
    const std::string age =
        humanAge(base::TimePoint(std::chrono::seconds(fleet->applied)), now);
    // An empty age from humanAge is worded as "just now" here.
    out += age.empty() ? " · updated just now" : " · last update " + age;
  }
  out += "\n";
  if (!fleet->last_code.empty()) {
    std::string sentence = lastCodeSentence(fleet->last_code);
    // Drops one closing period so that the semicolon added next follows the words directly.
    if (!sentence.empty() && sentence.back() == '.') sentence.pop_back();
    out += "  Fleet   " + sentence + "; to fetch again now: trelm fleet status --refresh\n";
  } else {
    out += "          to fetch the latest from the admin now: trelm fleet status --refresh\n";
  }
  return out;
}

std::string holdSection(const guardianapi::Status& g, base::TimePoint now) {
  if (!g.MaintenanceHold) return "";
  const auto& hold = *g.MaintenanceHold;
  std::string reason = hold.Reason;
  // The raw reason stays in the text after its explanation, so "upgrade" becomes "upgrading,
  // upgrade". That result differs from "legacy_upgrade", so the second test cannot rewrite it
  // again.
  if (reason == "upgrade") reason = "upgrading, " + reason;
  if (reason == "legacy_upgrade") {
    reason = "upgrading, migrated from an older version's upgrade record, " + reason;
  }
  // A hold can still be in the document when its time is up. Zero or less is therefore worded as
  // just expired, not as a negative time left.
  const auto left = hold.ExpiresAt.time - now;
  const std::string remaining =
      left <= std::chrono::nanoseconds(0)
          ? "just expired (protection should come back right away; if it does not, see sudo tail "
            "-50 /var/log/trelm-guard.err.log)"
          : "expires in " + roundedSeconds(left);
  // The hold only suppresses protection for a while; `Desired` decides what follows. With "on" it
  // returns by itself, with anything else the person is told that it will not.
  const std::string desired =
      g.Desired == "on"
          ? "; desired is still on"
          : "; but desired on disk is " + g.Desired +
                " — when the hold expires protection will not come back on its own (nor on the "
                "next boot). If you want protection, run trelm up";
  return fmt::format("  Hold    Maintenance hold ({}), {} — protection is deliberately suppressed "
                     "right now{}\n",
                     reason, remaining, desired);
}

// Surrounding white space does not count as a difference, and if either version is empty nothing
// is claimed. The comparison is for equality only, so a runtime older than the Guardian is
// reported just like a newer one.
std::string driftSection(const guardianapi::Status& g) {
  const std::string_view guardian = base::TrimSpace(g.GuardianVersion);
  const std::string_view runtime = base::TrimSpace(g.RuntimeVersion);
  if (guardian.empty() || runtime.empty() || guardian == runtime) return "";
  return fmt::format(
      "  Update  {} is installed, but Guardian is still running {} (the switch has not finished)\n",
      runtime, guardian);
}

// Starts with the separator because loopText appends it to a line already begun. "skipped" means
// the Guardian chose not to act, and a skip reason not known here is printed raw. An outcome that
// is neither "ok" nor "skipped" reads as failed.
std::string executionText(const guardianapi::ReconcileExecution& executed) {
  std::string out = " · last round executed " + executed.Action;
  if (executed.Outcome == "ok") return out + " (ok)";
  if (executed.Outcome == "skipped") {
    if (executed.Error == "core_scan_failed") {
      return out + " (could not find out whether a Core is running, so none was started)";
    }
    if (executed.Error == "core_process_present") {
      return out + " (a Core process is running but its control socket does not answer, so no "
                   "second one was started)";
    }
    if (executed.Error == "start_core_exhausted") {
      return out + " (it failed to start 5 times in a row; trelm now tries again every few "
                   "minutes, or run trelm up to try now; the reason is in "
                   "/var/log/trelm-guard.err.log)";
    }
    return out + " (stood aside: " + executed.Error + ")";
  }
  return out + " (failed: " + executed.Error + ", details in " + std::string(kGuardianErrLog) + ")";
}

std::string loopText(const guardianapi::Status& g, base::TimePoint now) {
  const auto& round = g.Reconcile;
  // No round to report has two meanings. A Guardian that lists "reconcile_report" has simply not
  // finished one yet, which is worth saying; one that does not list it may never send a report, so
  // the line is left out.
  if (!round || base::IsZero(round->At.time)) {
    const auto& caps = g.Capabilities;
    if (std::find(caps.begin(), caps.end(), "reconcile_report") == caps.end()) return "";
    return "has not finished its first round of observation yet";
  }
  auto age = now - round->At.time;
  // A round stamped slightly ahead of `now` would otherwise show a negative age.
  if (age < std::chrono::nanoseconds(0)) age = std::chrono::nanoseconds(0);
  const bool stale = age > kStaleRound;
  // The line is dropped only if all of this holds: the round is fresh, nothing was held, proposed,
  // executed or unobservable, exactly one Core was counted, and at least one earlier round looked
  // the same. With two Cores and four unchanged rounds, for example, it still prints "no
  // divergence (unchanged for 4 rounds) · scanned 2 Core process(es)".
  const bool quiet = !stale && round->Held.empty() && round->Actions.empty() && !round->Executed &&
                     round->Unobservable.empty() && round->CoreScan.Measured &&
                     round->CoreScan.Cores == 1 && round->UnchangedRounds > 0;
  if (quiet) return "";
  std::string out = "last observed " + roundedSeconds(age) + " ago · ";
  // Returns before the details, since findings this old would read as the present state.
  if (stale) {
    return out + "the report has gone stale — the reconcile loop may have stopped (see " +
           std::string(kGuardianErrLog) + ")";
  }
  // A hold takes precedence over proposals, so Actions are not listed while Held is set. A reason
  // without an explanation here is still named.
  if (!round->Held.empty()) {
    out += "held back by " + round->Held;
    if (round->Held == "recovery_blocked") {
      out += " (startup recovery did not finish. trelm down still works)";
    } else if (round->Held == "intent_unreadable") {
      out += " (the intent or maintenance hold under /var/lib/trelm could not be read. See "
             "/var/log/trelm-guard.err.log)";
    } else if (round->Held == "ownership_uncertain") {
      out += " (Guardian is refusing to start another Core. trelm up re-checks every time; if it "
             "is still refused, look for guardian_core_scan in /var/log/trelm-guard.err.log)";
    }
  } else if (!round->Actions.empty()) {
    out += "would have proposed " + base::JoinStrings(round->Actions, ", ");
  } else if (round->UnchangedRounds == 0) {
    // Zero unchanged rounds means that this is the first round in this state, so there is no count
    // worth giving.
    out += "no divergence (it just became so this round)";
  } else {
    out += fmt::format("no divergence (unchanged for {} rounds)", round->UnchangedRounds);
  }
  if (!round->Unobservable.empty()) {
    out += fmt::format(" · {} item(s) could not be observed ({})", round->Unobservable.size(),
                       base::JoinStrings(round->Unobservable, ", "));
  }
  // Cores is a real count only when the scan was measured; otherwise the reason is printed in
  // place of a number that could be mistaken for zero processes.
  if (!round->CoreScan.Measured) {
    out += " · could not count Core processes (" +
           (round->CoreScan.Reason.empty() ? std::string("unknown") : round->CoreScan.Reason) + ")";
  } else {
    out += fmt::format(" · scanned {} Core process(es)", round->CoreScan.Cores);
  }
  if (round->Executed) out += executionText(*round->Executed);
  return out;
}

std::string loopSection(const guardianapi::Status& g, base::TimePoint now) {
  // The label is added only to a text that exists, so a quiet loop leaves no bare "Loop" line.
  const std::string text = loopText(g, now);
  return text.empty() ? "" : "  Loop    " + text + "\n";
}

// The block common to the full and the partial layout. The order of the calls is the order on
// screen, and the golden texts fix it.
std::string sections(const clientStatusReport& report, base::TimePoint now) {
  const auto& g = report.guardian;
  return recoverySection(g.Recovery) + tunnelSection(report, now) +
         fleetSection(report.fleet, now) + holdSection(g, now) + driftSection(g) +
         loopSection(g, now);
}

}  // namespace

// The result is a fragment without a capital or a final period, because callers set it after a
// label or inside parentheses. An empty cause means that no verdict has been reached yet, which
// differs from "undetermined", where trelm tried and could not tell. An unknown cause is shown in
// parentheses as it came.
std::string tunnelDownSentence(std::string_view cause, std::string_view server) {
  // Keeps the sentences readable when no server name was given: "down because your server does not
  // answer".
  const std::string name = server.empty() ? "your server" : std::string(server);
  if (cause.empty()) {
    return "down; trelm is waiting a minute before deciding whose problem it is (short drops "
           "usually fix themselves)";
  }
  if (cause == "trelm") {
    return "down because trelm's own core is not answering; this is trelm's problem, and its "
           "Guardian is restarting it";
  }
  if (cause == "undetermined") {
    return "down, and trelm could not tell this time whether it is the server or this network";
  }
  if (cause == "local_network") {
    return "down because this device's network is not getting out (not the server, not trelm); "
           "check Wi-Fi or other devices on this network";
  }
  if (cause == "server_name_fails") {
    return fmt::format("down because the name of {} does not resolve; check its DNS record or use "
                       "a link with its IP address",
                       name);
  }
  if (cause == "server_unreachable") {
    return fmt::format("down because {} does not answer from this network: it is down, or this "
                       "network blocks it. This is not a fault in trelm; switching to another "
                       "server should help",
                       name);
  }
  if (cause == "no_server_reachable") {
    return "down: none of your servers answer from this network. Most likely this network is "
           "offline or blocks them, not the servers themselves";
  }
  if (cause == "server_tunnel_failed") {
    return fmt::format("down: {} answers, but the tunnel cannot be set up. Its link or keys may "
                       "have changed (was it reinstalled?), or something on the path interferes",
                       name);
  }
  return "down (" + std::string(cause) + ")";
}

std::string renderClientStatus(const clientStatusReport& report, base::TimePoint now) {
  const auto& g = report.guardian;
  const std::string label = statusLabel(report.protection_state);
  // The short form needs all four conditions. A Core that still reports, a wish for protection or
  // a maintenance hold each tell the person something that a plain "Off" would hide, so those go
  // on to the longer layouts.
  if (!report.core && g.Desired == "off" && report.protection_state == "off" &&
      !g.MaintenanceHold) {
    return "trelm protection\n  Status  Off\n  Turn it on: sudo trelm up\n" + driftSection(g) +
           loopSection(g, now);
  }
  // With a Core report the more detailed display label is preferred, and the plain state label is
  // used only for a display that is not known here.
  if (report.core) {
    return "trelm protection\n  Status  " + displayLabel(report.display).value_or(label) + "\n" +
           phaseLine(report) + networkLine(g) + dnsLine(g) + sections(report, now) +
           stats::Render(*report.core);
  }
  // Without a Core report the label is printed as the Guardian's view, not as the Status, since
  // nothing has confirmed it from the Core's side. The down record and the loop line still appear,
  // as they come from the Guardian.
  return "trelm protection (partial)\n  Guardian " + label + "\n" + phaseLine(report) +
         "  Core     Unavailable\n  Protection Core status/protection cannot be verified\n" +
         dnsLine(g) + networkLine(g) + sections(report, now);
}

std::string notRunningText() { return stats::RenderNotRunning(); }

std::string renderUpSummary(const std::vector<guardianapi::Status>& statuses,
                            const stats::Report& report) {
  // Only the first status is used. With an empty list the summary rests on the Core report alone,
  // and the DNS line is left out.
  const guardianapi::Status* status = statuses.empty() ? nullptr : &statuses.front();
  // Any one of three things is enough for "Needs Attention": an unhealthy tunnel, a blocking
  // warning, or a derived display other than "protected". A warning that does not block is still
  // listed below while the status can read Protected.
  bool attention = !report.TunnelHealthy || hasBlockingWarning(report.Warnings);
  if (status != nullptr && deriveDisplay(*status, report, platform::kOS) != "protected") {
    attention = true;
  }
  std::string out = "\ntrelm is on\n";
  out += "  Status     " + std::string(attention ? "Needs Attention" : "Protected") + "\n";
  out += fmt::format("  Tunnel     {}ms\n", report.LatencyMS);
  // Any mode other than "proxy" counts as off.
  out += "  UDP Relay  " + std::string(report.UDPMode == "proxy" ? "On" : "Off") + "\n";
  if (status != nullptr) out += "  DNS        " + dnsText(*status) + "\n";
  for (std::size_t i = 0; i < report.Warnings.size(); ++i) {
    // The label is padded to 11 characters, which with the two leading spaces matches the column
    // of the lines above. Only the first warning carries it; the rest get blanks of the same width
    // and line up beneath.
    out += fmt::format("  {:<11}{}\n", i == 0 ? "Warning" : "", stats::WarningText(report.Warnings[i]));
  }
  return out;
}

}  // namespace trelm::cli
