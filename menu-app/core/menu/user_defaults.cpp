/*
 * Stores small text settings, either as one JSON object in a file or in a map in memory. The file
 * variant caches nothing: a read loads the whole file, and a change loads it, edits the map and
 * writes everything back. A file that is missing, too large or not a JSON object reads as having
 * no settings, not as an error.
 */
#include "core/menu/user_defaults.h"

#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/json_reader.h"

namespace trelm::menu {

// A relative xdgConfigHome is ignored, not resolved: "conf" with home "/h" gives
// "/h/.config/trelm/menu-defaults.json", while "/conf" gives "/conf/trelm/menu-defaults.json".
// With neither usable there is no path at all.
std::optional<std::string> userDefaultsPath(const std::optional<std::string>& xdgConfigHome,
                                            const std::optional<std::string>& home) {
  std::filesystem::path folder;
  if (xdgConfigHome && !xdgConfigHome->empty() && xdgConfigHome->front() == '/') {
    folder = *xdgConfigHome;
  } else if (home && !home->empty()) {
    folder = std::filesystem::path(*home) / ".config";
  } else {
    return std::nullopt;
  }
  return (folder / "trelm" / "menu-defaults.json").string();
}

FileUserDefaults::FileUserDefaults(std::string path) : path_(std::move(path)) {}

std::map<std::string, std::string, std::less<>> FileUserDefaults::load() const {
  std::map<std::string, std::string, std::less<>> values;
  // The same limit applies in store(), so a file written there is never too large to be read here.
  auto data = base::ReadFileLimited(path_, kMaxUserDefaultsBytes);
  if (!data) return values;
  auto parsed = base::json::Parse(*data, {.max_bytes = kMaxUserDefaultsBytes});
  if (!parsed || !parsed->is_object()) return values;
  for (const auto& [key, value] : parsed->items()) {
    // A value of another type is not one this program wrote: it counts as missing.
    if (value.is_string()) values.emplace(key, value.get<std::string>());
  }
  return values;
}

base::Status FileUserDefaults::store(
    const std::map<std::string, std::string, std::less<>>& values) const {
  nlohmann::json object = nlohmann::json::object();
  for (const auto& [key, value] : values) object[key] = value;
  const std::string text = object.dump(2) + "\n";
  // Checked before the disk is touched, so settings that are too large leave the existing file as
  // it was.
  if (text.size() > kMaxUserDefaultsBytes) {
    return base::Fail(base::Errorf("user defaults: {} bytes is over the limit", text.size()));
  }
  std::error_code failed;
  const auto folder = std::filesystem::path(path_).parent_path();
  std::filesystem::create_directories(folder, failed);
  if (failed) {
    return base::Fail(base::Errorf("create {}: {}", folder.string(), failed.message()));
  }
  // Replaces the mode even when the folder was there before, leaving access to its owner alone.
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace, failed);
  return base::WriteFileAtomic(path_, text);
}

std::optional<std::string> FileUserDefaults::text(std::string_view key) const {
  const auto values = load();
  // The map's std::less<> lets a string_view be looked up without building a string.
  const auto found = values.find(key);
  if (found == values.end()) return std::nullopt;
  return found->second;
}

base::Status FileUserDefaults::setText(std::string_view key, std::string_view value) {
  auto values = load();
  values.insert_or_assign(std::string(key), std::string(value));
  return store(values);
}

base::Status FileUserDefaults::remove(std::string_view key) {
  auto values = load();
  const auto found = values.find(key);
  // Removing an absent key succeeds without writing, so it does not create the file either.
  if (found == values.end()) return base::Ok();
  values.erase(found);
  return store(values);
}

std::optional<std::string> MemoryUserDefaults::text(std::string_view key) const {
  const auto found = values_.find(key);
  if (found == values_.end()) return std::nullopt;
  return found->second;
}

base::Status MemoryUserDefaults::setText(std::string_view key, std::string_view value) {
  values_.insert_or_assign(std::string(key), std::string(value));
  return base::Ok();
}

base::Status MemoryUserDefaults::remove(std::string_view key) {
  const auto found = values_.find(key);
  // Erased through the iterator, with an absent key passing as success, just as in the file
  // variant.
  if (found != values_.end()) values_.erase(found);
  return base::Ok();
}

}  // namespace trelm::menu
