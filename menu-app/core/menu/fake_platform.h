// Tests: the machine as a test wants it.
#pragma once

#include <map>
#include <set>

#include "core/menu/menu_platform.h"

namespace trelm::menu {

// Tests change the public fields between calls and the overrides answer from their current values.
// Time stands still unless a test moves the clock.
class FakePlatform final : public MenuPlatform {
 public:
  // The parse result is dereferenced unchecked, so the literal must stay valid RFC 3339.
  base::TimePoint clock = base::ParseRFC3339("2026-12-28T02:00:00Z")->time;
  std::map<std::string, std::string, std::less<>> env;
  std::vector<std::string> preferred = {"en-US"};
  MemoryUserDefaults defaults;
  std::optional<std::string> bundle = "1.4.0";
  std::optional<std::string> runtime = "1.4.0";
  std::set<std::string> executables = {"/usr/local/bin/trelm"};
  std::map<std::string, std::string> files;

  base::TimePoint now() const override { return clock; }
  std::optional<std::string> environment(std::string_view name) const override {
    // The transparent comparator on env allows this lookup by string_view. A variable set to "" is
    // returned as empty text, distinct from an unset one.
    const auto found = env.find(name);
    if (found == env.end()) return std::nullopt;
    return found->second;
  }
  std::vector<std::string> preferredLanguages() const override { return preferred; }
  // Hands out the fake's own store, so tests can inspect or alter what the application saved.
  UserDefaults& userDefaults() override { return defaults; }
  std::optional<std::string> bundleVersion() const override { return bundle; }
  std::optional<std::string> runtimeVersion() const override { return runtime; }
  bool isExecutableFile(const std::string& path) const override {
    return executables.contains(path);
  }
  std::optional<std::string> readSmallTextFile(const std::string& path) const override {
    const auto found = files.find(path);
    if (found == files.end()) return std::nullopt;
    return found->second;
  }
};

}  // namespace trelm::menu
