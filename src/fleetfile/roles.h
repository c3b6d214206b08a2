// What the Guardian's server list reads of this Mac's fleet roles: the administrator record
// "admin.json" (the servers it shares and its members) and the member record "member.json"
// (the administrator's name and the servers that came from it). Only the fields the list
// needs are read; the records are written elsewhere.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace trelm::fleetfile {

struct AdminServer {
  std::string id;
  std::string name;
  std::string match_key;
};

struct AdminView {
  std::vector<AdminServer> servers;
  std::int64_t active_members = 0;  // not revoked
};

struct MemberView {
  std::string admin;
  std::map<std::string, std::string> names;  // fleet server id → configured name
};

std::string AdminStatePath(std::string_view config_path);
std::string MemberStatePath(std::string_view config_path);

// None for a missing file; "admin.json is not valid: %w" or "admin.json is missing its fleet
// id or signing key" for a record that cannot count.
base::Result<std::optional<AdminView>> LoadAdminView(std::string_view config_path);
// None for a missing file; "member.json is not valid JSON" or "member.json is missing its
// fleet id or keys".
base::Result<std::optional<MemberView>> LoadMemberView(std::string_view config_path);

}  // namespace trelm::fleetfile
