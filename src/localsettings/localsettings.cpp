/*
 * Keeps a few switches in a small JSON file. Update loads the file, lets the caller change the
 * settings in memory and replaces the file as a whole, while Load and Parse serve readers. Any
 * failure other than a missing file stops an update before anything is written.
 */
#include "localsettings/localsettings.h"

#include <cerrno>
#include <filesystem>

#include "base/dir.h"

#include "base/file.h"
#include "base/json_reader.h"
#include "base/json_writer.h"

namespace trelm::localsettings {
namespace {

// Only its directory is used, to place the settings file beside it.
constexpr std::string_view kGuardianStateFile = "/var/lib/trelm/guardian-state.json";

}  // namespace

base::Result<Settings> Parse(std::string_view bytes) {
  auto document = base::json::Parse(bytes);
  if (!document) return base::Fail(document.error());
  auto fields = base::json::Fields::Of(*document, "Settings");
  if (!fields) return base::Fail(fields.error());
  Settings settings;
  // All four reads run before the first status is checked; the error returned is the first in this
  // order.
  for (auto status : {fields->Read("auto_update", settings.auto_update),
                      fields->Read("servers_auto_switch", settings.servers_auto_switch),
                      fields->Read("metered_network", settings.metered_network),
                      fields->Read("tunnel_probe", settings.tunnel_probe)}) {
    if (!status) return base::Fail(status.error());
  }
  return settings;
}

std::string Path() { return (std::filesystem::path(kGuardianStateFile).parent_path() / "settings.json").string(); }

std::string Encode(const Settings& settings) {
  base::json::Object object;
  // An explicit false must be written, because an absent key means on. The other keys are left out
  // when false or empty, which reads back the same.
  if (settings.auto_update) object.Add("auto_update", *settings.auto_update);
  object.AddOmitEmpty("servers_auto_switch", settings.servers_auto_switch);
  object.AddOmitEmpty("metered_network", settings.metered_network);
  object.AddOmitEmpty("tunnel_probe", settings.tunnel_probe);
  return base::json::Encode(object, {.indent = "  "}).value();
}

// A handful of switches; a larger file is refused unread.
constexpr std::size_t kMaxFileBytes = 64 * 1024;

base::Result<Settings> Load(std::string_view path) {
  auto bytes = base::ReadFileLimited(path, kMaxFileBytes);
  if (!bytes) {
    // Only a missing file counts as defaults; other errors must surface, or Update would replace
    // settings it could not read.
    if (base::IsErrno(bytes.error(), ENOENT)) return Settings{};
    return base::Fail(bytes.error());
  }
  return Parse(*bytes);
}

base::Status Update(std::string_view path, const std::function<void(Settings&)>& change) {
  auto settings = Load(path);
  if (!settings) return base::Fail(settings.error());
  change(*settings);
  std::string dir = std::filesystem::path(path).parent_path().string();
  // A bare file name has no parent, so there is no directory to make.
  if (!dir.empty()) {
    if (auto made = base::MkdirAll(dir, 0700); !made) return made;
  }
  return base::WriteFileAtomic(path, Encode(*settings),
                               {.mode = 0600, .sync_file = true, .sync_dir = false,
                                .temp_prefix = ".settings-", .temp_suffix = ".tmp"});
}

}  // namespace trelm::localsettings
