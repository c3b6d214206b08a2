// The machine the application runs on: the real clock, environment, files and user defaults.
#pragma once

#include <functional>
#include <map>
#include <memory>

#include "core/menu/menu_platform.h"

namespace trelm::menu {

class SystemPlatform final : public MenuPlatform {
 public:
  SystemPlatform();
  // Stands in for a variable of the process environment (--language sets the language).
  void overrideEnvironment(std::string name, std::string value);

  base::TimePoint now() const override;
  std::optional<std::string> environment(std::string_view name) const override;
  std::vector<std::string> preferredLanguages() const override;
  UserDefaults& userDefaults() override { return *defaults_; }
  std::optional<std::string> bundleVersion() const override;
  std::optional<std::string> runtimeVersion() const override;
  bool isExecutableFile(const std::string& path) const override;
  std::optional<std::string> readSmallTextFile(const std::string& path) const override;

 private:
  std::map<std::string, std::string, std::less<>> overrides_;
  std::unique_ptr<UserDefaults> defaults_;
};

// The system's preferred languages as the locale variables name them, most preferred first:
// LANGUAGE's list, else LC_ALL, LC_MESSAGES or LANG; "zh_CN.UTF-8" reads "zh_CN", and the C
// and POSIX locales name no language.
std::vector<std::string> preferredLanguagesFromLocale(
    const std::function<std::optional<std::string>(std::string_view)>& getenv);

}  // namespace trelm::menu
