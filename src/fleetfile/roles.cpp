/*
 * Reads the administrator and member records into the small views that the server list needs. Both
 * loaders take the same path: read the file, parse it, require an object with a fleet id and keys
 * of the right length, then copy out the wanted fields. An absent file is a success holding no
 * view, while an unreadable or incomplete record is an error. Entries of the wrong type inside the
 * lists are skipped and do not fail the record.
 */
#include "fleetfile/roles.h"

#include <cerrno>

#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/file.h"
#include "base/system_error.h"
#include "fleetfile/fleetfile.h"

namespace trelm::fleetfile {
namespace {

using nlohmann::json;

// The file's bytes, none when it does not exist.
base::Result<std::optional<std::string>> ReadIfPresent(const std::string& path, std::size_t limit) {
  auto bytes = base::ReadFileLimited(path, limit);
  if (bytes) return std::optional<std::string>(std::move(*bytes));
  if (base::IsErrno(bytes.error(), ENOENT)) return std::optional<std::string>();
  return base::Fail(bytes.error());
}

// A missing key and a value of another type both read as "", so a numeric "fleet_id" is refused
// just like an absent one.
std::string Text(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

// Text that does not decode counts as 0 bytes and so fails the callers' exact length checks, as a
// missing key does.
std::size_t DecodedSize(const json& object, const char* key) {
  auto bytes = base::kBase64Std.Decode(Text(object, key));
  return bytes ? bytes->size() : 0;
}

}  // namespace

std::string AdminStatePath(std::string_view config_path) { return Dir(config_path) + "/admin.json"; }
std::string MemberStatePath(std::string_view config_path) { return Dir(config_path) + "/member.json"; }

base::Result<std::optional<AdminView>> LoadAdminView(std::string_view config_path) {
  auto bytes = ReadIfPresent(AdminStatePath(config_path), kMaxAdminRecordBytes);
  if (!bytes) return base::Fail(bytes.error());
  if (!*bytes) return std::optional<AdminView>();
  // The last argument turns exceptions off: a syntax error comes back as a discarded value, which
  // the next line tests.
  json record = json::parse(**bytes, nullptr, false);
  if (record.is_discarded() || !record.is_object()) {
    return base::Fail(base::Error("admin.json is not valid: invalid JSON"));
  }
  if (Text(record, "fleet_id").empty() || DecodedSize(record, "sign_priv") != 64) {
    return base::Fail(base::Error("admin.json is missing its fleet id or signing key"));
  }
  AdminView view;
  if (auto servers = record.find("servers"); servers != record.end() && servers->is_array()) {
    for (const json& server : *servers) {
      if (!server.is_object()) continue;
      // A server that lacks one of these fields is still listed, with that field empty.
      view.servers.push_back(
          {.id = Text(server, "id"), .name = Text(server, "name"), .match_key = Text(server, "match_key")});
    }
  }
  if (auto members = record.find("members"); members != record.end() && members->is_array()) {
    for (const json& member : *members) {
      if (!member.is_object()) continue;
      auto revoked = member.find("revoked");
      // Only a boolean true takes a member out of the count. A missing "revoked", false or a
      // string such as "true" leaves the member active.
      if (revoked == member.end() || !revoked->is_boolean() || !revoked->get<bool>()) ++view.active_members;
    }
  }
  return std::optional<AdminView>(std::move(view));
}

base::Result<std::optional<MemberView>> LoadMemberView(std::string_view config_path) {
  // This record has the 1 MiB limit; the administrator's has a larger one because it grows with
  // the members.
  auto bytes = ReadIfPresent(MemberStatePath(config_path), kMaxRecordBytes);
  if (!bytes) return base::Fail(bytes.error());
  if (!*bytes) return std::optional<MemberView>();
  json record = json::parse(**bytes, nullptr, false);
  if (record.is_discarded() || !record.is_object()) return base::Fail(base::Error("member.json is not valid JSON"));
  if (Text(record, "fleet_id").empty() || DecodedSize(record, "key") != 32 || DecodedSize(record, "sign_pub") != 32) {
    return base::Fail(base::Error("member.json is missing its fleet id or keys"));
  }
  MemberView view{.admin = Text(record, "admin")};
  if (auto names = record.find("names"); names != record.end() && names->is_object()) {
    for (const auto& [id, name] : names->items()) {
      // Names that are not strings are dropped one by one: {"s1":"tokyo","s2":5} keeps only s1.
      if (name.is_string()) view.names[id] = name.get<std::string>();
    }
  }
  return std::optional<MemberView>(std::move(view));
}

}  // namespace trelm::fleetfile
