/*
 * Keeps the report book in files: it turns reports, tombstones and eviction records into JSON and
 * back, and holds the rules for evicting, pruning and summarising them. The functions that take a
 * reportDeletes change only the copy in memory, so a caller loads it, passes it through eviction
 * and pruning, and then saves it. None of the functions here takes fleetReportsMu; the caller must
 * hold it from load to save, or a concurrent change is overwritten.
 */
#include "guardian/fleet/report_book.h"

#include <algorithm>
#include <filesystem>
#include <set>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/json_reader.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "coreapi/blob_via_types.h"
#include "fleetfile/fleetfile.h"
#include "guardian/fleet/fleet_collector.h"
#include "guardian/fleet/member_record.h"

namespace trelm::guardian {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;

// 4 << 20 is 4,194,304 bytes, the limit loadStoredReport sets for one report file.
constexpr std::size_t kReportFileMaxBytes = 4 << 20;
constexpr std::size_t kNoteChars = 200;
constexpr std::size_t kSiteChars = 255;

fs::path FleetDir(std::string_view config_path) { return fs::path(config_path).parent_path() / "fleet"; }

// "deleted" is written even when it is empty, while "evicted_reports" appears only when it has
// entries. Within an entry, an empty pending list, an empty source and zero misses are left out,
// and DecodeDeletes then has to get by with the defaults of the structs.
json::Value DeletesJSON(const reportDeletes& book) {
  json::Object deleted = json::Map();
  for (const auto& [id, stone] : book.deleted) {
    deleted.Add(id, json::Object().Add("at", stone.at).AddOmitEmpty("pending", json::ArrayOf(stone.pending)));
  }
  json::Object evicted = json::Map();
  for (const auto& [id, record] : book.evicted_reports) {
    evicted.Add(id, json::Object()
                        .Add("at", record.at)
                        .AddOmitEmpty("source", record.source)
                        .AddOmitEmpty("misses", record.misses));
  }
  json::Object out;
  out.Add("deleted", std::move(deleted));
  if (!book.evicted_reports.empty()) out.Add("evicted_reports", std::move(evicted));
  return out;
}

// The first member that does not decode fails the whole book. A partly read book must not get out,
// because saving it again would lose the tombstones that were skipped.
base::Result<reportDeletes> DecodeDeletes(std::string_view text) {
  nlohmann::json tree;
  auto fields = json::ParseFields(text, "reportDeletes", tree);
  if (!fields) return base::Fail(fields.error());
  reportDeletes book;
  auto deleted = fields->Object("deleted", "reportDeletes.deleted");
  if (!deleted) return base::Fail(deleted.error());
  for (const auto& [id, value] : deleted->json().items()) {
    auto stone = json::Fields::Of(value, "reportTombstone");
    if (!stone) return base::Fail(stone.error());
    reportTombstone t;
    if (auto read = json::FirstFailure({stone->Read("at", t.at), stone->Read("pending", t.pending)}); !read) {
      return base::Fail(read.error());
    }
    book.deleted[id] = std::move(t);
  }
  auto evicted = fields->Object("evicted_reports", "reportDeletes.evicted_reports");
  if (!evicted) return base::Fail(evicted.error());
  for (const auto& [id, value] : evicted->json().items()) {
    auto record = json::Fields::Of(value, "evictedReport");
    if (!record) return base::Fail(record.error());
    evictedReport e;
    if (auto read = json::FirstFailure(
            {record->Read("at", e.at), record->Read("source", e.source), record->Read("misses", e.misses)});
        !read) {
      return base::Fail(read.error());
    }
    book.evicted_reports[id] = std::move(e);
  }
  // The legacy table maps an id straight to a time and is read last. try_emplace leaves an
  // existing record alone, so an id with 78 here and {"at": 5, "source": "s"} in "evicted_reports"
  // keeps 5 and its source. An id found only here gets a record without a source, which
  // pruneReportBook counts by a rule of its own.
  std::map<std::string, std::int64_t> legacy;
  if (auto read = fields->Read("evicted", legacy); !read) return base::Fail(read.error());
  for (const auto& [id, at] : legacy) book.evicted_reports.try_emplace(id, evictedReport{.at = at});
  return book;
}

json::Value StoredJSON(const storedReport& stored) {
  json::Object out;
  out.Add("member", stored.member).Add("source", stored.source).Add("received_at", stored.received_at).Add(
      "read", stored.read);
  if (auto report = fleet::ToJSON(stored.report)) {
    out.Add("report", std::move(*report));
  } else {
    out.Add("report", nullptr);
  }
  return out;
}

// Covers the C0 controls, DEL with the C1 controls, and a table of inclusive ranges of format
// characters. The direction override U+202E, for example, falls in 0x202A to 0x202E. The
// zero-width joiner U+200D is inside 0x200B to 0x200F too, so a caller that wants to keep it has
// to test for it first.
bool IsControlOrFormat(char32_t c) {
  if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) return true;
  static constexpr std::pair<char32_t, char32_t> kFormat[] = {
      {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
      {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},   {0x200B, 0x200F},   {0x202A, 0x202E},
      {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
      {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
      {0xE0020, 0xE007F},
  };
  return std::any_of(std::begin(kFormat), std::end(kFormat),
                     [c](const auto& range) { return c >= range.first && c <= range.second; });
}

}  // namespace

// A function-local static gives the whole process one mutex, created on first use, so other static
// objects may call this during start-up.
std::mutex& fleetReportsMu() {
  static std::mutex mu;
  return mu;
}

std::string fleetReportsDir(std::string_view config_path) { return (FleetDir(config_path) / "reports").string(); }

std::string fleetReportPath(std::string_view config_path, std::string_view id) {
  return (fs::path(fleetReportsDir(config_path)) / fmt::format("{}.json", id)).string();
}

std::string fleetReportDeletesPath(std::string_view config_path) {
  return (FleetDir(config_path) / "report-deletes.json").string();
}

base::Result<reportDeletes> loadReportDeletes(const std::string& config_path) {
  const std::string path = fleetReportDeletesPath(config_path);
  std::error_code ec;
  // Only a definite "not there" gives the empty book. If the check itself fails, the read below
  // goes ahead and reports the error, since an empty book returned by mistake could be saved over
  // the real tombstones.
  if (!fs::exists(path, ec) && !ec) return reportDeletes{};
  auto bytes = base::ReadFileLimited(path, fleetfile::kMaxRecordBytes);
  if (!bytes) return base::Fail(bytes.error());
  return DecodeDeletes(*bytes);
}

base::Status saveReportDeletes(const std::string& config_path, const reportDeletes& book) {
  return saveFleetSecret(fleetReportDeletesPath(config_path), DeletesJSON(book));
}

// A file counts only if its name is a valid blob id followed by ".json", so temporary or foreign
// files in the folder are never loaded or evicted. The contents are not looked at: a file that
// does not decode is listed as well.
std::vector<std::string> storedReportIDs(const std::string& config_path) {
  std::vector<std::string> ids;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(fleetReportsDir(config_path), ec)) {
    if (entry.is_directory(ec)) continue;
    const std::string name = entry.path().filename().string();
    if (!name.ends_with(".json")) continue;
    std::string id = name.substr(0, name.size() - 5);
    if (coreapi::ValidBlobID(id)) ids.push_back(std::move(id));
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

base::Result<storedReport> loadStoredReport(const std::string& config_path, const std::string& id) {
  const std::string path = fleetReportPath(config_path, id);
  std::error_code ec;
  // As with the deletes file, a failed check is not taken for a missing report but left to the
  // read below.
  if (!fs::exists(path, ec) && !ec) return base::Fail(errFleetReportUnknown);
  auto bytes = base::ReadFileLimited(path, kReportFileMaxBytes);
  if (!bytes) return base::Fail(bytes.error());
  nlohmann::json tree;
  auto fields = json::ParseFields(*bytes, "storedReport", tree);
  if (!fields) return base::Fail(fields.error());
  storedReport stored;
  if (auto read = json::FirstFailure({fields->Read("member", stored.member), fields->Read("source", stored.source),
                                      fields->Read("received_at", stored.received_at),
                                      fields->Read("read", stored.read)});
      !read) {
    return base::Fail(read.error());
  }
  // The nested report is turned back into text because DecodeDiagnostic takes JSON text. A report
  // that is absent, null or of another type is an error, not an empty diagnostic.
  const auto report = fields->json().find("report");
  if (report == fields->json().end() || !report->is_object()) {
    return base::Fail(base::Errorf("fleet report {} holds no report", id));
  }
  auto diagnostic = fleet::DecodeDiagnostic(report->dump());
  if (!diagnostic) return base::Fail(diagnostic.error());
  stored.report = std::move(*diagnostic);
  return stored;
}

base::Status saveStoredReport(const std::string& config_path, const std::string& id, const storedReport& report) {
  return saveFleetSecret(fleetReportPath(config_path, id), StoredJSON(report));
}

// Only reports that load are counted against the limit. With 190 good files and 60 that do not
// decode, the folder holds 250 but nothing is evicted, and the damaged files stay. The caller must
// save the book when the result is not 0, or the records of the removed reports are lost.
std::size_t evictOldReports(const std::string& config_path, reportDeletes& book, std::int64_t now) {
  const std::vector<std::string> ids = storedReportIDs(config_path);
  if (ids.size() <= kReportsKept) return 0;
  struct loaded {
    std::string id;
    std::int64_t received_at;
    std::string source;
  };
  std::vector<loaded> reports;
  for (const std::string& id : ids) {
    if (auto stored = loadStoredReport(config_path, id)) {
      reports.push_back({id, stored->received_at, stored->source});
    }
  }
  // This return also protects the loop below: the sizes are unsigned, so subtracting 200 from a
  // smaller count would wrap to a huge number.
  if (reports.size() <= kReportsKept) return 0;
  std::sort(reports.begin(), reports.end(), [](const loaded& a, const loaded& b) {
    return a.received_at != b.received_at ? a.received_at < b.received_at : a.id < b.id;
  });
  std::size_t evicted = 0;
  for (std::size_t i = 0; i < reports.size() - kReportsKept; ++i) {
    std::error_code ec;
    fs::remove(fleetReportPath(config_path, reports[i].id), ec);
    // A report whose file could not be removed gets no eviction record, so the next call finds it
    // and tries again.
    if (ec) continue;
    book.evicted_reports[reports[i].id] = evictedReport{.at = now, .source = reports[i].source};
    ++evicted;
  }
  if (evicted > 0) base::Log("guardian_fleet_reports_evicted count={}", evicted);
  return evicted;
}

// Two separate passes. A tombstone goes only when no server is pending and it is more than 30 days
// old; one that still waits for a server is kept whatever its age. An eviction record goes once
// its misses reach 3.
bool pruneReportBook(reportDeletes& book, const pruneInput& round, const adminState& admin, std::int64_t now) {
  bool changed = false;
  for (auto it = book.deleted.begin(); it != book.deleted.end();) {
    if (it->second.pending.empty() && it->second.at < now - kTombstoneKeepSeconds) {
      it = book.deleted.erase(it);
      changed = true;
    } else {
      ++it;
    }
  }
  std::set<std::string> servers;
  for (const adminServer& server : admin.servers) servers.insert(server.id);
  const std::set<std::string> listed(round.listed_evicted.begin(), round.listed_evicted.end());
  const std::set<std::string> read(round.read_servers.begin(), round.read_servers.end());
  for (auto it = book.evicted_reports.begin(); it != book.evicted_reports.end();) {
    evictedReport& record = it->second;
    // The order of the cases matters. Being listed proves that a server still holds the report, so
    // it resets the misses even when the source has left the fleet. Changed is set only if there
    // were misses to reset, which avoids a needless write.
    if (listed.contains(it->first)) {
      changed = changed || record.misses != 0;
      record.misses = 0;
    } else if (!record.source.empty() && !servers.empty() && !servers.contains(record.source)) {
      record.misses = kEvictionMisses;
      // A miss counts only when the source was read in this round without listing the report. A
      // record without a source takes a miss whenever some server was read. If the source was not
      // read, the count stays as it is.
      changed = true;
    } else if ((!record.source.empty() && read.contains(record.source)) || (record.source.empty() && !read.empty())) {
      ++record.misses;
      changed = true;
    }
    if (record.misses >= kEvictionMisses) {
      it = book.evicted_reports.erase(it);
    } else {
      ++it;
    }
  }
  return changed;
}

std::string cleanReportText(std::string_view text, std::size_t max_chars) {
  std::string mapped;
  for (std::size_t at = 0; at < text.size();) {
    auto rune = base::DecodeRune(text.substr(at));
    if (!rune) {  // not UTF-8: dropped, so that a summary is always valid text
      ++at;
      continue;
    }
    const char32_t c = rune->rune;
    if (c == '\n' || c == '\r' || c == '\t') {
      mapped.push_back(' ');
    } else if (c == 0x200D || !IsControlOrFormat(c)) {
      mapped.append(text.substr(at, rune->width));
    }
    at += rune->width;
  }
  // Trimming comes before the cut, so the result may still end in a space: "abc def" cut to 4
  // gives "abc ".
  const std::string_view trimmed = base::TrimUnicodeSpace(mapped);
  std::string out;
  std::size_t chars = 0;
  for (std::size_t at = 0; at < trimmed.size() && chars < max_chars; ++chars) {
    // The mapped text holds only what decoded once already, so the result is used unchecked.
    // Stepping by whole code points keeps the cut from splitting one.
    const std::size_t width = base::DecodeRune(trimmed.substr(at))->width;
    out.append(trimmed.substr(at, width));
    at += width;
  }
  return out;
}

std::vector<guardianapi::FleetReportSummary> reportSummariesOf(const std::map<std::string, storedReport>& reports) {
  // received_at decides the order but has no place in the summary, so it travels beside it until
  // the sort is done.
  struct row {
    std::int64_t received_at;
    guardianapi::FleetReportSummary summary;
  };
  std::vector<row> rows;
  for (const auto& [id, stored] : reports) {
    const fleet::Diagnostic& d = stored.report;
    rows.push_back({stored.received_at,
                    {.ID = id,
                     .Member = stored.member,
                     .DeviceName = cleanDeviceName(d.device_name),
                     .At = d.at,
                     .Note = cleanReportText(d.note, kNoteChars),
                     .Site = cleanReportText(d.site, kSiteChars),
                     .HasRecord = d.record_seconds >= 1 || !d.record.empty(),
                     .Read = stored.read}});
  }
  std::sort(rows.begin(), rows.end(), [](const row& a, const row& b) {
    if (a.received_at != b.received_at) return a.received_at > b.received_at;
    if (a.summary.At != b.summary.At) return a.summary.At > b.summary.At;
    return a.summary.ID < b.summary.ID;
  });
  std::vector<guardianapi::FleetReportSummary> out;
  for (row& r : rows) out.push_back(std::move(r.summary));
  return out;
}

}  // namespace trelm::guardian
