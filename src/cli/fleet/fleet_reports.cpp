/*
 * Lets a fleet admin list, read and delete the reports that members have sent. Each command sends
 * its request through one shared call, which checks the report id and turns refusals into advice,
 * and then hands the reply to a renderer that returns plain text. A report is a JSON document from
 * someone else's machine, so it is read leniently: a missing or mistyped field counts as empty and
 * does not stop the rest from being shown. Its strings pass through fleetTerminalText on the way
 * to the screen. Destinations offered in ready-made commands take another route and must match a
 * narrow pattern instead.
 */
#include "cli/fleet/fleet_reports.h"

#include <ctime>
#include <sstream>

#include <fmt/format.h>

#include "base/json_reader.h"
#include "base/quote.h"
#include "base/strings.h"
#include "cli/fleet/fleet_terminal_text.h"
#include "cli/shared/human_age.h"
#include "cli/shared/observe_bytes.h"

namespace trelm::cli {
namespace {

using guardianapi::FleetRequest;
using guardianapi::FleetResponse;
using nlohmann::json;

// Measured in code points by firstRunes, so a note in a non-Latin script gets as many characters
// as an English one.
constexpr std::size_t kListedNoteRunes = 80;

// Changes ASCII letters alone, whatever the locale. The bytes of multi-byte UTF-8 characters fall
// outside a to z and stay intact.
std::string upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// Accepts exactly 32 lowercase hexadecimal digits. An id typed in capitals is refused, not
// converted.
bool isReportID(std::string_view id) {
  if (id.size() != 32) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// A rule name: a letter, digit or "_", then those and ".", ":" and "-". Checked by hand so no
// backtracking engine ever sees a member's text.
bool isRuleDestination(std::string_view name) {
  // Has to come first, because front() on an empty view is undefined.
  if (name.empty()) return false;
  const auto word = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  };
  // The first character is held to a tighter rule than the rest: "a-b" passes, but "-b" does not,
  // so a name printed after "trelm direct add" cannot be taken for an option.
  if (!word(name.front())) return false;
  for (char c : name) {
    // Spaces, quotes and shell operators end the check here, so an accepted name stays one word
    // when the suggested command is pasted. Non-ASCII letters are refused as well.
    if (!word(c) && c != '.' && c != ':' && c != '-') return false;
  }
  return true;
}

// A value that is not a string becomes an empty string, since get<std::string>() would throw on
// it.
std::string safe(const json& value, bool keep_breaks = false) {
  return value.is_string() ? fleetTerminalText(value.get<std::string>(), keep_breaks) : std::string();
}

// A parent that is not an object, an absent key and a value of the wrong type all give an empty
// string, so callers need just one empty() test.
std::string text(const json& object, const char* key, bool keep_breaks = false) {
  if (!object.is_object()) return {};
  auto found = object.find(key);
  return found == object.end() ? std::string() : safe(*found, keep_breaks);
}

// Falls back to 0 for anything but a JSON integer: both "12" in quotes and 1.5 read as 0. Callers
// therefore treat 0 as absent.
std::int64_t number(const json& object, const char* key) {
  if (!object.is_object()) return 0;
  auto found = object.find(key);
  return found != object.end() && found->is_number_integer() ? found->get<std::int64_t>() : 0;
}

// Returns a reference into the object passed in, or to a shared null. The object must outlive the
// result, so do not pass a temporary and keep what comes back. As null is itself not an object,
// lookups can be nested without checks between them.
const json& member(const json& object, const char* key) {
  static const json kNull;
  if (!object.is_object()) return kNull;
  auto found = object.find(key);
  return found == object.end() ? kNull : *found;
}

// The raw embedded document: an object inline, or a JSON text of one.
json embedded(const json& value) {
  if (value.is_object()) return value;
  // Text that does not parse, or that parses to something like [1], falls through to the null
  // below, on which the lookup helpers find nothing.
  if (value.is_string()) {
    auto parsed = base::json::Parse(value.get<std::string>());
    if (parsed && parsed->is_object()) return *parsed;
  }
  return json();
}

// Falls back to an empty object, so an unreadable report is rendered with blank fields and does
// not raise an error.
json parseDiagnostic(std::string_view diagnostic_json) {
  auto parsed = base::json::Parse(diagnostic_json);
  return parsed && parsed->is_object() ? *parsed : json::object();
}

// Keeps at most count code points and sets cut only if something was dropped. With a count of 3,
// "abc" comes back whole with cut false, while "abcd" gives "abc" with cut true.
std::string firstRunes(std::string_view text, std::size_t count, bool& cut) {
  std::size_t runes = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // UTF-8 continuation bytes have the top bits 10. Skipping them means the cut always lands on
    // the first byte of a character and cannot split one.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (runes == count) {
      cut = true;
      return std::string(text.substr(0, i));
    }
    ++runes;
  }
  cut = false;
  return std::string(text);
}

