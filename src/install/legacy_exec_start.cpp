/*
 * Finds the first older property list on disk, reads it up to a size limit and leaves the parsing
 * to launchdExecStartCmd. UnitInstalled and ExecStartCmd search the same fixed list in the same
 * order.
 */
#include "install/legacy_exec_start.h"

#include <sys/stat.h>

#include "base/file.h"
#include "install/legacy_unit.h"
#include "install/plist_strings.h"

namespace trelm::install {
namespace {

std::vector<std::string> legacyPlists() {
  return {kLegacyCorePlists.begin(), kLegacyCorePlists.end()};
}

}  // namespace

std::optional<std::string> firstExistingPath(const std::vector<std::string>& paths) {
  for (const auto& path : paths) {
    struct stat st{};
    // stat follows links, so a dangling link counts as absent, as does a path that cannot be
    // queried.
    if (::stat(path.c_str(), &st) == 0) return path;
  }
  return std::nullopt;
}

bool UnitInstalled() { return firstExistingPath(legacyPlists()).has_value(); }

base::Result<std::string> execStartCmdFrom(const std::vector<std::string>& plists) {
  const auto plist = firstExistingPath(plists);
  if (!plist) return base::Fail(base::Error("launchd 服务未安装"));
  auto text = base::ReadFileLimited(*plist, kMaxLegacyPlistBytes);
  // A list that exists but cannot be read ends the search with an error; later paths are not
  // tried.
  if (!text) return base::Fail(base::Errorf("读 {}: {}", *plist, text.error()));
  return launchdExecStartCmd(*text);
}

base::Result<std::string> ExecStartCmd() { return execStartCmdFrom(legacyPlists()); }

}  // namespace trelm::install
