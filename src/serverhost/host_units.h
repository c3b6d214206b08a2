// The unit files of the server host's services and the installed program, as the share and
// sync commands need them. Their texts and the program's installation belong to the Linux
// service units of the install package; the command line hands them in, so the server
// host's own code stays testable over recording stand-ins.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace trelm::serverhost {

struct hostUnits {
  // Installs the running program at its fixed place on the PATH; gives that path.
  std::function<base::Result<std::string>()> self_install;
  // Writes "trelm-share-NAME.service" running "PROGRAM serve -c SHARE_PATH" and reloads.
  std::function<base::Status(std::string_view name, std::string_view program,
                             std::string_view share_path)>
      write_share_unit;
  // Stops, disables and removes a share's unit, then reloads.
  std::function<base::Status(std::string_view name)> uninstall_share;
  // Writes "trelm-sync-store.service" running "PROGRAM server sync-store" and reloads.
  std::function<base::Status(std::string_view program)> write_sync_store_unit;
};

}  // namespace trelm::serverhost
