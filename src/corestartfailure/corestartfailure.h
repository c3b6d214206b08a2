// The record a Core that failed to start leaves for the Guardian that started it, so the
// Guardian can report a machine code instead of a bare exit.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time_text.h"

namespace trelm::corestartfailure {

inline constexpr int SchemaVersion = 1;
inline constexpr std::string_view kDefaultPath = "/var/lib/trelm/core-start-failure.json";

inline const base::Sentinel ErrUnknownSchema{"core start failure record: unknown schema version"};

struct Record {
  int schema_version = SchemaVersion;
  int64_t pid = 0;
  base::ZonedTime at;
  // A start-failure code or "other".
  std::string code;
};

// The start-failure codes a Core may report: the eleven known reasons and "other".
bool IsKnownCode(std::string_view code);

// Compact JSON, mode 0600, replaced atomically.
base::Status Write(std::string_view path, const Record& record);
base::Result<Record> Read(std::string_view path);
// A missing record is no error.
base::Status Remove(std::string_view path);
// Remove, and delete the temporary files a failed write left beside the record.
base::Status Discard(std::string_view path);

}  // namespace trelm::corestartfailure
