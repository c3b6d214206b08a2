/*
 * Formats the version text, with the commit and date taken from macros the build may define.
 */
#include "cli/shared/version.h"

#include <fmt/format.h>

#ifndef TRELM_COMMIT
#define TRELM_COMMIT "unknown"
#endif
#ifndef TRELM_DATE
#define TRELM_DATE "unknown"
#endif

namespace trelm::cli {

std::string VersionText(std::string_view version, std::string_view commit,
                        std::string_view date) {
  // Without a commit the date is dropped too, even when one is given.
  if (commit.empty() || commit == "unknown") return std::string(version);
  return fmt::format("{} ({}, {})", version, commit, date);
}

std::string BuildVersion() { return VersionText(kVersion, TRELM_COMMIT, TRELM_DATE); }

}  // namespace trelm::cli
