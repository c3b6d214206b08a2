// The folder a command keeps its own files in: root's data folder, or the user's cache.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace trelm::cli {

// What userRuntimeDir asks of the system.
struct runtimeDirFacts {
  unsigned euid = 0;
  unsigned uid = 0;
  // The user's cache folder, or why there is none.
  std::function<base::Result<std::string>()> cacheDir;
  // The owner of a folder, none when its status cannot be read.
  std::function<std::optional<unsigned>(const std::string&)> statDirOwner;
};
inline constexpr std::string_view kRootRuntimeDir = "/var/lib/trelm";

// The probe's cache folder: kRootRuntimeDir for root, else "<cache>/trelm", refused when
// another user owns it.
base::Result<std::string> userRuntimeDirWith(const runtimeDirFacts& facts);
base::Result<std::string> userRuntimeDir();

}  // namespace trelm::cli
