#include "guardian/daemon/manager_wiring.h"

namespace trelm::guardian {

base::Result<ProtectionManager> NewProtectionManager(const ManagerParams&) {
  return base::Fail(base::Error("the protection manager is not part of this build"));
}

}  // namespace trelm::guardian
