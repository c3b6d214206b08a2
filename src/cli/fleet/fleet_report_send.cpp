/*
 * Builds a problem report on this device, shows it to the person and sends it to the fleet's admin
 * through the Guardian. runFleetReport checks the options and the membership first, then may
 * record app traffic, trims the draft to size, prints the preview and sends that same draft once
 * the person agrees. recordAppTraffic polls the core and feeds each reading through rowsOf into a
 * recordMerge, which keeps one row per path and app. A recording that breaks off is not an error:
 * the draft carries a gap code, and the preview explains it.
 */
#include "cli/fleet/fleet_report_send.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/strings.h"
#include "cli/shared/observe_bytes.h"
#include "fleet/cap.h"

namespace trelm::cli {
namespace {

using guardianapi::FleetRecordRow;
using guardianapi::FleetReportDraft;
using guardianapi::FleetRequest;
using nlohmann::json;

constexpr auto kRecordStep = std::chrono::seconds(10);

// Counts UTF-8 characters by skipping continuation bytes, which have the form 10xxxxxx. "é" is the
// bytes C3 A9: C3 is counted, A9 is not, so the result is 1.
std::size_t runeCount(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(
      text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Anything but an array gives an empty list, and items that are not strings are skipped. rowsOf
// relies on this when it passes a null for a missing key.
std::vector<std::string> strings(const json& list) {
  std::vector<std::string> out;
  if (!list.is_array()) return out;
  for (const json& item : list) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

// A missing key or a value that is not an integer, such as 1.5 or "3", reads as 0.
std::int64_t integer(const json& object, const char* key) {
  auto found = object.find(key);
  return found != object.end() && found->is_number_integer() ? found->get<std::int64_t>() : 0;
}

std::string textOf(const json& object, const char* key) {
  auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// Flattens groups of rows into one list. The path is stored on the group, so it is copied to each
// of its rows. A group or row of the wrong shape is skipped without losing the others.
std::vector<FleetRecordRow> rowsOf(const json& report) {
  std::vector<FleetRecordRow> rows;
  if (!report.is_object()) return rows;
  const auto groups = report.find("groups");
  if (groups == report.end() || !groups->is_array()) return rows;
  for (const json& group : *groups) {
    if (!group.is_object()) continue;
    const auto members = group.find("rows");
    if (members == group.end() || !members->is_array()) continue;
    for (const json& row : *members) {
      if (!row.is_object()) continue;
      rows.push_back({.App = textOf(row, "app"),
                      .Path = textOf(group, "path"),
                      .Dests = strings(row.value("dests", json())),
                      .DestsMore = integer(row, "dests_more"),
                      .BytesUp = integer(row, "bytes_up"),
                      .BytesDown = integer(row, "bytes_down"),
                      .Rules = strings(row.value("rules", json()))});
    }
  }
  return rows;
}

// An answer alone is not enough: the core must also be subscribed to the traffic and report no
// error.
bool usable(const base::Result<coreapi::AppTrafficResponse>& reading) {
  return reading && reading->Subscribed && reading->Error.empty();
}

// Changes ASCII letters only, so the result does not depend on the locale and other UTF-8 bytes
// stay intact.
std::string upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// An empty or unknown gap code gives no line at all, so callers can append the result without a
// test.
std::string gapLine(std::string_view gap) {
  if (gap == "core_unreachable") {
    return "    ⚠ part of the recording is missing: trelm was not running or did not answer (the report is sent "
           "without it)\n";
  }
  if (gap == "record_interrupted") {
    return "    ⚠ part of the recording is missing: recording stopped partway (trelm restarted or stopped "
           "answering); what was recorded is below\n";
  }
  return {};
}

// Negative counts are shown as 0. Without the clamp, the cast to unsigned would turn -1 into an
// enormous number.
std::string bytes(std::int64_t count) { return observeBytes(static_cast<std::uint64_t>(std::max<std::int64_t>(0, count))); }

// The size limit works on fleet::Diagnostic, so the rows are copied there and back. Only the rows
// and the count of those left out return to the draft. It has to run before the preview, or the
// person would agree to something other than what is sent.
void capDraft(FleetReportDraft& draft) {
  fleet::Diagnostic diagnostic{.note = draft.Note};
  for (const auto& row : draft.Record) {
    diagnostic.record.push_back({.app = row.App, .path = row.Path, .dests = row.Dests, .dests_more = row.DestsMore,
                                 .bytes_up = row.BytesUp, .bytes_down = row.BytesDown, .rules = row.Rules});
  }
  fleet::CapDiagnostic(diagnostic);
  draft.Record.clear();
  for (const auto& row : diagnostic.record) {
    draft.Record.push_back({.App = row.app, .Path = row.path, .Dests = row.dests, .DestsMore = row.dests_more,
                            .BytesUp = row.bytes_up, .BytesDown = row.bytes_down, .Rules = row.rules});
  }
  draft.Truncated = diagnostic.truncated;
}

}  // namespace

// Readings repeat what earlier ones showed, so counters take the largest value instead of a sum:
// 100, 250 and 250 bytes give 250, not 600. Destinations and rules are added once each, in the
// order first seen.
void recordMerge::add(const std::vector<FleetRecordRow>& rows) {
  for (const FleetRecordRow& row : rows) {
    std::string key = row.Path;
    // The zero byte keeps the two parts of the key apart; without it, path "a" with app "bc" and
    // path "ab" with app "c" would share a row.
    key.push_back('\0');
    key += row.App;
    auto [stored, fresh] = by_key_.try_emplace(key, FleetRecordRow{.App = row.App, .Path = row.Path});
    if (fresh) order_.push_back(key);
    FleetRecordRow& merged = stored->second;
    for (const auto& dest : row.Dests) {
      if (std::find(merged.Dests.begin(), merged.Dests.end(), dest) == merged.Dests.end()) merged.Dests.push_back(dest);
    }
    for (const auto& rule : row.Rules) {
      if (std::find(merged.Rules.begin(), merged.Rules.end(), rule) == merged.Rules.end()) merged.Rules.push_back(rule);
    }
    merged.DestsMore = std::max(merged.DestsMore, row.DestsMore);
    merged.BytesUp = std::max(merged.BytesUp, row.BytesUp);
    merged.BytesDown = std::max(merged.BytesDown, row.BytesDown);
  }
}

// Puts the rows with the most traffic, up and down together, first. The sort is stable, so rows
// with equal totals stay in the order they first appeared.
std::vector<FleetRecordRow> recordMerge::rows() const {
  std::vector<FleetRecordRow> rows;
  for (const auto& key : order_) rows.push_back(by_key_.at(key));
  std::stable_sort(rows.begin(), rows.end(), [](const FleetRecordRow& a, const FleetRecordRow& b) {
    return a.BytesUp + a.BytesDown > b.BytesUp + b.BytesDown;
  });
  return rows;
}

recording recordAppTraffic(const std::function<base::Result<coreapi::AppTrafficResponse>()>& fetch,
                           const std::function<void(std::chrono::nanoseconds)>& sleep, std::int64_t seconds) {
  if (seconds < 1) return {};
  // Asked once before any waiting, so a core that does not answer is noticed at once and not after
  // the first step. The rows of this reading are not used.
  const auto probe = fetch();
  if (!probe) return {.gap = "core_unreachable"};
  if (!usable(probe)) return {.gap = "record_interrupted"};
  recordMerge merge;
  std::chrono::nanoseconds left = std::chrono::seconds(seconds);
  std::chrono::nanoseconds elapsed{0};
  while (left > std::chrono::nanoseconds(0)) {
    // The last step is cut to what is left: 25 seconds become steps of 10, 10 and 5, with a
    // reading after each.
    const std::chrono::nanoseconds step = std::min<std::chrono::nanoseconds>(left, kRecordStep);
    sleep(step);
    const auto reading = fetch();
    elapsed += step;
    if (!usable(reading)) {
      // What was merged so far is kept. The failed step counts as elapsed, so a failure at the
      // second reading of a 25-second recording returns 20 seconds and the rows of the first
      // reading.
      return {merge.rows(), "record_interrupted",
              std::chrono::duration_cast<std::chrono::seconds>(elapsed).count()};
    }
    merge.add(rowsOf(reading->Report));
    left -= step;
  }
  return {merge.rows(), "", std::chrono::duration_cast<std::chrono::seconds>(elapsed).count()};
}

std::string renderReportPreview(const FleetReportDraft& draft) {
  std::string out = "This is what will be sent to your admin:\n";
  if (draft.Note.empty()) {
    out += "  Note: (none)\n";
  } else {
    out += "  Note:\n";
    for (std::string_view line : base::Split(draft.Note, "\n")) out += fmt::format("    {}\n", line);
  }
  if (!draft.Site.empty()) {
    out += fmt::format("  Site: {}\n", draft.Site);
    out += "    trelm adds how it routes this site: the domain and IP it decided on, which of your rules matched (if "
           "any),\n    and whether it goes through the tunnel, direct, or is blocked, with that rule's success counts.\n";
  }
  // A recording that ran but saw nothing still gets its own section, which says that no
  // connections were recorded. The gap line appears in both branches, so a recording that failed
  // at its first probe is explained as well.
  if (draft.RecordSeconds > 0 || !draft.Record.empty()) {
    out += fmt::format("  Recording: {} seconds of which apps connected where\n", draft.RecordSeconds);
    out += gapLine(draft.RecordGap);
    if (draft.Record.empty()) out += "    (no connections recorded)\n";
    for (const auto& row : draft.Record) {
      out += fmt::format("    {}  {}  ↑ {} ↓ {}", row.App.empty() ? "unknown app" : row.App, upper(row.Path),
                         bytes(row.BytesUp), bytes(row.BytesDown));
      if (!row.Rules.empty()) out += "  rules " + base::JoinStrings(row.Rules, ",");
      out += "\n";
      for (const auto& dest : row.Dests) out += fmt::format("      {}\n", dest);
      if (row.DestsMore > 0) out += fmt::format("      (and {} more not listed)\n", row.DestsMore);
    }
    if (draft.Truncated > 0) {
      out += fmt::format(
          "    ({} more apps were recorded but left out to keep the report small; your admin is told how many)\n",
          draft.Truncated);
    }
  } else {
    out += "  Recording: none\n";
    out += gapLine(draft.RecordGap);
  }
  out += "  trelm also adds its own check of this machine (trelm doctor), with addresses and links removed.\n";
  out += "  Nothing else is sent: no server links or passwords, and not where programs are installed.\n";
  return out;
}

// Two situations get wording of their own for reports: a removed member, and a Guardian that does
// not know or offer the action. Other errors go on to fleetRequestError.
base::Error fleetReportSendError(const base::Error& err) {
  const std::string code = fleetErrorCode(err);
  if (code == "fleet_member_revoked") {
    return base::Error("Your admin removed you; this Mac no longer follows their servers. The report was not sent.");
  }
  if (code == "fleet_unknown_action" || code == "fleet_action_unavailable") {
    return base::Error("this device's trelm is too old to send reports to your admin; update it first: sudo trelm update");
  }
  return fleetRequestError(err);
}

// The cheap checks come first, so a bad option, a long note or a missing fleet is reported before
// the person spends time on a recording. The note is measured after trimming, so blanks around it
// do not count.
base::Status runFleetReport(const base::Context& ctx, const fleetReportDeps& deps, const fleetReportOptions& options) {
  std::ostream& out = *deps.out;
  if (options.Record < 0 || options.Record > kMaxReportRecordSeconds) {
    return base::Fail(base::Error(fmt::format("--record is at most {} seconds", kMaxReportRecordSeconds)));
  }
  FleetReportDraft draft{.Note = std::string(base::TrimSpace(options.Note)),
                         .Site = std::string(base::TrimSpace(options.Site))};
  if (const std::size_t runes = runeCount(draft.Note); runes > kMaxReportNoteRunes) {
    return base::Fail(base::Error(fmt::format("the note is {} characters; at most {}", runes, kMaxReportNoteRunes)));
  }
  auto status = fleetCall(ctx, *deps.client, FleetRequest{.Action = "status"});
  if (!status) return base::Fail(status.error());
  if (status->MemberOf.empty()) {
    return base::Fail(base::Error("this machine is not in a fleet, so there is no admin to send a report to"));
  }
  if (status->MemberRevoked) {
    return base::Fail(base::Error(
        "Your admin removed you; this Mac no longer follows their servers. There is no admin to send a report to; "
        "trelm fleet leave clears this."));
  }
  // Refers into status, which therefore has to stay alive and unchanged until the last message.
  const std::string& admin = status->MemberOf;
  if (options.Record > 0) {
    out << fmt::format("Recording which apps connect where for {} seconds; use the app that has the problem now…\n",
                       options.Record);
    recording recorded = recordAppTraffic(deps.fetch, deps.sleep, options.Record);
    draft.Record = std::move(recorded.rows);
    draft.RecordGap = std::move(recorded.gap);
    draft.RecordSeconds = recorded.seconds;
  }
  capDraft(draft);
  out << renderReportPreview(draft);
  // Only the question is skipped by Yes; the preview is printed either way.
  if (!options.Yes) {
    auto agreed = deps.confirm(fmt::format("Send this to {}?", admin));
    if (!agreed) {
      return base::Fail(base::Errorf("{}; to send without being asked: trelm fleet report … --yes", agreed.error()));
    }
    if (!*agreed) return base::Fail(base::Error("not sent"));
  }
  // The 180-second limit covers only the sending, not the recording or the time the person takes
  // to answer.
  auto [send_ctx, cancel] = base::WithTimeout(ctx, std::chrono::seconds(180));
  auto sent = deps.client->Fleet(send_ctx, FleetRequest{.Action = "report_send", .Report = draft});
  cancel();
  if (!sent) return base::Fail(fleetReportSendError(sent.error()));
  // A queued report is also a success, but its message must not claim it was sent. Any value other
  // than these two is shown as ordinary delivery.
  if (sent->Delivered == "other") {
    out << fmt::format("✓ sent to {} (through another of their servers: the one you use is not reachable right now)\n", admin);
  } else if (sent->Delivered == "queued") {
    out << fmt::format("Saved on this machine: trelm sends it to {} once protection is on and the server is reachable again.\n", admin);
  } else {
    out << fmt::format("✓ sent to {}\n", admin);
  }
  return base::Ok();
}

}  // namespace trelm::cli
