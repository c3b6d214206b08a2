#include "guardian/manager/manager.h"

namespace trelm::guardian {

base::Status Manager::Down(const base::Context&, const ChangeOrigin&) {
  return base::Fail(base::Error("protection off is not built yet"));
}

}  // namespace trelm::guardian
