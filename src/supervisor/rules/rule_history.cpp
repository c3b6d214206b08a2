/*
 * Keeps a running total in a JSON file out of counters that start over. Loading decodes the file
 * and then checks its schema; comparing two counter lists gives the growth, the merge adds that
 * growth to the loaded history, and saving encodes the result and replaces the file. An entry is
 * identified by its source and rule together. No state is held between calls, so the caller
 * supplies both the earlier counters and the earlier history.
 */
#include "supervisor/rules/rule_history.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <utility>

#include "base/file.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/strings.h"
#include "supervisor/lists/refresh.h"

namespace trelm::supervisor {

namespace json = base::json;

namespace {

using PairKey = std::pair<std::string, std::string>;

// The match is exact, unlike the trimmed comparison in dropRemovedRules: patterns that differ only
// in padding are separate pairs.
PairKey KeyOf(const ruleHistoryEntry& entry) { return {entry.Source, entry.Rule}; }

// One unreadable field fails the entry, and decodeRuleHistory then rejects the whole file rather
// than skip it.
base::Result<ruleHistoryEntry> ReadEntry(const json::Fields& item) {
  ruleHistoryEntry entry;
  std::map<std::string, std::int64_t> kinds;
  for (auto read : {item.Read("source", entry.Source), item.Read("rule", entry.Rule),
                    item.Read("attempts", entry.Attempts), item.Read("failures", entry.Failures),
                    item.Read("failure_kinds", kinds)}) {
    if (!read) return base::Fail(read.error());
  }
  entry.FailureKinds.insert(kinds.begin(), kinds.end());
  return entry;
}

// A missing or empty time is no error and leaves `out` as it was, which for a fresh history is the
// zero time.
base::Status ReadUpdatedAt(const json::Fields& fields, base::TimePoint& out) {
  std::string text;
  if (auto read = fields.Read("updated_at", text); !read) return read;
  if (text.empty()) return base::Ok();
  auto parsed = base::ParseRFC3339(text);
  if (!parsed) return base::Fail(parsed.error());
  out = parsed->time;
  return base::Ok();
}

// Adds every count of `growth` into `into`, kinds included.
void AddCounts(ruleHistoryEntry& into, const ruleHistoryEntry& growth) {
  into.Attempts += growth.Attempts;
  into.Failures += growth.Failures;
  // A kind not yet present starts at zero, so a growth of zero still leaves its key in the map.
  for (const auto& [kind, count] : growth.FailureKinds) into.FailureKinds[kind] += count;
}

// The growth of one pair that was seen before and did not go down.
ruleHistoryEntry GrowthSince(const ruleHistoryEntry& before, const ruleHistoryEntry& now) {
  ruleHistoryEntry growth{.Source = now.Source,
                          .Rule = now.Rule,
                          .Attempts = now.Attempts - before.Attempts,
                          .Failures = now.Failures - before.Failures,
                          .FailureKinds = {}};
  for (const auto& [kind, count] : now.FailureKinds) {
    const auto old = before.FailureKinds.find(kind);
    // A kind that was not there before counts from zero: timeout going from 1 to 2 gives 1, a
    // first refused of 3 gives 3.
    const std::int64_t diff = count - (old == before.FailureKinds.end() ? 0 : old->second);
    if (diff != 0) growth.FailureKinds.emplace(kind, diff);
  }
  return growth;
}

std::vector<std::string> MergedVersions(std::vector<std::string> versions,
                                        const std::string& version) {
  if (!version.empty()) versions.push_back(version);
  // Sorting has to come first, because unique drops only neighbouring duplicates. The order is by
  // bytes, so "v0.5.10" stands before "v0.5.9".
  std::sort(versions.begin(), versions.end());
  versions.erase(std::unique(versions.begin(), versions.end()), versions.end());
  return versions;
}

}  // namespace

base::Result<std::string> encodeRuleHistory(const ruleHistory& history) {
  json::Array entries;
  for (const ruleHistoryEntry& entry : history.Entries) entries.emplace_back(stats::ToJson(entry));
  json::Object object;
  // The order of these calls is the order of the keys in the file.
  object.Add("schema_version", history.SchemaVersion);
  object.AddOmitEmpty("entries", std::move(entries));
  object.Add("uptime_seconds", history.UptimeSeconds);
  object.Add("decisions", history.Decisions);
  object.AddOmitEmpty("versions", json::ArrayOf(history.Versions));
  object.AddOmitEmpty("tracking_limit", history.TrackingLimit);
  object.AddOmitEmpty("overflowed", history.Overflowed);
  object.Add("updated_at", base::FormatRFC3339NanoLocal(history.UpdatedAt));
  return json::Encode(object);
}

base::Result<ruleHistory> decodeRuleHistory(std::string_view text) {
  auto tree = json::Parse(text);
  if (!tree) return base::Fail(tree.error());
  auto fields = json::Fields::Of(*tree, "ruleHistory");
  if (!fields) return base::Fail(fields.error());
  ruleHistory history;
  // Without this the struct's default of 1 would stand for a missing key and pass the check in
  // loadRuleHistory.
  history.SchemaVersion = 0;  // a file without the key has no schema
  for (auto read : {fields->Read("schema_version", history.SchemaVersion),
                    fields->Read("uptime_seconds", history.UptimeSeconds),
                    fields->Read("decisions", history.Decisions),
                    fields->Read("versions", history.Versions),
                    fields->Read("tracking_limit", history.TrackingLimit),
                    fields->Read("overflowed", history.Overflowed),
                    ReadUpdatedAt(*fields, history.UpdatedAt)}) {
    if (!read) return base::Fail(read.error());
  }
  auto items = fields->Objects("entries", "ruleHistoryEntry");
  if (!items) return base::Fail(items.error());
  for (const json::Fields& item : *items) {
    auto entry = ReadEntry(item);
    if (!entry) return base::Fail(entry.error());
    history.Entries.push_back(std::move(*entry));
  }
  return history;
}

base::Result<ruleHistory> loadRuleHistory(const std::string& path) {
  auto text = base::ReadFileLimited(path, kMaxRuleHistoryBytes);
  if (!text) {
    // Only a missing file may count as empty. Other read errors get the sentinel, which the parse
    // and schema errors below lack, so a caller can tell a file that may still hold good counts.
    if (base::IsErrno(text.error(), ENOENT)) return ruleHistory{};
    return base::Fail(base::Errorf("reading the rule history {}: {}", path, text.error())
                          .WithSentinel(ErrRuleHistoryUnreadable));
  }
  auto history = decodeRuleHistory(*text);
  if (!history) {
    return base::Fail(base::Errorf("parsing the rule history {}: {}", path, history.error()));
  }
  // Checked after decoding, so a file of another schema whose fields no longer decode is reported
  // as a parse error instead.
  if (history->SchemaVersion != kRuleHistorySchema) {
    return base::Fail(base::Errorf(
        "the rule history {} has schema {} and this version only understands {} — it is "
        "treated as empty and accumulation restarts",
        path, history->SchemaVersion, kRuleHistorySchema));
  }
  return history;
}

base::Status saveRuleHistory(const std::string& path, ruleHistory history) {
  // Whatever schema the caller passed is replaced; the history came by value, so the caller's own
  // copy keeps its number.
  history.SchemaVersion = kRuleHistorySchema;
  auto text = encodeRuleHistory(history);
  if (!text) return base::Fail(base::Errorf("encoding the rule history: {}", text.error()));
  return atomicWriteFile(path, *text);
}

std::vector<ruleHistoryEntry> ruleDeltas(const std::vector<ruleHistoryEntry>& previous,
                                         const std::vector<ruleHistoryEntry>& current) {
  // The pointers refer to elements of `previous`, which must not change while the map is in use.
  std::map<PairKey, const ruleHistoryEntry*> before;
  for (const ruleHistoryEntry& entry : previous) before.emplace(KeyOf(entry), &entry);
  std::vector<ruleHistoryEntry> growth;
  for (const ruleHistoryEntry& now : current) {
    const auto found = before.find(KeyOf(now));
    // Both totals must hold. With attempts going from 9 to 2 and failures from 4 to 5, the pair
    // counts as restarted and adds 2 and 5, not -7 and 1.
    const bool only_grew = found != before.end() && now.Attempts >= found->second->Attempts &&
                           now.Failures >= found->second->Failures;
    ruleHistoryEntry delta = only_grew ? GrowthSince(*found->second, now) : now;
    // Also drops a new pair whose counts are both zero.
    if (delta.Attempts != 0 || delta.Failures != 0) growth.push_back(std::move(delta));
  }
  return growth;
}

ruleHistory mergeRuleHistory(const ruleHistoryGrowth& growth, const ruleHistory& previous,
                             base::TimePoint now) {
  // The cast cuts off the fraction: 100 s plus a run time of 1.9 s gives 101. Once set, the
  // overflow mark stays, while the tracking limit is taken from the growth alone.
  ruleHistory merged{
      .SchemaVersion = kRuleHistorySchema,
      .Entries = {},
      .UptimeSeconds = previous.UptimeSeconds +
                       std::chrono::duration_cast<std::chrono::seconds>(growth.run_time).count(),
      .Decisions = previous.Decisions + growth.decisions,
      .Versions = MergedVersions(previous.Versions, growth.version),
      .TrackingLimit = growth.tracking_limit,
      .Overflowed = growth.overflowed || previous.Overflowed,
      .UpdatedAt = now,
  };
  // Holds positions rather than pointers, since adding to the vector may move its elements.
  std::map<PairKey, std::size_t> index;
  const auto add = [&](const ruleHistoryEntry& entry) {
    // The size is the position the new entry is about to get, so the push must follow before
    // anything else is added.
    auto [slot, inserted] = index.emplace(KeyOf(entry), merged.Entries.size());
    if (inserted) {
      merged.Entries.push_back(ruleHistoryEntry{.Source = entry.Source, .Rule = entry.Rule});
    }
    AddCounts(merged.Entries[slot->second], entry);
  };
  // The earlier entries go in first, which keeps their order and puts new pairs at the end.
  for (const ruleHistoryEntry& entry : previous.Entries) add(entry);
  for (const ruleHistoryEntry& entry : growth.rules) add(entry);
  return merged;
}

void dropRemovedRules(ruleHistory& history, const std::set<std::string>& current) {
  std::set<std::string, std::less<>> trimmed;
  for (const std::string& rule : current) trimmed.emplace(base::TrimUnicodeSpace(rule));
  std::erase_if(history.Entries, [&](const ruleHistoryEntry& entry) {
    // An empty `current` therefore removes every entry that has a pattern.
    return !entry.Rule.empty() && !trimmed.contains(base::TrimUnicodeSpace(entry.Rule));
  });
}

}  // namespace trelm::supervisor