// Builds one sentence from the routing decision in the report, for example "on their device it
// goes: tunnel (rule work)". Without an effective route there is nothing to say and the result is
// empty.
std::string explainSentence(const json& diagnostic) {
  // Held in a named variable because tcp below refers into it.
  const json explain = embedded(member(diagnostic, "explain"));
  const json& tcp = member(explain, "tcp");
  const std::string effective = text(tcp, "effective");
  if (effective.empty()) return {};
  std::string sentence = "on their device it goes: " + effective;
  if (const std::string rule = text(tcp, "rule"); !rule.empty()) {
    sentence += fmt::format(" (rule {})", rule);
  }
  if (const std::string blocker = text(tcp, "blocked_by"); !blocker.empty()) {
    sentence += fmt::format(", blocked by {}", blocker);
  }
  return sentence;
}

// Translates the gap code into the same words the member saw in the preview. A code not listed
// here gives an empty string, and the caller then prints no warning line.
std::string gapSentence(std::string_view gap) {
  if (gap == "core_unreachable") {
    return "part of the recording is missing: trelm was not running or did not answer (the report "
           "is sent without it)";
  }
  if (gap == "record_interrupted") {
    return "part of the recording is missing: recording stopped partway (trelm restarted or "
           "stopped answering); what was recorded is below";
  }
  return {};
}

// Formats in the time zone of the machine that shows the report, not the member's. localtime_r
// fills the local struct and so avoids the static buffer that localtime shares.
std::string sentAt(std::int64_t at) {
  const std::time_t seconds = static_cast<std::time_t>(at);
  std::tm local{};
  localtime_r(&seconds, &local);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M", &local);
  return buffer;
}

void renderRecording(std::ostream& out, const json& diagnostic) {
  const json& rows = member(diagnostic, "record");
  const std::int64_t seconds = number(diagnostic, "record_seconds");
  const bool has_rows = rows.is_array() && !rows.empty();
  // Either a duration or rows is enough for the section. Time without rows still matters, as it
  // says that the member recorded and nothing connected.
  if (seconds <= 0 && !has_rows) return;
  out << fmt::format("  Recording: {} seconds of which apps connected where\n", seconds);
  if (const std::string gap = gapSentence(text(diagnostic, "record_gap")); !gap.empty()) {
    out << "    ⚠ " << gap << "\n";
  }
  if (!has_rows) out << "    (no connections recorded)\n";
  // The choice yields a json value that the loop keeps alive. The empty array stands in when rows
  // is not an array, because iterating an object or a single value would also run the loop body.
  for (const json& row : has_rows ? rows : json::array()) {
    std::string app = text(row, "app");
    if (app.empty()) app = "unknown app";
    const std::string path = upper(text(row, "path"));
    // Negative counts are raised to 0 before the cast; otherwise -1 would turn into an enormous
    // unsigned number of bytes.
    out << fmt::format("    {}  {}  ↑ {} ↓ {}", app, path,
                       observeBytes(static_cast<std::uint64_t>(std::max<std::int64_t>(0, number(row, "bytes_up")))),
                       observeBytes(static_cast<std::uint64_t>(std::max<std::int64_t>(0, number(row, "bytes_down")))));
    const json& rules = member(row, "rules");
    if (rules.is_array() && !rules.empty()) {
      std::vector<std::string> names;
      for (const json& rule : rules) names.push_back(safe(rule));
      out << "  rules " << base::JoinStrings(names, ",");
    }
    out << "\n";
    const json& dests = member(row, "dests");
    if (dests.is_array()) {
      for (const json& dest : dests) out << "      " << safe(dest) << "\n";
    }
    // The sender may have shortened the destination list; this count says by how many. Zero, or a
    // missing field, prints nothing.
    if (const std::int64_t more = number(row, "dests_more"); more > 0) {
      out << fmt::format("      (and {} more not listed)\n", more);
    }
  }
}

