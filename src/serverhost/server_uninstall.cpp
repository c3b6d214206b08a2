#include "serverhost/server_uninstall.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "install/server_units.h"
#include "serverhost/server_config.h"

namespace trelm::serverhost {
namespace {

namespace fs = std::filesystem;

// The share files directly inside the folder; an unreadable folder has none to offer.
std::vector<fs::path> shareFiles(const std::string& dir) {
  std::vector<fs::path> files;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return files;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    if (!it->is_directory(type_ec) && it->path().filename().string().ends_with(".yaml")) {
      files.push_back(it->path());
    }
  }
  return files;
}

void warn(const serverUninstallDeps& deps, std::string_view step) { *deps.err << step << "\n"; }

// A share whose file cannot be read may still have a unit: only a share known to live inside
// the main sing-box server is skipped.
void stopShareServices(const serverUninstallDeps& deps, const std::vector<fs::path>& files) {
  for (const fs::path& file : files) {
    const std::string name = file.stem().string();
    if (!install::ValidateShareName(name)) continue;
    auto share = readServerConfig(file.string());
    if (share && servedBySingbox(*share)) continue;
    if (auto removed = deps.uninstall_share(name); !removed) {
      warn(deps, fmt::format("warning: could not remove the service of share {}: {}", name,
                             removed.error().message()));
    }
  }
  if (auto removed = deps.uninstall_sync_store(); !removed) {
    warn(deps, fmt::format("warning: could not remove the sync store's service: {}",
                           removed.error().message()));
  }
}

void removeFile(const serverUninstallDeps& deps, const std::string& path) {
  if (std::remove(path.c_str()) == 0 || errno == ENOENT) return;
  warn(deps, fmt::format("warning: could not delete {}: remove {}: {}", path, path,
                         std::strerror(errno)));
}

}  // namespace

base::Status serverUninstall(const serverUninstallDeps& deps) {
  // An ordinary user can remove none of it, and half-tried removals would read as done.
  if (!deps.running_as_root()) {
    return base::Fail(base::Error(
        "uninstalling the trelm server service needs root, so nothing was changed: run sudo "
        "trelm server uninstall"));
  }
  if (auto removed = deps.uninstall_server(); !removed) return removed;
  const std::vector<fs::path> shares = shareFiles(deps.share_dir);
  stopShareServices(deps, shares);
  removeFile(deps, deps.core_doc_path);
  removeFile(deps, deps.config_path);
  for (const fs::path& file : shares) removeFile(deps, file.string());
  *deps.out << "the trelm server service has been uninstalled (its config and secrets are gone)\n";
  return base::Ok();
}

}  // namespace trelm::serverhost
