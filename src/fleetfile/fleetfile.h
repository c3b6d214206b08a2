// Where a Mac's fleet state lives (the folder "fleet" beside the client configuration) and
// the one fleet file the data plane reads: the shared policy, turned into a routing rule.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"

namespace trelm::fleetfile {

inline constexpr std::string_view kSharedPolicyFile = "shared-policy.json";
// A fleet record arrives in bodies of at most 1 MiB; a larger file on disk is refused unread.
inline constexpr std::size_t kMaxRecordBytes = std::size_t{1} << 20;
// The administrator's record grows with its members, about 1.6 KB for one with five device
// slots; a file beyond this (some 40,000 such members) is refused unread.
inline constexpr std::size_t kMaxAdminRecordBytes = std::size_t{64} << 20;

// "/etc/trelm/config.yaml" → "/etc/trelm/fleet".
std::string Dir(std::string_view config_path);
// "/etc/trelm/config.yaml" → "/etc/trelm/fleet/shared-policy.json".
std::string SharedPolicyPath(std::string_view config_path);

// The fleet's shared direct and proxy patterns as one rule (order and duplicates kept;
// `via` and `cidr` empty), or none: for an empty path, a missing file, a file whose two
// lists are empty, an unreadable file ("fleet shared rules ignored: %s could not be read
// (%s)", "permission denied" or "read error") and a file that is not a shared policy
// ("fleet shared rules ignored: %s is not valid shared-policy JSON"). Never fails and
// caches nothing.
std::vector<config::Rule> LoadSharedRules(std::string_view config_path);

}  // namespace trelm::fleetfile
