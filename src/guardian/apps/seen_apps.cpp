/*
 * Remembers when each application name was first seen and reports which of the names asked about
 * are still new. The first call to observe loads the file, later ones work from memory, and the
 * file is rewritten whenever a name is added. Names found on a first run, with no usable file, are
 * stored with time 0 and so never count as new.
 */
#include "guardian/apps/seen_apps.h"

#include <algorithm>
#include <cerrno>
#include <set>

#include "base/file.h"
#include "base/json_reader.h"
#include "base/json_value.h"
#include "base/log.h"
#include "guardian/store/atomic_write.h"

namespace trelm::guardian {
namespace {

base::Result<std::map<std::string, std::int64_t>> ParseSeenApps(std::string_view text) {
  auto tree = base::json::Parse(text, {.max_bytes = maxSeenAppsFileBytes});
  if (!tree) return base::Fail(tree.error());
  auto fields = base::json::Fields::Of(*tree, "seenAppsFile");
  if (!fields) return base::Fail(fields.error());
  return fields->Get<std::map<std::string, std::int64_t>>("first_seen");
}

std::int64_t UnixSeconds(base::Clock::TimePoint t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

seenApps::seenApps(std::string path, base::Clock& clock) : path_(std::move(path)), now_(clock) {}

// Returns true for a first run and false when a file was read. A damaged or oversized file counts
// as a first run and is logged once, since setAside_ stops later calls from reading it until a
// write has replaced it. Other read errors fail, so the next observe tries again.
base::Result<bool> seenApps::loadLocked() {
  firstSeen_.clear();
  if (setAside_) return true;
  auto text = base::ReadFileLimited(path_, maxSeenAppsFileBytes);
  if (!text && base::IsErrno(text.error(), ENOENT)) return true;
  if (!text && !base::Is(text.error(), base::ErrTooLarge)) return base::Fail(text.error());
  if (text) {
    auto parsed = ParseSeenApps(*text);
    if (parsed) {
      firstSeen_ = std::move(*parsed);
      return false;
    }
    base::Log("guardian_seen_apps_unreadable_restarting err={}", parsed.error());
  } else {
    base::Log("guardian_seen_apps_unreadable_restarting err={}", text.error());
  }
  setAside_ = true;
  return true;
}

base::Status seenApps::writeLocked() const {
  base::json::Object first_seen = base::json::Map();
  for (const auto& [name, at] : firstSeen_) first_seen.Add(name, at);
  base::json::Object document;
  document.Add("version", 1);
  document.Add("first_seen", std::move(first_seen));
  return WriteJSONAtomically(path_, document);
}

base::Result<std::vector<std::string>> seenApps::observe(const std::vector<std::string>& names) {
  std::lock_guard lock(mu_);
  bool first_run = false;
  if (!loaded_) {
    auto first = loadLocked();
    if (!first) return base::Fail(first.error());
    first_run = *first;
  }
  const std::int64_t now = UnixSeconds(now_.Now());
  std::set<std::string_view> asked;
  bool added = false;
  for (const std::string& name : names) {
    // The name enters asked before the lookup, so names already known are reported below too.
    if (name.empty() || !asked.insert(name).second || firstSeen_.contains(name)) continue;
    if (firstSeen_.size() >= maxSeenApps) continue;
    firstSeen_.emplace(name, first_run ? 0 : now);
    added = true;
  }
  // Returns with loaded_ still false, so the first call that brings a name is still the first run.
  if (first_run && !added) return std::vector<std::string>{};
  if (added) {
    if (auto written = writeLocked(); !written) {
      // Forgetting the names lets the retry store them with 0 again.
      if (first_run) firstSeen_.clear();
      return base::Fail(written.error());
    }
    setAside_ = false;
  }
  loaded_ = true;
  std::vector<std::string> fresh;
  for (const std::string_view name : asked) {
    const auto found = firstSeen_.find(std::string(name));
    // A name turned away by the limit was asked for but never stored.
    if (found == firstSeen_.end()) continue;
    const std::int64_t at = found->second;
    if (at > 0 && now - at <= seenAppsNewFor.count()) fresh.emplace_back(name);
  }
  return fresh;  // in the set's order: sorted
}

}  // namespace trelm::guardian
