// The barrier of a Guardian switch, raised by the command line itself while no Guardian may
// run: everything blocked but a route to each proxy server through the physical gateway. It
// is the barrier a migration hands to the new Guardian, so the new Guardian takes it over as
// it stands.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "guardian/barrier/barrier.h"
#include "guardian/barrier/plan.h"
#include "guardianapi/requests.h"

namespace trelm::guardian {

// The request's gateway and only its IPv4 host routes; IPv6 is blocked outright.
BarrierContext MigrationBarrierContext(const guardianapi::MigrationRequest& request);

// The request validated as a migration request, then its barrier installed with "/sbin/route"
// (`runner`, the system's when none), without a running Guardian.
base::Status InstallHandoffBarrier(const base::Context& ctx, const std::string& gateway,
                                   const std::vector<std::string>& server_bypass,
                                   std::shared_ptr<CommandRunner> runner = nullptr);
// The same barrier's server routes added again (a Guardian that stopped may have taken its
// own away).
base::Status ReassertHandoffBypass(const base::Context& ctx, const std::string& gateway,
                                   const std::vector<std::string>& server_bypass,
                                   std::shared_ptr<CommandRunner> runner = nullptr);

// The whole barrier gone: its blocks and its server routes (a route already gone is no error).
base::Status RemoveHandoffBarrier(const base::Context& ctx, const std::string& gateway,
                                  const std::vector<std::string>& server_bypass,
                                  std::shared_ptr<CommandRunner> runner = nullptr);

}  // namespace trelm::guardian
