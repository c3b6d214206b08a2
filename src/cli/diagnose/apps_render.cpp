// What `trelm apps` prints: the sampled report and the socket-table look, as text or JSON.
#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "base/duration.h"
#include "base/json_reader.h"
#include "base/strings.h"
#include "cli/diagnose/apps_command.h"
#include "cli/shared/observe_bytes.h"
#include "cli/shared/terminal_text.h"

namespace trelm::cli {
namespace {

// Measured in runes of the name after escaping, not in bytes, so that non-ASCII and escaped names
// still line up.
constexpr std::size_t kNameColumn = 28;

// The transparent comparator std::less<> lets find take a string_view without building a
// std::string for the lookup.
const std::map<std::string, std::string, std::less<>>& backgroundWords() {
  static const std::map<std::string, std::string, std::less<>> words = {
      {"outside_app_bundle", "not inside an .app"},
      {"launchd", "started by launchd"},
      {"ui_element", "menu-bar only (LSUIElement)"},
      {"background_only", "background only (LSBackgroundOnly)"},
  };
  return words;
}

// A code that is not in the table gives an empty string, not an error.
std::string BackgroundWord(std::string_view code) {
  const auto found = backgroundWords().find(code);
  return found == backgroundWords().end() ? std::string() : found->second;
}

// Changes ASCII a to z only and does not depend on the locale, so the bytes of multi-byte UTF-8
// characters pass through unchanged.
std::string Upper(std::string_view text) {
  std::string upper(text);
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c); });
  return upper;
}

// A negative count is raised to 0 before the cast; otherwise -1 would become 18446744073709551615
// and print as an enormous amount.
std::string Bytes(std::int64_t count) { return observeBytes(static_cast<std::uint64_t>(std::max<std::int64_t>(count, 0))); }

// Escaping has to come before padding: one escape byte turns into the four characters \x1b, and
// padding first would leave the column too wide.
std::string NameColumn(std::string_view name) { return padRunes(terminalSafe(name), kNameColumn); }

// Rules are left out when empty, while the name and the numbers are written even when empty or
// zero.
base::json::Object RowJson(const appsRow& row) {
  base::json::Object object;
  object.Add("app", row.App);
  object.Add("conns", row.Conns);
  object.Add("bytes_up", row.BytesUp);
  object.Add("bytes_down", row.BytesDown);
  object.AddOmitEmpty("rules", base::json::ArrayOf(row.Rules));
  return object;
}

base::json::Object GroupJson(const appsGroup& group) {
  base::json::Array rows;
  for (const appsRow& row : group.Rows) rows.emplace_back(RowJson(row));
  base::json::Object object;
  object.Add("path", group.Path);
  object.Add("rows", base::json::NullIfEmpty(std::move(rows)));
  return object;
}

// Background takes precedence over BackgroundUnknown, so at most one of the two remarks is
// printed. The fan-out warning follows the flag in the audit; the threshold is merely quoted and
// not compared again here, as in 60 addresses with threshold 50.
void RenderSocketApp(std::ostream& out, const appattr::SocketApp& app, std::int64_t threshold) {
  out << fmt::format("  {} conns {:<4} addresses {:<4}", NameColumn(app.App), app.Connections, app.Remotes);
  if (app.RemotesUnknown > 0) out << fmt::format(" (+{} IPv6 not counted)", app.RemotesUnknown);
  if (app.Background) {
    std::vector<std::string> words;
    for (const std::string& why : app.BackgroundWhy) words.push_back(BackgroundWord(why));
    out << "  background: " << base::JoinStrings(words, ", ");
  } else if (app.BackgroundUnknown) {
    out << "  (could not read its Info.plist)";
  }
  out << "\n";
  if (app.Fanout) {
    out << fmt::format("    ! a background process connected to {} different addresses right now (threshold {})\n",
                       app.Remotes, threshold);
  }
}

// The reads in the braced list run in order, and the first one that fails decides the error.
// Members absent from the answer leave the defaults of SocketApp in place.
base::Result<appattr::SocketApp> ReadSocketApp(const base::json::Fields& fields) {
  appattr::SocketApp app;
  return base::json::Finished(
      base::json::FirstFailure({fields.Read("app", app.App), fields.Read("connections", app.Connections),
                                fields.Read("remotes", app.Remotes), fields.Read("remotes_unknown", app.RemotesUnknown),
                                fields.Read("background", app.Background),
                                fields.Read("background_unknown", app.BackgroundUnknown),
                                fields.Read("background_why", app.BackgroundWhy), fields.Read("fanout", app.Fanout)}),
      std::move(app));
}

}  // namespace

