// The record of an unfinished Guardian switch: the migration the new Guardian still has to be
// handed, kept on disk so that a command that dies behind the barrier leaves enough for the
// next `up`, `down` or upgrade run to finish the switch with the same servers.
#pragma once

#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "guardianapi/requests.h"

namespace trelm::cli {

inline constexpr std::string_view switchHandoffPath = "/var/lib/trelm/switch-handoff.json";

// A record holds a few addresses; anything longer is not one.
inline constexpr std::size_t kMaxSwitchHandoffBytes = 64 * 1024;

struct switchHandoffRecord {
  guardianapi::MigrationRequest request;
  bool found = false;
};

// Written atomically (mode 0600), its folder made 0700 when missing.
base::Status saveSwitchHandoffAt(std::string_view path,
                                 const guardianapi::MigrationRequest& request,
                                 base::Clock::TimePoint at);
// No file: not found. A record whose request fails the migration validation is an error.
base::Result<switchHandoffRecord> loadSwitchHandoffAt(std::string_view path);
// A missing record is no error.
base::Status clearSwitchHandoffAt(std::string_view path);

// The record's text, and its reading from text (unknown keys accepted).
std::string encodeSwitchHandoff(const guardianapi::MigrationRequest& request,
                                base::Clock::TimePoint at);
base::Result<guardianapi::MigrationRequest> decodeSwitchHandoff(std::string_view path,
                                                                std::string_view text);

}  // namespace trelm::cli
