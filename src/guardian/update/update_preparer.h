// The platform side of a Guardian update as the hand-over and the start-up recovery see it:
// preparing an update beside the running version, and rebuilding one after a crash.
#pragma once

#include <memory>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "guardian/barrier/plan.h"
#include "guardian/store/store.h"
#include "guardian/update/journal.h"
#include "guardian/update/prepared_update.h"
#include "guardianapi/requests.h"

namespace trelm::guardian {

struct recoveredUpdate {
  std::unique_ptr<PreparedUpdate> update;
  BarrierContext barrier;
};

class UpdatePreparer {
 public:
  virtual ~UpdatePreparer() = default;
  // The new version installed beside the running one and its swap staged, with a snapshot of
  // what it replaces; nothing the system runs has changed yet.
  virtual base::Result<std::unique_ptr<PreparedUpdate>> Prepare(const base::Context& ctx,
                                                                const guardianapi::UpdateRequest& request,
                                                                std::string_view package, const Paths& paths) = 0;
  // The journal's update rebuilt from its recovery descriptor, with the barrier it recorded.
  virtual base::Result<recoveredUpdate> Recover(const base::Context& ctx, const Transaction& journal,
                                                const Paths& paths) = 0;
  // The barrier of the one transaction in the staging folder, when no usable journal exists.
  virtual base::Result<BarrierContext> RecoveryBarrierContext(const base::Context& ctx, const Paths& paths) = 0;
};

}  // namespace trelm::guardian