base::json::Object ToJson(const appsReport& report) {
  // Starts as JSON null and is replaced when the Core sent groups, which keeps "no groups member"
  // distinct from an empty list.
  base::json::Value groups = nullptr;
  if (report.Groups) {
    base::json::Array items;
    for (const appsGroup& group : *report.Groups) items.emplace_back(GroupJson(group));
    groups = std::move(items);
  }
  base::json::Object object;
  object.Add("groups", std::move(groups));
  object.Add("bytes_caveat", report.BytesCaveat);
  return object;
}

// Writes the heading, then the groups that have rows, then the caveat. The JSON form differs in
// that it also keeps groups without rows.
void renderAppsText(std::ostream& out, const appsReport& report, base::Duration window) {
  // Repeats the fallback of sampleAppTraffic, so that the heading names the window that was really
  // waited: a window of 0 prints "last 6s".
  if (window <= base::Duration::zero()) window = kAppsDefaultWindow;
  out << fmt::format("trelm apps (last {})\n", base::FormatDuration(window));
  for (const appsGroup& group : report.Groups.value_or(std::vector<appsGroup>{})) {
    if (group.Rows.empty()) continue;
    out << "  " << Upper(group.Path) << "\n";
    for (const appsRow& row : group.Rows) {
      // The widths are minimums and nothing is cut: 12345 connections overflow the four-character
      // column and push the rest of that line one place to the right.
      out << fmt::format("    {} conns {:<4} ↑ {:<9} ↓ {}", NameColumn(row.App.empty() ? "unknown app" : row.App),
                         row.Conns, Bytes(row.BytesUp), Bytes(row.BytesDown));
      // Escaping is applied to the joined text, so control characters inside a rule cannot reach
      // the terminal raw.
      if (!row.Rules.empty()) out << "  rules " << terminalSafe(base::JoinStrings(row.Rules, ","));
      out << "\n";
    }
  }
  out << "  " << report.BytesCaveat << "\n";
}

base::json::Object appSocketsJSON(const appattr::SocketAuditReport& report, std::string_view source) {
  base::json::Object object;
  object.Add("source", source);
  object.Add("sockets", appattr::ToJson(report));
  object.Add("note", kAppSocketsNote);
  return object;
}

// `source` matters here only when it is exactly "guardian", which adds the line about who read the
// table. The warning about a limited view depends on the report alone and comes first, so that the
// list below it is read with that in mind.
void renderAppSockets(std::ostream& out, const appattr::SocketAuditReport& report, std::string_view source) {
  out << "trelm apps --sockets (right now, from the system's socket table)\n";
  if (report.SeesOnlyItself) {
    out << fmt::format(
        "  macOS shows a process without admin rights only its own connections, so this is not the whole Mac.\n"
        "  Turn on trelm's background service, or run {}trelm apps --sockets\n",
        "sudo ");
  }
  if (report.Apps.empty()) out << "  no app is connected to anything right now\n";
  for (const appattr::SocketApp& app : report.Apps) RenderSocketApp(out, app, report.FanoutThreshold);
  if (report.Unnamed > 0) {
    out << fmt::format("  {} connections belong to processes that could not be named\n", report.Unnamed);
  }
  if (source == "guardian") out << "  (read by trelm's background service, which can see every process)\n";
  out << "  IP addresses only, counted not listed; right now only — nothing is sent and nothing is saved.\n";
}

// Turns the Guardian's text into the same report type that a local look yields, so the writers
// above serve both. Text that cannot be parsed, or a member of the wrong type, gives an error and
// no partial report.
base::Result<appattr::SocketAuditReport> parseAppSockets(std::string_view text) {
  // Declared before `fields`, and so outlives it.
  nlohmann::json tree;
  auto fields = base::json::ParseFields(text, "appSocketsResponse", tree);
  if (!fields) return base::Fail(fields.error());
  appattr::SocketAuditReport report;
  return base::json::Finished(
      base::json::FirstFailure({base::json::ReadRecords(*fields, "apps", "SocketApp", ReadSocketApp, report.Apps),
                                fields->Read("unnamed", report.Unnamed),
                                fields->Read("fanout_threshold", report.FanoutThreshold),
                                fields->Read("sees_only_itself", report.SeesOnlyItself)}),
      std::move(report));
}

}  // namespace trelm::cli