void renderDoctor(std::ostream& out, const json& diagnostic) {
  const json& raw = member(diagnostic, "doctor");
  // No doctor output at all leaves the section out, so that it is not mistaken for a clean result.
  if (raw.is_null() || (raw.is_string() && raw.get<std::string>().empty())) return;
  const json doctor = embedded(raw);
  std::vector<std::string> problems;
  const json& checks = member(doctor, "checks");
  for (const json& check : checks.is_array() ? checks : json::array()) {
    const json& status = member(check, "status");
    // Only the exact string "ok" is skipped. A check whose status is missing or of another type is
    // listed as a problem. A listed one reads like "warn dns: slow".
    if (status.is_string() && status.get<std::string>() == "ok") continue;
    std::string line = fmt::format("    {} {}", safe(status), text(check, "name"));
    if (const std::string detail = text(check, "detail"); !detail.empty()) line += ": " + detail;
    problems.push_back(std::move(line));
  }
  // The lines were collected first because the heading depends on whether there are any.
  if (problems.empty()) {
    out << "  Their trelm doctor: no problems\n";
    return;
  }
  out << "  Their trelm doctor (problems only):\n";
  for (const std::string& line : problems) out << line << "\n";
}

// Insists on exactly one argument and trims the spaces around it. The form of the id is checked
// later, in fleetReportsCall.
base::Result<std::string> oneReportID(const std::vector<std::string>& args) {
  if (args.size() != 1) return base::Fail(base::Error(std::string(kFleetReportIDUsage)));
  return std::string(base::TrimSpace(args.front()));
}

}  // namespace

// The common path to the Guardian for listing, showing and deleting. A successful reply is
// returned untouched; failures come back with wording meant for the admin.
base::Result<FleetResponse> fleetReportsCall(const base::Context& ctx, fleetClient& client,
                                             const FleetRequest& request) {
  // Every action but the listing names a report, so a malformed id is turned away here before a
  // request is made.
  if (request.Action != "reports" && !isReportID(request.Name)) {
    return base::Fail(base::Error(fmt::format("{} is not a report id (trelm fleet reports lists them)",
                                              base::Quote(request.Name))));
  }
  // Deleting gets six times as long. Its reply also accounts for the fleet's servers, which the
  // other two requests do not.
  const auto timeout = request.Action == "report_delete" ? std::chrono::seconds(180)
                                                         : std::chrono::seconds(30);
  auto [call_ctx, cancel] = base::WithTimeout(ctx, timeout);
  auto reply = client.Fleet(call_ctx, request);
  // Called straight after the request and before any return, so the timeout is released on success
  // and failure alike.
  cancel();
  if (reply) return reply;
  const std::string code = fleetErrorCode(reply.error());
  if (code == "fleet_report_unknown") {
    return base::Fail(base::Error(
        "there is no report with that id (it may have been deleted); trelm fleet reports lists them"));
  }
  // Both codes mean that the installed trelm does not offer this action, so they share one piece
  // of advice. Codes not handled here go to fleetRequestError.
  if (code == "fleet_unknown_action" || code == "fleet_action_unavailable") {
    return base::Fail(base::Error(
        "this machine's trelm is too old to show reports from members; update it first: sudo trelm "
        "update"));
  }
  return base::Fail(fleetRequestError(reply.error()));
}

