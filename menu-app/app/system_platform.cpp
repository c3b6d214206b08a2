/*
 * Answers the menu's questions about the machine from the process environment, the file system and
 * the system clock, reporting a missing variable or unreadable file as an empty optional.
 * Overrides are looked up before the process environment, and the language list goes through the
 * same lookup, so an overridden variable reaches it too. The defaults store is chosen in the
 * constructor, before an override can be set, and so follows the real environment.
 */
#include "system_platform.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "base/file.h"
#include "core/menu/locale_languages.h"
#include "release/release.h"
#include "runtimedir/runtimedir.h"

namespace trelm::menu {
namespace {

constexpr std::string_view kRuntimeRoot = "/Library/Application Support/trelm/runtime";
// The update log is small; a bigger file is not ours.
constexpr std::size_t kMaxSmallFileBytes = 1 << 20;

std::optional<std::string> processEnvironment(std::string_view name) {
  // getenv needs a terminated string, which a string_view does not promise, hence the copy. A
  // variable set to nothing gives an empty string, not nullopt.
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace

SystemPlatform::SystemPlatform() {
  if (auto path =
          userDefaultsPath(processEnvironment("XDG_CONFIG_HOME"), processEnvironment("HOME"))) {
    defaults_ = std::make_unique<FileUserDefaults>(*path);
  } else {
    defaults_ = std::make_unique<MemoryUserDefaults>();
  }
}

void SystemPlatform::overrideEnvironment(std::string name, std::string value) {
  overrides_.insert_or_assign(std::move(name), std::move(value));
}

base::TimePoint SystemPlatform::now() const {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

std::optional<std::string> SystemPlatform::environment(std::string_view name) const {
  if (const auto found = overrides_.find(name); found != overrides_.end()) return found->second;
  return processEnvironment(name);
}

std::vector<std::string> SystemPlatform::preferredLanguages() const {
  return preferredLanguagesFromLocale([this](std::string_view name) { return environment(name); });
}

std::optional<std::string> SystemPlatform::bundleVersion() const {
  // The bundle's release record lies beside the executable.
  std::error_code failed;
  // The link names the executable itself even when the program was started through a symlink, so
  // the record is sought beside the real file.
  const auto self = std::filesystem::read_symlink("/proc/self/exe", failed);
  if (failed) return std::nullopt;
  auto info = release::Load((self.parent_path() / "release.json").string());
  if (!info) return std::nullopt;
  return info->Version;
}

std::optional<std::string> SystemPlatform::runtimeVersion() const {
  auto current = runtimedir::Current(kRuntimeRoot);
  if (!current) return std::nullopt;
  return current->Info.Version;
}

bool SystemPlatform::isExecutableFile(const std::string& path) const {
  // Directories can carry the execute bit too, so the regular-file test must stay. stat follows
  // symlinks, so a link to a program passes.
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

std::optional<std::string> SystemPlatform::readSmallTextFile(const std::string& path) const {
  auto data = base::ReadFileLimited(path, kMaxSmallFileBytes);
  if (!data) return std::nullopt;
  return *data;
}

}  // namespace trelm::menu
