/*
 * Fills every hook of hostUnits with a function that does nothing but fail with one shared error.
 * No hook is left empty, so a caller gets an ordinary error to report, where calling an empty
 * std::function would throw.
 */
#include "serverhost/host_units.h"

namespace trelm::serverhost {
namespace {

base::Error pending() { return base::Error("the server host's service units are not in this build yet"); }

}  // namespace

hostUnits pendingHostUnits() {
  return {
      .self_install = []() -> base::Result<std::string> { return base::Fail(pending()); },
      .write_share_unit = [](std::string_view, std::string_view,
                             std::string_view) -> base::Status { return base::Fail(pending()); },
      .uninstall_share = [](std::string_view) -> base::Status { return base::Fail(pending()); },
      .write_sync_store_unit = [](std::string_view) -> base::Status { return base::Fail(pending()); },
  };
}

}  // namespace trelm::serverhost
