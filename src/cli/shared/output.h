// Small helpers the commands share: progress lines, finding and loading the client
// configuration, de-duplicated lists, terminals.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "base/error.h"
#include "config/config.h"

namespace trelm::cli {

// "• <name padded to 8> <detail>\n" and "✓ <name padded to 8> <detail>\n" on standard output.
std::string stepLineText(std::string_view name, std::string_view detail);
std::string stepDoneText(std::string_view name, std::string_view detail);
void stepLine(std::string_view name, std::string_view detail);
void stepDone(std::string_view name, std::string_view detail);

// The path, or for the missing default path the per-user ~/.config/trelm/config.yaml when
// that one exists and the caller is not root (a root run never reads a user-writable file).
std::string resolveConfigPath(const std::string& path);
std::string resolveConfigPathFor(const std::string& path, unsigned euid, const char* home);

// Reads (tagged config_unreadable) and parses (tagged config_unusable) the configuration.
base::Result<config::Config> loadConfig(const std::string& path);

// Trimmed, without empty texts and repeats, in first-seen order.
std::vector<std::string> uniqueStrings(const std::vector<std::string>& texts);

bool fdIsTerminal(std::FILE* file);

}  // namespace trelm::cli
