// `server uninstall`: the services go first, then the files that hold the keys, so nothing
// keeps serving (or restarting) with credentials whose files are gone.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <string_view>

#include "base/error.h"

namespace trelm::serverhost {

struct serverUninstallDeps {
  std::string core_doc_path;
  std::string config_path;
  std::string share_dir;
  // Stops, disables and removes the unit, then reloads systemd: the reload's failure is returned.
  std::function<base::Status()> uninstall_server;
  std::function<base::Status(std::string_view share)> uninstall_share;
  std::function<base::Status()> uninstall_sync_store;
  // Whether this process may remove the services and files; without it nothing is tried.
  std::function<bool()> running_as_root = [] { return true; };
  std::ostream* out = nullptr;
  std::ostream* err = nullptr;
};

base::Status serverUninstall(const serverUninstallDeps& deps);

}  // namespace trelm::serverhost