// Prints the reports in the order given and does not sort them, so the caller has to supply them
// newest first for the heading to be true.
std::string renderFleetReports(const std::vector<guardianapi::FleetReportSummary>& reports,
                               base::TimePoint now) {
  if (reports.empty()) {
    return "No reports from members yet. trelm collects them while protection is on (trelm up).\n";
  }
  std::ostringstream out;
  out << "Reports from members (newest first):\n";
  for (const auto& report : reports) {
    // Three spaces for a read report take the width of "new", which keeps the ids in one column.
    std::vector<std::string> parts{report.Read ? "   " : "new", fleetTerminalText(report.ID, false),
                                   fleetTerminalText(report.Member, false)};
    if (!report.DeviceName.empty()) parts.push_back("on " + fleetTerminalText(report.DeviceName, false));
    std::string age = humanAge(base::TimePoint(std::chrono::seconds(report.At)), now);
    parts.push_back(age.empty() ? "just now" : age);
    if (!report.Site.empty()) parts.push_back("site " + fleetTerminalText(report.Site, false));
    if (report.HasRecord) parts.push_back("with a recording");
    out << "  " << base::JoinStrings(parts, "  ") << "\n";
    // Cleaned and trimmed before it is measured, so the limit applies to what is displayed and a
    // note of nothing but spaces prints no line. At 80 characters it is shown whole; at 81 the
    // last one gives way to "…".
    const std::string note(base::TrimSpace(fleetTerminalText(report.Note, false)));
    if (!note.empty()) {
      bool cut = false;
      const std::string shown = firstRunes(note, kListedNoteRunes, cut);
      out << "       \"" << shown << (cut ? "…" : "") << "\"\n";
    }
  }
  out << "See one: trelm fleet report show <id>   Delete one: trelm fleet report rm <id>\n";
  return out.str();
}

std::vector<std::string> fleetReportTunnelDests(std::string_view diagnostic_json) {
  const json diagnostic = parseDiagnostic(diagnostic_json);
  std::vector<std::string> dests;
  // Takes the raw string and drops it whole if it does not qualify. Cleaning it up instead could
  // produce a command for a different destination than the one recorded.
  const auto offer = [&](std::string candidate) {
    const std::string trimmed(base::TrimSpace(candidate));
    if (!isRuleDestination(trimmed)) return;
    if (std::find(dests.begin(), dests.end(), trimmed) == dests.end()) dests.push_back(trimmed);
  };
  const json explain = embedded(member(diagnostic, "explain"));
  const json& effective = member(member(explain, "tcp"), "effective");
  // text() is non-empty only when site is a string, so the get<std::string>() inside cannot throw.
  if (!text(diagnostic, "site").empty() && effective.is_string() && effective.get<std::string>() == "tunnel") {
    offer(member(diagnostic, "site").get<std::string>());
  }
  const json& rows = member(diagnostic, "record");
  for (const json& row : rows.is_array() ? rows : json::array()) {
    const json& path = member(row, "path");
    if (!path.is_string() || path.get<std::string>() != "tunnel") continue;
    const json& list = member(row, "dests");
    for (const json& dest : list.is_array() ? list : json::array()) {
      if (dest.is_string()) offer(dest.get<std::string>());
    }
  }
  return dests;
}

// Needs nothing but the JSON text, and optional lines are left out when their field is empty or 0.
// The id and sender lines are printed regardless, even with blanks in them.
std::string renderFleetReport(std::string_view diagnostic_json) {
  const json diagnostic = parseDiagnostic(diagnostic_json);
  std::ostringstream out;
  out << "Report " << text(diagnostic, "id") << "\n";
  std::string from = "  From: " + text(diagnostic, "member");
  if (const std::string device = text(diagnostic, "device_name"); !device.empty()) from += " on " + device;
  if (const std::string version = text(diagnostic, "version"); !version.empty()) {
    from += fmt::format(" (trelm {})", version);
  }
  out << from << "\n";
  if (const std::int64_t at = number(diagnostic, "at"); at != 0) out << "  Sent: " << sentAt(at) << "\n";
  // The one field read with line breaks kept. Each line of it is then indented by four spaces,
  // which sets the member's words apart from the report's own headings.
  const std::string note(base::TrimSpace(text(diagnostic, "note", true)));
  if (!note.empty()) {
    out << "  Note:\n";
    for (std::string_view line : base::Split(note, "\n")) out << "    " << line << "\n";
  }
  if (const std::string site = text(diagnostic, "site"); !site.empty()) {
    out << "  Site: " << site << "\n";
    if (const std::string sentence = explainSentence(diagnostic); !sentence.empty()) {
      out << "    " << sentence << "\n";
    }
  }
  renderRecording(out, diagnostic);
  if (const std::int64_t truncated = number(diagnostic, "truncated"); truncated > 0) {
    out << fmt::format("  ({} rows were left out to keep the report small)\n", truncated);
  }
  renderDoctor(out, diagnostic);
  // Parses the raw text again by itself. Names in its result have passed isRuleDestination, so
  // they go into the commands below as they are.
  const std::vector<std::string> dests = fleetReportTunnelDests(diagnostic_json);
  if (!dests.empty()) {
    out << "\nTo let everyone in the fleet reach one of these directly (not through the tunnel), "
           "run on this machine:\n";
    for (const std::string& dest : dests) {
      out << fmt::format("  trelm direct add {}  # make it a shared direct rule\n", dest);
    }
  }
  return out.str();
}

