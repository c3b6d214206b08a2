// This build's version, and the configuration path the commands default to.
#pragma once

#include <string>
#include <string_view>

namespace trelm::cli {

inline constexpr std::string_view kVersion = "v0.5.21";
inline constexpr std::string_view defaultConfigPath = "/etc/trelm/config.yaml";

// The version alone, or "version (commit, date)" when the build set a commit.
std::string VersionText(std::string_view version, std::string_view commit, std::string_view date);
// This build's version text, as the reports and `--version` give it.
std::string BuildVersion();

}  // namespace trelm::cli
