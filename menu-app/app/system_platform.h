// The machine the application runs on: the real clock, environment, files and user defaults.
#pragma once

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

}  // namespace trelm::menu
