/*
 * Picks the folder trelm keeps its files in from a few facts: the process's ids, the user's cache
 * folder and the owner of trelm's folder inside it. userRuntimeDir supplies the real facts and
 * userRuntimeDirWith decides, so the rules can also run on made-up ones. The path is only worked
 * out here; the folder is not created.
 */
#include "cli/shared/user_runtime_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/os.h"

namespace trelm::cli {

base::Result<std::string> userRuntimeDirWith(const runtimeDirFacts& facts) {
  // Root is settled first, so neither the environment nor the folder's owner is consulted.
  if (facts.euid == 0) return std::string(kRootRuntimeDir);
  auto cache = facts.cacheDir();
  if (!cache) return base::Fail(cache.error());
  const std::string folder = *cache + "/trelm";
  const std::optional<unsigned> owner = facts.statDirOwner(folder);
  // An owner that cannot be read, as when the folder does not exist yet, is no reason to refuse.
  if (owner && *owner != facts.uid) {
    return base::Fail(base::Errorf(
        "the cache directory {} is owned by uid {}, not by you (uid {}) — most likely trelm probe/doctor was run "
        "under sudo at some point, and an ordinary user cannot touch the files root created then. Fix: sudo chown "
        "-R $(id -u):$(id -g) {}",
        folder, *owner, facts.uid, folder));
  }
  return folder;
}

base::Result<std::string> userRuntimeDir() {
  return userRuntimeDirWith({
      .euid = ::geteuid(),
      .uid = ::getuid(),
      .cacheDir = []() -> base::Result<std::string> {
        const char* home = std::getenv("HOME");
        if (platform::kOS == std::string_view("darwin")) {
          if (home == nullptr || *home == '\0') return base::Fail(base::Error("$HOME is not defined"));
          return std::string(home) + "/Library/Caches";
        }
        // A relative XDG_CACHE_HOME is passed over in favour of $HOME.
        if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg != nullptr && *xdg == '/') return std::string(xdg);
        if (home == nullptr || *home == '\0') {
          return base::Fail(base::Error("neither $XDG_CACHE_HOME nor $HOME are defined"));
        }
        return std::string(home) + "/.cache";
      },
      .statDirOwner = [](const std::string& path) -> std::optional<unsigned> {
        struct stat info {};
        if (::stat(path.c_str(), &info) != 0) return std::nullopt;
        return info.st_uid;
      },
  });
}

}  // namespace trelm::cli
