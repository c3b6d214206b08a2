// The application's user defaults: one small file per user, a JSON object of texts, read
// with a size bound (an unreadable file counts as empty defaults) and written atomically.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace trelm::menu {

inline constexpr std::string_view kLanguageDefaultKey = "TrelmMenuLanguage";
inline constexpr std::string_view kLastLeakCheckDefaultKey = "trelm.lastLeakCheck";
inline constexpr std::string_view kOfferedSetupDefaultKey = "trelm.offeredSetup";
// Far more than three short values need; a bigger file is not ours.
inline constexpr std::size_t kMaxUserDefaultsBytes = 64 << 10;

class UserDefaults {
 public:
  virtual ~UserDefaults() = default;
  virtual std::optional<std::string> text(std::string_view key) const = 0;
  virtual base::Status setText(std::string_view key, std::string_view value) = 0;
  virtual base::Status remove(std::string_view key) = 0;
};

// "$XDG_CONFIG_HOME/trelm/menu-defaults.json", with "~/.config" when the variable is unset,
// empty or not absolute; none without a home folder either.
std::optional<std::string> userDefaultsPath(const std::optional<std::string>& xdgConfigHome,
                                            const std::optional<std::string>& home);

class FileUserDefaults final : public UserDefaults {
 public:
  explicit FileUserDefaults(std::string path);
  std::optional<std::string> text(std::string_view key) const override;
  base::Status setText(std::string_view key, std::string_view value) override;
  base::Status remove(std::string_view key) override;

 private:
  std::map<std::string, std::string, std::less<>> load() const;
  base::Status store(const std::map<std::string, std::string, std::less<>>& values) const;
  std::string path_;
};

// Kept in memory only: for tests and for a user without a home folder.
class MemoryUserDefaults final : public UserDefaults {
 public:
  std::optional<std::string> text(std::string_view key) const override;
  base::Status setText(std::string_view key, std::string_view value) override;
  base::Status remove(std::string_view key) override;

 private:
  std::map<std::string, std::string, std::less<>> values_;
};

}  // namespace trelm::menu