// Three empty lists mean that no copy is left on a server. Otherwise the local copy is gone and
// each non-empty list adds a line with its own remedy, such as "Still on: a, b" followed by what
// has to happen there.
std::string renderFleetReportDeleted(const FleetResponse& reply) {
  if (reply.UnreachableServers.empty() && reply.StaleServers.empty() && reply.CoreTooOldServers.empty()) {
    return "✓ deleted (here and on every fleet server)\n";
  }
  std::string out = "✓ deleted here.\n";
  const auto names = [](const std::vector<std::string>& list) {
    std::vector<std::string> shown;
    for (const auto& name : list) shown.push_back(fleetTerminalText(name, false));
    return base::JoinStrings(shown, ", ");
  };
  if (!reply.UnreachableServers.empty()) {
    out += fmt::format("Still on: {} — trelm removes it there once protection is on and they are reachable.\n",
                       names(reply.UnreachableServers));
  }
  if (!reply.StaleServers.empty()) {
    out += fmt::format(
        "Still on: {} — that server's trelm is too old to delete it; run trelm update on that server "
        "(trelm then removes it on its own).\n",
        names(reply.StaleServers));
  }
  if (!reply.CoreTooOldServers.empty()) {
    out += fmt::format("Still on: {} — {} (trelm then removes it on its own).\n",
                       names(reply.CoreTooOldServers),
                       "This Mac's trelm needs restarting or updating (sudo trelm update) before it "
                       "can reach these servers");
  }
  return out;
}

// The current time is passed in, so the ages shown depend on the arguments alone. Nothing is
// written to out when the call fails.
base::Status runFleetReports(const base::Context& ctx, fleetClient& client, base::TimePoint now,
                             std::ostream& out) {
  auto reply = fleetReportsCall(ctx, client, FleetRequest{.Action = "reports"});
  if (!reply) return base::Fail(reply.error());
  out << renderFleetReports(reply->Reports, now);
  return base::Ok();
}

base::Status runFleetReportShow(const base::Context& ctx, fleetClient& client,
                                const std::vector<std::string>& args, std::ostream& out) {
  auto id = oneReportID(args);
  if (!id) return base::Fail(id.error());
  auto reply = fleetReportsCall(ctx, client, FleetRequest{.Action = "report_get", .Name = *id});
  if (!reply) return base::Fail(reply.error());
  // Caught here because an empty document would otherwise be rendered as a report with blank
  // fields.
  if (reply->Report.empty()) return base::Fail(base::Error("the trelm Guardian answered without the report"));
  out << renderFleetReport(reply->Report);
  return base::Ok();
}

base::Status runFleetReportRm(const base::Context& ctx, fleetClient& client,
                              const std::vector<std::string>& args, std::ostream& out) {
  auto id = oneReportID(args);
  if (!id) return base::Fail(id.error());
  auto reply = fleetReportsCall(ctx, client, FleetRequest{.Action = "report_delete", .Name = *id});
  if (!reply) return base::Fail(reply.error());
  // Copies remaining on some servers do not count as a failure: the text names them and the
  // command still returns Ok.
  out << renderFleetReportDeleted(*reply);
  return base::Ok();
}

}  // namespace trelm::cli
