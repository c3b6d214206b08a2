/*
 * Edits the route record as whole lists: add and remove read the file, change the list in memory
 * and hand it to save, which alone decides between writing and removing the file. These rounds
 * take no lock, so two of them on one path must not overlap. dropBypassRoutesNotIn deletes routes
 * first and edits the record afterwards, so a crash in between leaves entries whose routes are
 * gone, and the next attempt clears those as not in the table.
 */
#include "supervisor/bypass/bypass_ledger.h"

#include <algorithm>
#include <filesystem>
#include <set>

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/log.h"
#include "base/strings.h"
#include "hostnet/route_change.h"
#include "supervisor/bypass/route_batch.h"

namespace trelm::supervisor::detail {
namespace {

constexpr std::size_t kMaxRecordBytes = 1 << 20;

std::string BaseName(const std::string& path) { return std::filesystem::path(path).filename().string(); }

// No routes, no record: a missing file is what every reader takes for none.
void RemoveRecord(const std::string& path) {
  std::error_code failed;
  // The error_code form does not throw, and a file that is already missing is not an error, so
  // clearing an empty record twice logs nothing.
  std::filesystem::remove(path, failed);
  if (failed) {
    base::Log("could not record the bypass routes trelm installed ({}): {}", BaseName(path), failed.message());
  }
}

}  // namespace

std::vector<std::string> bypassLedger::load() const {
  auto data = base::ReadFileLimited(path_, kMaxRecordBytes);
  if (!data) return {};
  return decodeBypassRecord(*data);
}

void bypassLedger::save(std::vector<std::string> cidrs) const {
  std::sort(cidrs.begin(), cidrs.end());
  cidrs.erase(std::unique(cidrs.begin(), cidrs.end()), cidrs.end());
  if (cidrs.empty()) {
    RemoveRecord(path_);
    return;
  }
  // The routes die with the machine, so the record needs no flush: only a whole file. Anyone
  // sees these routes in the routing table, so the record is readable too: the owner's doctor
  // holds it against the table without root.
  base::WriteOptions options;
  options.mode = 0644;
  options.sync_file = false;
  options.sync_dir = false;
  options.temp_prefix = BaseName(path_) + ".";
  if (auto written = base::WriteFileAtomic(path_, nlohmann::json(cidrs).dump(), options); !written) {
    base::Log("could not record the bypass routes trelm installed ({}): {}", BaseName(path_), written.error());
  }
}

void bypassLedger::add(const std::vector<std::string>& cidrs) const {
  if (cidrs.empty()) return;
  auto recorded = load();
  recorded.insert(recorded.end(), cidrs.begin(), cidrs.end());
  save(std::move(recorded));
}

void bypassLedger::remove(const std::vector<std::string>& cidrs) const {
  const std::set<std::string> removed(cidrs.begin(), cidrs.end());
  std::vector<std::string> kept;
  for (auto& entry : load()) {
    if (!removed.contains(entry)) kept.push_back(std::move(entry));
  }
  save(std::move(kept));
}

bypassLedger darwinBypassLedger() { return bypassLedger(std::string(kBypassRoutesPath)); }

std::vector<std::string> bypassDeleteArgs(const std::string& cidr) {
  if (cidr.find(':') != std::string::npos) return {"-n", "delete", "-inet6", "-net", cidr};
  return {"-n", "delete", "-net", cidr};
}

std::vector<std::string> dropBypassRoutesNotIn(
    const bypassLedger& record, const std::vector<std::string>& keep,
    const std::function<base::Status(const std::vector<std::string>&)>& run) {
  const std::set<std::string> kept(keep.begin(), keep.end());
  std::vector<std::string> entries;
  std::set<std::string> seen;
  for (auto& entry : record.load()) {
    // The file may repeat an entry, as load does not drop duplicates; one delete per entry keeps
    // two threads from racing for the same route.
    if (!kept.contains(entry) && seen.insert(entry).second) entries.push_back(std::move(entry));
  }
  enum class outcome { deleted, absent, failed };
  // Each call writes just its own slot, so the threads need no lock, and an entry counts as failed
  // until its delete says otherwise.
  std::vector<outcome> outcomes(entries.size(), outcome::failed);
  forEachRouteConcurrently(entries.size(), [&](std::size_t i) {
    auto deleted = run(bypassDeleteArgs(entries[i]));
    if (deleted) {
      outcomes[i] = outcome::deleted;
    } else if (base::Is(deleted.error(), hostnet::ErrDarwinRouteNotInTable)) {
      outcomes[i] = outcome::absent;
    } else {
      base::Log("a bypass route trelm installed earlier could not be removed (will retry): {}: {}",
                entries[i], deleted.error());
    }
  });
  std::vector<std::string> cleared;
  std::vector<std::string> removed;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // With A deleted, B not in the table and C failed, cleared is A and B, removed is A, and C
    // stays recorded.
    if (outcomes[i] == outcome::failed) continue;
    cleared.push_back(entries[i]);
    if (outcomes[i] == outcome::deleted) removed.push_back(entries[i]);
  }
  if (!cleared.empty()) record.remove(cleared);
  if (!removed.empty()) {
    base::Log("removed {} bypass route(s) trelm installed earlier that are no longer wanted: {}",
              removed.size(), base::JoinStrings(removed, " "));
  }
  return removed;
}

}  // namespace trelm::supervisor::detail
