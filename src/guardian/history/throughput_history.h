// The last peak throughput the Core measured per configured server, kept in a small JSON file
// so that the server list can show a speed figure for servers that are not running now. The
// history holds the latest peak of each server (not the greatest) and at most 32 servers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time_text.h"

namespace trelm::guardian {

inline constexpr std::string_view kThroughputHistoryPath = "/var/lib/trelm/throughput-history.json";
inline constexpr std::int64_t kThroughputStateSchema = 1;
inline constexpr std::size_t kMaxThroughputEntries = 32;

struct ThroughputEntry {
  std::int64_t peak_bps = 0;  // upload and download together; readers skip 0 or less
  base::TimePoint observed_at = base::ZeroTime();
  bool operator==(const ThroughputEntry&) const = default;
};

struct ThroughputState {
  std::int64_t schema_version = kThroughputStateSchema;
  std::map<std::string, ThroughputEntry> servers;  // keyed by the trimmed configured name
  bool operator==(const ThroughputState&) const = default;
};

// A missing file is an empty history; a read error, invalid JSON or another schema fails.
base::Result<ThroughputState> LoadThroughputState(std::string_view path);
// The history a file's bytes hold; invalid JSON or another schema fails.
base::Result<ThroughputState> ParseThroughputState(std::string_view bytes);

// Merges one observation; false when it changes nothing (empty name, no peak, no time, the
// same observation again, or one older than the stored one).
bool MergeThroughput(ThroughputState& state, std::string_view name, std::int64_t peak_bps, base::TimePoint at);

// Keeps the 32 most recently observed servers; among equal times the name that sorts first goes.
void EvictOldestThroughput(std::map<std::string, ThroughputEntry>& servers);

// Merges one observation into the file. A history that cannot be read is replaced by one that
// holds just this observation, and the load error is still returned.
base::Status RecordThroughput(std::string_view path, std::string_view name, std::int64_t peak_bps,
                              base::TimePoint at);

}  // namespace trelm::guardian
