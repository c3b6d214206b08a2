// The collector's side of the report book: what a round may fetch, filing what it fetched,
// and the administrator's reading and deleting of reports.
#include <filesystem>
#include <system_error>

#include "base/log.h"
#include "base/quote.h"
#include "base/strings.h"
#include "coreapi/blob_via.h"
#include "coreapi/blob_via_types.h"
#include "guardian/fleet/fleet_actions.h"
#include "guardian/fleet/fleet_collector.h"
#include "guardian/fleet/issue_outcome.h"
#include "guardian/fleet/report_book.h"

namespace trelm::guardian {
namespace {

namespace fs = std::filesystem;

// A check that fails counts as no file, which markReportDeleted answers as an unknown report.
bool ReportFileExists(const std::string& config_path, const std::string& id) {
  std::error_code ec;
  return fs::exists(fleetReportPath(config_path, id), ec);
}

}  // namespace

// If the deletes file cannot be read, the result holds the stored ids only. storeRound loads the
// same file again and files nothing while it stays unreadable, so a deleted report does not come
// back this way.
reportBook fleetCollector::loadReportBook() const {
  std::lock_guard hold(fleetReportsMu());
  reportBook book;
  for (std::string& id : storedReportIDs(options_.configPath)) book.Stored.insert(std::move(id));
  auto deletes = loadReportDeletes(options_.configPath);
  if (!deletes) {
    base::Log("guardian_fleet_report_deletes_unreadable err={}", deletes.error().message());
    return book;
  }
  for (const auto& [id, record] : deletes->evicted_reports) book.Evicted.insert(id);
  for (const auto& [id, stone] : deletes->deleted) {
    book.Deleted.insert(id);
    // The tombstones list servers per report; a round works server by server, so the table is
    // turned round to give the ids still to erase on each.
    for (const std::string& server : stone.pending) book.Pending[server].push_back(id);
  }
  for (auto& [server, ids] : book.Pending) std::sort(ids.begin(), ids.end());
  return book;
}

// Files a round in a fixed order: store the new reports, evict beyond the limit, strike the
// servers that erased a report, then prune. The lock is held throughout, and the book is loaded
// afresh under it, so deletions made while the round was fetching are respected.
void fleetCollector::storeRound(const collectRound& round, const adminState& admin) const {
  const std::string& config_path = options_.configPath;
  std::lock_guard hold(fleetReportsMu());
  auto deletes = loadReportDeletes(config_path);
  // Without the tombstones and eviction records there is no telling which reports were removed on
  // purpose, so nothing is stored, and the damaged file is not overwritten.
  if (!deletes) {
    base::Log("guardian_fleet_report_deletes_unreadable err={}", deletes.error().message());
    return;
  }
  reportDeletes& book = *deletes;
  const std::int64_t now = nowSeconds();
  for (const fetchedReport& fetched : round.Reports) {
    const std::string& id = fetched.Report.id;
    if (!coreapi::ValidBlobID(id) || book.deleted.contains(id) || book.evicted_reports.contains(id)) continue;
    std::error_code ec;
    // A report already on disk is left alone. Writing it again would clear its read mark and give
    // it a new received_at, which would also move it to the back of the eviction order.
    if (fs::exists(fs::status(fleetReportPath(config_path, id), ec))) continue;
    const storedReport stored{
        .member = fetched.Member, .source = fetched.Source, .received_at = now, .read = false, .report = fetched.Report};
    if (auto saved = saveStoredReport(config_path, id, stored); !saved) {
      base::Log("guardian_fleet_report_store_failed err={}", saved.error().message());
      continue;
    }
    base::Log("guardian_fleet_report_received member={} server={}", base::Quote(fetched.Member), fetched.Source);
  }
  // Eviction runs after storing so that the new reports count: 200 old ones and 1 new one make
  // 201, and the oldest goes.
  bool changed = evictOldReports(config_path, book, now) > 0;
  for (const auto& [server, ids] : round.Erased) {
    for (const std::string& id : ids) {
      auto stone = book.deleted.find(id);
      if (stone == book.deleted.end()) continue;
      auto& pending = stone->second.pending;
      if (auto at = std::find(pending.begin(), pending.end(), server); at != pending.end()) {
        pending.erase(at);
        changed = true;
      }
    }
  }
  pruneInput prune{.read_servers = {round.Read.begin(), round.Read.end()}};
  for (const auto& [server, ids] : round.Evicted) {
    prune.listed_evicted.insert(prune.listed_evicted.end(), ids.begin(), ids.end());
  }
  // The call stands on the left of || so that pruning runs even when changed is already true; the
  // other way round it would be skipped.
  changed = pruneReportBook(book, prune, admin, nowSeconds()) || changed;
  if (!changed) return;
  if (auto saved = saveReportDeletes(config_path, book); !saved) {
    base::Log("guardian_fleet_report_deletes_write_failed err={}", saved.error().message());
  }
}

base::Result<std::vector<guardianapi::FleetReportSummary>> fleetCollector::reportSummaries() const {
  // The snapshot is used only for its error: without an administrator's state the listing fails
  // instead of looking empty.
  auto admin = snapshotAdmin();
  if (!admin) return base::Fail(admin.error());
  std::lock_guard hold(fleetReportsMu());
  auto deletes = loadReportDeletes(options_.configPath);
  if (!deletes) return base::Fail(deletes.error());
  std::map<std::string, storedReport> reports;
  for (const std::string& id : storedReportIDs(options_.configPath)) {
    // A tombstoned report can still have its file if removing it failed after the tombstone was
    // saved, so the tombstone decides, not the file.
    if (deletes->deleted.contains(id)) continue;
    auto stored = loadStoredReport(options_.configPath, id);
    if (!stored) {
      base::Log("guardian_fleet_report_unreadable err={}", stored.error().message());
      continue;
    }
    reports.emplace(id, std::move(*stored));
  }
  return reportSummariesOf(reports);
}

base::Result<fleet::Diagnostic> fleetCollector::report(const std::string& id) const {
  auto admin = snapshotAdmin();
  if (!admin) return base::Fail(admin.error());
  // The id becomes part of a file path, so it is checked before any path is built; "../../admin"
  // is answered as unknown.
  if (!coreapi::ValidBlobID(id)) return base::Fail(errFleetReportUnknown);
  std::lock_guard hold(fleetReportsMu());
  auto deletes = loadReportDeletes(options_.configPath);
  if (!deletes) return base::Fail(deletes.error());
  if (deletes->deleted.contains(id)) return base::Fail(errFleetReportUnknown);
  auto stored = loadStoredReport(options_.configPath, id);
  if (!stored) return base::Fail(stored.error());
  // The first reading sets the mark. If saving it fails, the report is still returned and merely
  // stays unread.
  if (!stored->read) {
    stored->read = true;
    if (auto saved = saveStoredReport(options_.configPath, id, *stored); !saved) {
      base::Log("guardian_fleet_report_mark_read_failed err={}", saved.error().message());
    }
  }
  fleet::Diagnostic out = std::move(stored->report);
  // The id and the member come from the book, not from the report's own text, which may claim
  // another member.
  out.id = id;
  out.member = stored->member;
  return out;
}

// The tombstone is saved before the file is removed. If the process stops in between, the report
// is already hidden and a round will not store it again; the other order would let the next round
// fetch it back. A repeated call finds the tombstone, skips to the removal and succeeds even when
// the file is gone.
base::Status fleetCollector::markReportDeleted(const adminState& admin, const std::string& id) const {
  const std::string& config_path = options_.configPath;
  std::lock_guard hold(fleetReportsMu());
  auto deletes = loadReportDeletes(config_path);
  if (!deletes) return base::Fail(deletes.error());
  if (!deletes->deleted.contains(id)) {
    if (!ReportFileExists(config_path, id)) return base::Fail(errFleetReportUnknown);
    reportTombstone stone{.at = nowSeconds()};
    // The list starts with all the administrator's servers and not just the source, because other
    // servers may hold a copy.
    for (const adminServer& server : admin.servers) stone.pending.push_back(server.id);
    deletes->deleted[id] = std::move(stone);
    if (auto saved = saveReportDeletes(config_path, *deletes); !saved) return base::Fail(saved.error());
  }
  std::error_code ec;
  fs::remove(fleetReportPath(config_path, id), ec);
  if (ec) return base::Fail(base::Errorf("remove fleet report {}: {}", id, ec.message()));
  base::Log("guardian_fleet_report_deleted pending_servers={}", deletes->deleted[id].pending.size());
  return base::Ok();
}

// Takes the lock only to copy the pending list and lets go of it before talking to servers, so
// slow calls do not block the book. Early returns give no failures; the servers then simply stay
// pending.
std::map<std::string, base::Error> fleetCollector::eraseReport(const base::Context& ctx, const adminState& admin,
                                                               const std::string& id) {
  std::map<std::string, base::Error> failures;
  std::vector<std::string> pending;
  {
    std::lock_guard hold(fleetReportsMu());
    auto deletes = loadReportDeletes(options_.configPath);
    if (!deletes || !deletes->deleted.contains(id)) return failures;
    pending = deletes->deleted[id].pending;
  }
  auto config = readFleetConfig(options_.configPath);
  if (!config) return failures;
  std::shared_ptr<blobSource> source = options_.source(ctx, *config);
  collectRound erased;
  for (const adminServer& server : admin.servers) {
    // Only servers that are still pending and also appear in the fleet configuration are asked.
    // The rest get no failure entry and keep their place in the tombstone.
    if (ctx.Done() || std::find(pending.begin(), pending.end(), server.id) == pending.end() ||
        !adminConfigServer(config->servers, server)) {
      continue;
    }
    blobSource::erasedBlobs result = source->Delete(ctx, server, {id});
    if (result.err) {
      base::Log("guardian_fleet_report_delete_failed server={} err={}", server.id, result.err->message());
      failures.emplace(server.id, *result.err);
    }
    // The erased ids are checked even after an error, since the two are reported separately.
    if (std::find(result.erased.begin(), result.erased.end(), id) != result.erased.end()) {
      erased.Erased[server.id].push_back(id);
    }
  }
  // storeRound takes the lock again and reloads the book, so this round, with nothing but Erased
  // filled in, strikes the servers without undoing changes made meanwhile.
  storeRound(erased, admin);
  return failures;
}

base::Result<reportDeleteOutcome> fleetCollector::deleteReport(const base::Context& ctx, const std::string& id) {
  auto admin = snapshotAdmin();
  if (!admin) return base::Fail(admin.error());
  if (!coreapi::ValidBlobID(id)) return base::Fail(errFleetReportUnknown);
  if (auto marked = markReportDeleted(*admin, id); !marked) return base::Fail(marked.error());
  std::map<std::string, base::Error> failures;
  // The servers are asked only when isProtected is set and returns true and a collection slot is
  // obtained. Otherwise the deletion still succeeds locally, and the tombstone leaves the erasing
  // to later rounds.
  if (options_.isProtected && options_.isProtected() && sem_.take(ctx)) {
    heldCollectionSlot held(sem_);
    failures = eraseReport(ctx, *admin, id);
  }
  // The list is read again because eraseReport may have shortened it. What is left names the
  // servers that may still hold the report.
  std::vector<std::string> pending;
  {
    std::lock_guard hold(fleetReportsMu());
    auto deletes = loadReportDeletes(options_.configPath);
    if (!deletes) return base::Fail(deletes.error());
    if (auto stone = deletes->deleted.find(id); stone != deletes->deleted.end()) pending = stone->second.pending;
  }
  reportDeleteOutcome outcome;
  // Pending ids are matched to the administrator's servers to get their names. A server without a
  // recorded failure, such as one that was never asked, counts as unreachable.
  for (const adminServer& server : admin->servers) {
    if (std::find(pending.begin(), pending.end(), server.id) == pending.end()) continue;
    auto failure = failures.find(server.id);
    if (failure != failures.end() && base::Is(failure->second, coreapi::ErrBlobStoreTooOld)) {
      outcome.Stale.push_back(server.name);
    } else if (failure != failures.end() && base::Is(failure->second, coreapi::ErrBlobViaUnsupported)) {
      outcome.CoreTooOld.push_back(server.name);
    } else {
      outcome.Unreachable.push_back(server.name);
    }
  }
  return outcome;
}

}  // namespace trelm::guardian
