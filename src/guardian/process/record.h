// The process record "core-process.json", through which a later Guardian finds the Core that
// an earlier one started: a launch marker before the child exists, its PID once spawned, its
// whole identity once verified.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace trelm::guardian {

inline constexpr std::string_view kDefaultProcessStatePath = "/var/lib/trelm/core-process.json";

inline constexpr std::string_view kRecordLaunching = "launching";
inline constexpr std::string_view kRecordSpawned = "spawned";
inline constexpr std::string_view kRecordOwned = "owned";

struct ProcessRecord {
  std::int64_t pid = 0;
  std::string executable;
  std::string generation;
  std::string state;  // empty reads as "owned"

  // The state, an empty one read as "owned".
  std::string_view EffectiveState() const { return state.empty() ? kRecordOwned : state; }
  bool operator==(const ProcessRecord&) const = default;
};

bool ValidProcessRecord(const ProcessRecord& record);

// A missing file fails with the read error (ENOENT), recognisable as "not found".
base::Result<ProcessRecord> LoadProcessRecord(std::string_view path);
// Refuses an invalid record; creates the folder 0700; writes through WriteJSONAtomically.
base::Status SaveProcessRecord(std::string_view path, const ProcessRecord& record);
// Deletes the file (a missing one is no error), then flushes the folder.
base::Status RemoveProcessRecordFile(std::string_view path);

bool RecordNotFound(const base::Error& err);

}  // namespace trelm::guardian
