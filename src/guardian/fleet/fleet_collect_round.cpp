// One collection over the fleet servers: what to list, read and erase on each.
#include <algorithm>

#include "base/log.h"
#include "base/quote.h"
#include "base/strings.h"
#include "coreapi/blob_via.h"
#include "coreapi/blob_via_types.h"
#include "fleet/keys.h"
#include "fleet/seal.h"
#include "guardian/fleet/blob_transport.h"
#include "guardian/fleet/fleet_collector.h"

namespace trelm::guardian {
namespace {

// An identifier is a key-derived prefix of this length, which finds the owner of the key, followed
// by the rest; in a status identifier the rest is the device.
constexpr std::size_t kPrefixDigits = 16;

// Both the index of previous statuses and the lookup in OpenBlob go through this function, so the
// two must keep sharing one format.
std::string StatusKey(std::string_view member, std::string_view source, std::string_view device) {
  return fmt::format("{}|{}|{}", member, source, device);
}

// Needed because the erase list may start with pending identifiers that the server then lists
// again.
void AddOnce(std::vector<std::string>& list, const std::string& id) {
  if (std::find(list.begin(), list.end(), id) == list.end()) list.push_back(id);
}

// Made anew for each server, so the cap counted in per_prefix applies per server and not to the
// whole round.
struct queuedIDs {
  std::vector<std::string> statuses;
  std::vector<std::string> diagnostics;
  std::map<std::string, std::size_t> per_prefix;
};

// Sorts one listed identifier into the read queue, the erase list or neither.
void Consider(const std::string& id, const memberKeyOwner& owner, const reportBook& book, queuedIDs& queued,
              serverRead& result, std::vector<std::string>& erase) {
  if (!owner.diag) {
    queued.statuses.push_back(id);
    return;
  }
  // Deleted is tested before Evicted, so an identifier in both sets is erased but not recorded as
  // evicted.
  if (book.Deleted.contains(id)) {
    AddOnce(erase, id);
    return;
  }
  // The eviction is recorded whether or not the later erase succeeds; result.erased tells what
  // really went away.
  if (book.Evicted.contains(id)) {
    AddOnce(result.evicted, id);
    AddOnce(erase, id);
    return;
  }
  if (book.Stored.contains(id)) return;
  // A prefix seen for the first time starts at 0. With 25 new reports under one prefix, the first
  // 20 listed are queued and the other 5 stay on the server, unread.
  std::size_t& count = queued.per_prefix[id.substr(0, kPrefixDigits)];
  if (count >= kCollectReportsPerPrefix) return;
  ++count;
  queued.diagnostics.push_back(id);
}

// Decrypts one fetched blob with its owner's key and files it as a report or a status. A blob that
// does not open is logged and left on the server.
void OpenBlob(const std::string& id, const std::string& blob, const memberKeyOwner& owner, const adminServer& server,
              std::int64_t now, const std::map<std::string, const cachedStatus*>& previous, serverRead& result,
              std::vector<std::string>& erase) {
  if (owner.diag) {
    fleet::Diagnostic report;
    if (!fleet::OpenReport(id, blob, report, owner.key)) {
      base::Log("guardian_fleet_collect_report_unreadable server={} member={}", server.id, base::Quote(owner.name));
      return;
    }
    report.id = id;
    result.reports.push_back({.Member = owner.name, .Source = server.id, .Report = std::move(report)});
    return;
  }
  fleet::DeviceStatus status;
  if (!fleet::OpenReport(id, blob, status, owner.key)) {
    base::Log("guardian_fleet_collect_unreadable server={} member={}", server.id, base::Quote(owner.name));
    return;
  }
  cachedStatus cached{.member = owner.name, .source = server.id, .device = id.substr(kPrefixDigits),
                      .status = std::move(status), .changed_at = now};
  // changed_at is the collector's own time of first seeing this report time, not the device's. A
  // status with at 1000 first seen at 1060 keeps changed_at 1060 in the round at 1960, as long as
  // at is still 1000.
  auto before = previous.find(StatusKey(cached.member, cached.source, cached.device));
  if (before != previous.end() && before->second->status.at == cached.status.at) {
    cached.changed_at = before->second->changed_at;
    // Erasure needs two sightings: an old status is dropped only if the previous round already
    // held it with the same time. Seen for the first time, it is kept, however old it is.
    if (deviceForgotten(cached.status.at, now)) {
      AddOnce(erase, id);
      return;
    }
  }
  result.statuses.push_back(std::move(cached));
}

}  // namespace

// The comparison is strict: a report exactly 2,592,000 seconds old is not forgotten, one a second
// older is.
bool deviceForgotten(std::int64_t at, std::int64_t now) { return at < now - kDeviceForgottenSeconds; }

// Lists, then reads, then erases on one server. The result keeps what was achieved even when err
// is set, so the caller must use both.
serverRead collectServer(const base::Context& ctx, const adminServer& server,
                         const std::vector<std::string>& prefixes, const std::map<std::string, memberKeyOwner>& owners,
                         blobSource& source, const reportBook& book, std::int64_t now,
                         const std::map<std::string, const cachedStatus*>& previous,
                         std::optional<base::Error>& err) {
  serverRead result;
  err.reset();
  // With nothing to list, err stays empty and the caller counts the server as read; pending
  // erasures are not sent either.
  if (prefixes.empty()) return result;
  std::vector<std::string> erase;
  // Erasures left from earlier rounds are sent again even if the server no longer lists them.
  if (auto pending = book.Pending.find(server.id); pending != book.Pending.end()) erase = pending->second;
  queuedIDs queued;
  for (std::size_t first = 0; first < prefixes.size(); first += kCollectPrefixesPerList) {
    // For 130 prefixes the batches hold 64, 64 and 2.
    const std::size_t last = std::min(prefixes.size(), first + kCollectPrefixesPerList);
    const std::vector<std::string> batch(prefixes.begin() + static_cast<std::ptrdiff_t>(first),
                                         prefixes.begin() + static_cast<std::ptrdiff_t>(last));
    auto listed = source.List(ctx, server, batch);
    // A failed listing ends the visit before anything is read or erased, even if earlier batches
    // succeeded.
    if (!listed) {
      err = listed.error();
      return result;
    }
    for (const std::string& id : *listed) {
      // The length test comes first so that something always remains after the prefix is cut off.
      if (id.size() <= kPrefixDigits || !coreapi::ValidBlobID(id)) continue;
      const std::string prefix = id.substr(0, kPrefixDigits);
      // The store may answer with prefixes that were not asked for. Skipping them also keeps
      // owners.at from throwing, since each prefix in the batch has an owner.
      if (std::find(batch.begin(), batch.end(), prefix) == batch.end()) continue;
      Consider(id, owners.at(prefix), book, queued, result, erase);
    }
  }
  if (!queued.statuses.empty() || !queued.diagnostics.empty()) {
    // Statuses go ahead of reports in the request.
    std::vector<std::string> wanted = queued.statuses;
    wanted.insert(wanted.end(), queued.diagnostics.begin(), queued.diagnostics.end());
    blobSource::gotBlobs got = source.Get(ctx, server, wanted);
    for (const std::string& id : wanted) {
      auto blob = got.blobs.find(id);
      if (blob == got.blobs.end()) continue;
      OpenBlob(id, blob->second, owners.at(id.substr(0, kPrefixDigits)), server, now, previous, result, erase);
    }
    // Set only after the received blobs are opened, so a partly failed read still yields its
    // statuses and reports.
    err = got.err;
  }
  // Runs even after a read error, but not once the context has ended. A failed erase is only
  // logged and leaves err alone, so the server can still count as read.
  if (!erase.empty() && !ctx.Done()) {
    blobSource::erasedBlobs erased = source.Delete(ctx, server, erase);
    result.erased = std::move(erased.erased);
    if (erased.err) {
      base::Log("guardian_fleet_report_delete_failed server={} err={}", server.id, erased.err->message());
    }
  }
  return result;
}

collectRound collectRoundFrom(const base::Context& ctx, const adminState& admin, const config::Config& config,
                              blobSource& source, const reportBook& book, std::int64_t now,
                              const std::vector<cachedStatus>& previous) {
  // Holds pointers into previous, which must stay unchanged during the round. The first entry for
  // a key wins, and collectLocked writes fresh statuses ahead of carried-over ones.
  std::map<std::string, const cachedStatus*> by_key;
  for (const cachedStatus& status : previous) {
    by_key.try_emplace(StatusKey(status.member, status.source, status.device), &status);
  }
  std::vector<std::string> prefixes;
  std::map<std::string, memberKeyOwner> owners;
  for (const adminMember& member : admin.members) {
    if (member.key.size() != fleet::kMemberKeySize) continue;
    // A revoked member's statuses are no longer collected, but the diagnostic reports still are.
    if (!member.revoked) {
      const std::string prefix = fleet::StatusPrefix(member.key);
      // If two members yield the same prefix, the first keeps it and it is listed once.
      if (owners.try_emplace(prefix, memberKeyOwner{member.name, member.key, false}).second) {
        prefixes.push_back(prefix);
      }
    }
    const std::string prefix = fleet::DiagPrefix(member.key);
    if (owners.try_emplace(prefix, memberKeyOwner{member.name, member.key, true}).second) prefixes.push_back(prefix);
  }
  collectRound round;
  for (const adminServer& server : admin.servers) {
    // Servers not reached before the context ended are reported as unreachable instead of
    // vanishing from the round.
    if (ctx.Done()) {
      round.Unreachable.push_back(server.name);
      continue;
    }
    if (!adminConfigServer(config.servers, server)) {
      base::Log("guardian_fleet_collect_skipped server={} reason=not_in_config", server.id);
      round.Unreachable.push_back(server.name);
      continue;
    }
    std::optional<base::Error> err;
    serverRead read = collectServer(ctx, server, prefixes, owners, source, book, now, by_key, err);
    std::move(read.statuses.begin(), read.statuses.end(), std::back_inserter(round.Statuses));
    std::move(read.reports.begin(), read.reports.end(), std::back_inserter(round.Reports));
    if (!read.erased.empty()) round.Erased[server.id] = std::move(read.erased);
    if (!read.evicted.empty()) round.Evicted[server.id] = std::move(read.evicted);
    // Only a visit without error enters Read. collectLocked relies on this: for any other server
    // it keeps the earlier statuses.
    if (!err) {
      round.Read.insert(server.id);
    } else if (base::Is(*err, coreapi::ErrBlobStoreTooOld)) {
      round.Stale.push_back(server.name);
    } else if (base::Is(*err, coreapi::ErrBlobViaUnsupported)) {
      base::Log("guardian_fleet_collect_failed server={} reason=core_too_old", server.id);
      round.CoreTooOld.push_back(server.name);
    } else if (base::Is(*err, errFleetBlobBatchPartial)) {
      // A partial read puts the server in none of the lists, yet its absence from Read preserves
      // the earlier statuses.
      base::Log("guardian_fleet_collect_partial server={}", server.id);
    } else {
      base::Log("guardian_fleet_collect_failed server={} err={}", server.id, err->message());
      round.Unreachable.push_back(server.name);
    }
  }
  return round;
}

}  // namespace trelm::guardian
