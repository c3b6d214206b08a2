// What the application needs of the machine, in one small interface: the clock, the
// environment, the system's preferred languages, the user defaults, the versions of the
// bundle and the installed runtime, and two questions about files. Faked in tests.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time_text.h"
#include "core/menu/user_defaults.h"

namespace trelm::menu {

class MenuPlatform {
 public:
  virtual ~MenuPlatform() = default;
  virtual base::TimePoint now() const = 0;
  virtual std::optional<std::string> environment(std::string_view name) const = 0;
  virtual std::vector<std::string> preferredLanguages() const = 0;
  virtual UserDefaults& userDefaults() = 0;
  virtual std::optional<std::string> bundleVersion() const = 0;
  virtual std::optional<std::string> runtimeVersion() const = 0;
  // A regular file with an execute bit: whether the command line is usable.
  virtual bool isExecutableFile(const std::string& path) const = 0;
  // A small local file as text (the update log), none when it cannot be read.
  virtual std::optional<std::string> readSmallTextFile(const std::string& path) const = 0;
};

}  // namespace trelm::menu
