/*
 * Keeps a bounded map from server name to its latest peak and carries it to and from a JSON file.
 * Recording runs the whole path: load and parse the file, merge one observation, evict what
 * exceeds the limit, and write the result back if the merge changed something. Parsing is strict
 * about the document and its schema but lenient about single entries. Nothing is cached between
 * calls, so the file is the state that successive recordings share.
 */
#include "guardian/history/throughput_history.h"

#include <algorithm>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/json_value.h"
#include "base/strings.h"
#include "base/system_error.h"
#include "guardian/store/atomic_write.h"

namespace trelm::guardian {
namespace {

// A missing or wrongly typed field keeps its default, a peak of 0 or the zero time, so one bad
// field does not cost the rest of the file.
ThroughputEntry EntryFrom(const nlohmann::json& entry) {
  ThroughputEntry out;
  if (auto bps = entry.find("peak_bps"); bps != entry.end() && bps->is_number_integer()) {
    out.peak_bps = bps->get<std::int64_t>();
  }
  if (auto at = entry.find("observed_at"); at != entry.end() && at->is_string()) {
    if (auto time = base::ParseRFC3339(at->get<std::string>())) out.observed_at = time->time;
  }
  return out;
}

base::json::Value ToJson(const ThroughputState& state) {
  base::json::Object servers(base::json::Object::Order::kSorted);
  for (const auto& [name, entry] : state.servers) {
    servers.Add(name, base::json::Object()
                          .Add("peak_bps", entry.peak_bps)
                          .Add("observed_at", base::FormatRFC3339NanoLocal(entry.observed_at)));
  }
  return base::json::Object().Add("schema_version", state.schema_version).Add("servers", std::move(servers));
}

}  // namespace

// At most kMaxThroughputEntries servers of a few samples each; a larger file is refused unread.
constexpr std::size_t kMaxThroughputFileBytes = 1 << 20;

base::Result<ThroughputState> LoadThroughputState(std::string_view path) {
  auto bytes = base::ReadFileLimited(path, kMaxThroughputFileBytes);
  if (!bytes) {
    // A missing file is the normal first run; other read errors must reach the caller.
    if (base::IsErrno(bytes.error(), ENOENT)) return ThroughputState{};
    return base::Fail(bytes.error());
  }
  return ParseThroughputState(*bytes);
}

base::Result<ThroughputState> ParseThroughputState(std::string_view bytes) {
  // With exceptions turned off, malformed text yields a discarded value, which the next line turns
  // into an error.
  nlohmann::json tree = nlohmann::json::parse(bytes, nullptr, false);
  if (tree.is_discarded() || !tree.is_object()) return base::Fail(base::Error("throughput history: invalid JSON"));
  auto schema = tree.find("schema_version");
  // A missing or non-integer version reads as 0 and so fails the schema check.
  const std::int64_t version = schema != tree.end() && schema->is_number_integer() ? schema->get<std::int64_t>() : 0;
  if (version != kThroughputStateSchema) {
    return base::Fail(base::Errorf("throughput history schema {} (want {})", version, kThroughputStateSchema));
  }
  ThroughputState state;
  auto servers = tree.find("servers");
  if (servers == tree.end() || !servers->is_object()) return state;
  for (const auto& [name, entry] : servers->items()) {
    if (entry.is_object()) state.servers[name] = EntryFrom(entry);
  }
  return state;
}

bool MergeThroughput(ThroughputState& state, std::string_view name, std::int64_t peak_bps, base::TimePoint at) {
  const std::string key(base::TrimSpace(name));
  if (key.empty() || peak_bps <= 0 || base::IsZero(at)) return false;
  if (auto stored = state.servers.find(key); stored != state.servers.end()) {
    // The same time with a different peak passes both checks and replaces the stored entry.
    if (stored->second.peak_bps == peak_bps && stored->second.observed_at == at) return false;
    if (at < stored->second.observed_at) return false;
  }
  state.servers[key] = ThroughputEntry{.peak_bps = peak_bps, .observed_at = at};
  // Eviction runs after the insert, so a new server that is older than the 32 others is itself
  // dropped, and the merge still returns true.
  EvictOldestThroughput(state.servers);
  state.schema_version = kThroughputStateSchema;
  return true;
}

void EvictOldestThroughput(std::map<std::string, ThroughputEntry>& servers) {
  if (servers.size() <= kMaxThroughputEntries) return;
  std::vector<std::pair<base::TimePoint, std::string>> by_age;
  by_age.reserve(servers.size());
  for (const auto& [name, entry] : servers) by_age.emplace_back(entry.observed_at, name);
  // Pairs sort by time and then by name, which settles ties. With 33 servers the surplus is 1, and
  // the first pair goes.
  std::sort(by_age.begin(), by_age.end());
  const std::size_t surplus = servers.size() - kMaxThroughputEntries;
  for (std::size_t i = 0; i < surplus; ++i) servers.erase(by_age[i].second);
}

base::Status RecordThroughput(std::string_view path, std::string_view name, std::int64_t peak_bps,
                              base::TimePoint at) {
  auto loaded = LoadThroughputState(path);
  ThroughputState state = loaded ? std::move(*loaded) : ThroughputState{};
  const base::Status load_result = loaded ? base::Ok() : base::Status(base::Fail(loaded.error()));
  // An observation that is refused writes nothing, so even an unreadable file stays as it was.
  if (!MergeThroughput(state, name, peak_bps, at)) return load_result;
  // A write error is returned in place of an earlier load error.
  if (auto written = WriteJSONAtomically(path, ToJson(state)); !written) return written;
  return load_result;
}

}  // namespace trelm::guardian
