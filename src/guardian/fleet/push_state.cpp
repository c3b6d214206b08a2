/*
 * Keeps the fleet's push record as one JSON file that is read and replaced as a whole. Loading and
 * saving take no lock themselves, so a caller can hold fleetPushStateMu across load, change and
 * save, as markFleetIssueOwed does. Without that, two writers could each save over the other's
 * change.
 */
#include "guardian/fleet/push_state.h"

#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/json_reader.h"
#include "base/log.h"
#include "fleetfile/fleetfile.h"
#include "fleetfile/write_json.h"

namespace trelm::guardian {
namespace {

namespace json = base::json;

// issued_at and pushed are written even when zero or empty; the other three appear only when set.
json::Value StateJSON(const fleetPushState& s) {
  json::Object pushed = json::Map();
  for (const auto& [id, version] : s.pushed) pushed.Add(id, version);
  json::Object codes = json::Map();
  for (const auto& [id, code] : s.last_code) codes.Add(id, code);
  json::Object out;
  out.Add("issued_at", s.issued_at)
      .Add("pushed", std::move(pushed))
      .AddOmitEmpty("dirty", s.dirty)
      .AddOmitEmpty("last_code", std::move(codes))
      .AddOmitEmpty("issued_digest", s.issued_digest);
  return out;
}

}  // namespace

// One mutex for the process, created on first use. It is not recursive and does not guard against
// another process.
std::mutex& fleetPushStateMu() {
  static std::mutex mu;
  return mu;
}

std::string pushStatePathFor(std::string_view admin_path) {
  return (std::filesystem::path(admin_path).parent_path() / "push-state.json").string();
}

fleetPushState loadPushStateAt(const std::string& path) {
  auto bytes = base::ReadFileLimited(path, fleetfile::kMaxRecordBytes);
  if (!bytes) return {};
  nlohmann::json tree;
  auto fields = json::ParseFields(*bytes, "fleetPushState", tree);
  if (!fields) return {};
  fleetPushState s;
  // One field of the wrong type fails the whole read, and the partly filled state is dropped for
  // an empty one.
  auto read = json::FirstFailure({fields->Read("issued_at", s.issued_at), fields->Read("pushed", s.pushed),
                                  fields->Read("dirty", s.dirty), fields->Read("last_code", s.last_code),
                                  fields->Read("issued_digest", s.issued_digest)});
  return read ? s : fleetPushState{};
}

// The caller is not told of a failure, so it cannot rely on the state having reached the disk.
void savePushStateAt(const std::string& path, const fleetPushState& state) {
  if (auto saved = fleetfile::WriteJSONAtomic(path, StateJSON(state), 0600); !saved) {
    base::Log("guardian_fleet_push_state_write_failed err={}", saved.error().message());
  }
}

// Takes the mutex itself, so a caller already holding it would deadlock. An issue already owed
// costs no write.
void markFleetIssueOwed(const std::string& admin_path) {
  std::lock_guard hold(fleetPushStateMu());
  const std::string path = pushStatePathFor(admin_path);
  fleetPushState state = loadPushStateAt(path);
  if (state.dirty) return;
  state.dirty = true;
  savePushStateAt(path, state);
}

}  // namespace trelm::guardian
