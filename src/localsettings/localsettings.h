// The Guardian's small settings file: machine-wide switches that are not part of the
// client configuration.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace trelm::localsettings {

struct Settings {
  // Absent means on; once written, true or false stays written.
  std::optional<bool> auto_update;
  bool servers_auto_switch = false;
  // "on" or "off" force the metered or unmetered probing interval; anything else lets
  // the probe policy decide. Read only.
  std::string metered_network;
  // "legacy" selects the fixed legacy probing. Read only.
  std::string tunnel_probe;

  bool AutoUpdateOn() const { return auto_update.value_or(true); }
};

// settings.json beside the Guardian's state file in /var/lib/trelm.
std::string Path();

// A missing file gives empty settings; read and JSON errors are returned unchanged.
base::Result<Settings> Load(std::string_view path);
// The settings a file's bytes hold.
base::Result<Settings> Parse(std::string_view bytes);

// Read, change in place, write atomically (mode 0600, directory made 0700 when missing).
base::Status Update(std::string_view path, const std::function<void(Settings&)>& change);

// The bytes Update writes: two-space indent, unset keys omitted, no trailing line feed.
std::string Encode(const Settings& settings);

}  // namespace trelm::localsettings
