// A member's record "member.json": which fleet this Mac belongs to, its keys and credential,
// and what it last applied. It holds keys, so it is written only through saveFleetSecret.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_value.h"
#include "fleet/records.h"

namespace trelm::guardian {

struct memberState {
  std::string fleet_id;
  std::string admin;
  std::string sign_pub;  // 32 bytes
  std::string key;       // 32 bytes
  std::string member;
  fleet::Credential cred;
  std::int64_t applied_version = 0;
  std::map<std::string, std::string> names;  // fleet server id → its name in the configuration
  bool current_removed = false;
  std::string last_error;
  std::optional<bool> applied_global;
  std::int64_t skipped_version = 0;
  std::string skipped_move_digest;
  std::string skipped_move_manifest;
  bool revoked = false;
  std::string device;
  std::string cred_id;
  bool reapply = false;
  std::string last_rejected;
  bool operator==(const memberState&) const = default;
};

inline const base::Sentinel errMemberStateNotJSON{"member.json is not valid JSON"};
inline const base::Sentinel errMemberStateIncomplete{"member.json is missing its fleet id or keys"};

// "<config dir>/fleet/member.json".
std::string memberStatePath(std::string_view config_path);

// The record's JSON value, keys in the file's order.
base::json::Value memberStateJSON(const memberState& state);

struct loadedMemberState {
  memberState state;
  bool exists = false;
};
// A missing file: not a member, no error. Content that does not decode gives
// errMemberStateNotJSON (the decoder's own text is not kept); a record without a fleet id or
// with keys of another length than 32 bytes gives errMemberStateIncomplete.
base::Result<loadedMemberState> loadMemberState(const std::string& path);

}  // namespace trelm::guardian
