#include "guardian/servers/fleet_rename.h"

#include <cerrno>

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/log.h"
#include "base/system_error.h"
#include "fleetfile/fleetfile.h"
#include "fleetfile/roles.h"
#include "setup/links.h"

namespace trelm::guardian {
namespace {

using nlohmann::ordered_json;

std::string TextOf(const ordered_json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

ordered_json* FleetServerFor(ordered_json& servers, std::string_view old_name, const std::string& key) {
  for (ordered_json& server : servers) {
    if (server.is_object() && !TextOf(server, "name").empty() && setup::SameServerName(TextOf(server, "name"), old_name)) {
      return &server;
    }
  }
  if (key.empty()) return nullptr;
  ordered_json* found = nullptr;
  for (ordered_json& server : servers) {
    if (!server.is_object() || TextOf(server, "match_key") != key) continue;
    if (found != nullptr) return nullptr;
    found = &server;
  }
  return found;
}

}  // namespace

void FollowFleetServerRename(std::string_view config_path, ConfigEditLock& edit_lock, std::string_view old_name,
                             std::string_view new_name, std::string_view link) {
  auto hold = edit_lock.Hold();
  const std::string path = fleetfile::AdminStatePath(config_path);
  auto bytes = base::ReadFileLimited(path, fleetfile::kMaxRecordBytes);
  if (!bytes) {
    if (!base::IsErrno(bytes.error(), ENOENT)) {
      base::Log("guardian_fleet_server_rename_failed step=load err={}", bytes.error().message());
    }
    return;
  }
  ordered_json record = ordered_json::parse(*bytes, nullptr, false);
  if (record.is_discarded() || !record.is_object() || !record.contains("servers") || !record["servers"].is_array()) {
    base::Log("guardian_fleet_server_rename_failed step=load err=admin.json is not valid");
    return;
  }
  const std::string key = setup::ServerMatchKey(link);
  ordered_json* server = FleetServerFor(record["servers"], old_name, key);
  if (server == nullptr) return;
  const std::string id = TextOf(*server, "id");
  (*server)["name"] = std::string(new_name);
  if (!key.empty()) (*server)["match_key"] = key;
  if (auto saved = base::WriteFileAtomic(path, record.dump(2) + "\n", {.mode = 0600}); !saved) {
    base::Log("guardian_fleet_server_rename_failed step=save server={} err={}", id, saved.error().message());
    return;
  }
  base::Log("guardian_fleet_server_renamed server={}", id);
}

}  // namespace trelm::guardian
