// The administrator's report book on disk: one file per collected report under "reports"
// in the fleet folder, with a read mark, and "report-deletes.json" with the tombstones of
// reports the administrator deleted and the records of reports evicted to keep at most 200.
// fleetReportsMu guards both together and is never held with fleetAdminMu.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "fleet/records.h"
#include "guardian/fleet/admin_state.h"
#include "guardianapi/fleet.h"

namespace trelm::guardian {

inline constexpr std::size_t kReportsKept = 200;
inline constexpr std::int64_t kTombstoneKeepSeconds = 30 * 86400;
inline constexpr std::int64_t kEvictionMisses = 3;

struct storedReport {
  std::string member;
  std::string source;
  std::int64_t received_at = 0;
  bool read = false;
  fleet::Diagnostic report;
};

struct reportTombstone {
  std::int64_t at = 0;
  std::vector<std::string> pending;
  bool operator==(const reportTombstone&) const = default;
};

struct evictedReport {
  std::int64_t at = 0;
  std::string source;
  std::int64_t misses = 0;
  bool operator==(const evictedReport&) const = default;
};

struct reportDeletes {
  std::map<std::string, reportTombstone> deleted;
  std::map<std::string, evictedReport> evicted_reports;
  bool operator==(const reportDeletes&) const = default;
};

std::mutex& fleetReportsMu();

std::string fleetReportsDir(std::string_view config_path);
std::string fleetReportPath(std::string_view config_path, std::string_view id);
std::string fleetReportDeletesPath(std::string_view config_path);

// A missing file is the empty book; the legacy "evicted" table becomes eviction records.
base::Result<reportDeletes> loadReportDeletes(const std::string& config_path);
base::Status saveReportDeletes(const std::string& config_path, const reportDeletes& book);
// Report files in name order; an unreadable folder lists none.
std::vector<std::string> storedReportIDs(const std::string& config_path);
// errFleetReportUnknown for a missing file.
base::Result<storedReport> loadStoredReport(const std::string& config_path, const std::string& id);
base::Status saveStoredReport(const std::string& config_path, const std::string& id, const storedReport& report);

// Drops the oldest reports beyond 200 (by received_at, then id) and records each evicted
// one in `book`; the number evicted.
std::size_t evictOldReports(const std::string& config_path, reportDeletes& book, std::int64_t now);

// What pruning needs of a round: the servers read without error and the evicted ids found
// still listed.
struct pruneInput {
  std::vector<std::string> read_servers;
  std::vector<std::string> listed_evicted;
};
// Drops fully erased tombstones older than 30 days and settles the eviction records' misses;
// whether anything changed.
bool pruneReportBook(reportDeletes& book, const pruneInput& round, const adminState& admin, std::int64_t now);

// Line breaks and tabs become spaces, other control and format characters go (the
// zero-width joiner stays), trimmed, then cut to `max_chars` code points.
std::string cleanReportText(std::string_view text, std::size_t max_chars);

// The summaries of `reports` (id → report), newest received first, then newest report, then id.
std::vector<guardianapi::FleetReportSummary> reportSummariesOf(const std::map<std::string, storedReport>& reports);

}  // namespace trelm::guardian
