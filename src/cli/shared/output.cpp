/*
 * Prints progress lines, picks and loads the configuration file, and offers small list and
 * terminal checks. loadConfig first resolves the path, with the effective user and HOME deciding
 * on the per-user file, then reads and parses what was found.
 */
#include "cli/shared/output.h"

#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <set>

#include "base/strings.h"
#include "cli/shared/version.h"
#include "supervisor/lifecycle/start_failure.h"

namespace trelm::cli {
namespace {

// Eight is a minimum width: a longer name is kept whole and pushes the detail to the right.
std::string padded(std::string_view mark, std::string_view name, std::string_view detail) {
  return fmt::format("{} {:<8} {}\n", mark, name, detail);
}

// False for any stat failure, so a path that may not be searched counts as missing.
bool exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

std::string stepLineText(std::string_view name, std::string_view detail) {
  return padded("•", name, detail);
}
std::string stepDoneText(std::string_view name, std::string_view detail) {
  return padded("✓", name, detail);
}
void stepLine(std::string_view name, std::string_view detail) {
  std::cout << stepLineText(name, detail) << std::flush;
}
void stepDone(std::string_view name, std::string_view detail) {
  std::cout << stepDoneText(name, detail) << std::flush;
}

std::string resolveConfigPath(const std::string& path) {
  return resolveConfigPathFor(path, ::geteuid(), std::getenv("HOME"));
}

// User id and home are parameters so that the choice can be tested without changing the process.
std::string resolveConfigPathFor(const std::string& path, unsigned euid, const char* home) {
  if (euid == 0 || exists(path) || path != defaultConfigPath) return path;
  if (home == nullptr || *home == '\0') return path;
  const std::string per_user = std::string(home) + "/.config/trelm/config.yaml";
  // With neither file present the caller gets back the path it asked for.
  return exists(per_user) ? per_user : path;
}

base::Result<config::Config> loadConfig(const std::string& path) {
  const std::string resolved = resolveConfigPath(path);
  auto bytes = supervisor::ReadConfigFile(resolved);
  if (!bytes) return base::Fail(bytes.error());
  auto parsed = config::Parse(*bytes, resolved);
  if (!parsed) {
    // The parse error is tagged here, while a read error passes on as ReadConfigFile returned it.
    return base::Fail(supervisor::taggedStartFailure(parsed.error(), supervisor::ErrConfig));
  }
  return parsed;
}

std::vector<std::string> uniqueStrings(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  for (const auto& text : texts) {
    const std::string trimmed(base::TrimSpace(text));
    // insert reports false for a repeat, so " a", "a" and "" leave a single "a".
    if (trimmed.empty() || !seen.insert(trimmed).second) continue;
    out.push_back(trimmed);
  }
  return out;
}

bool fdIsTerminal(std::FILE* file) {
  // fileno needs a real stream, so null is answered first.
  if (file == nullptr) return false;
  termios attributes{};
  return ::tcgetattr(::fileno(file), &attributes) == 0;
}

}  // namespace trelm::cli
