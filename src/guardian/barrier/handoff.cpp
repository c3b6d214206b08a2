/*
 * Three entry points turn a gateway and a server list into a barrier call: each validates the pair
 * as a migration request, narrows it to a BarrierContext and hands that to a newly built barrier.
 * A failed validation returns before the barrier is built, so the runner sees no command. No
 * barrier object is kept between calls, so the caller passes the gateway and servers each time.
 */
#include "guardian/barrier/handoff.h"

namespace trelm::guardian {
namespace {

base::Result<BarrierContext> handoffContext(const std::string& gateway, const std::vector<std::string>& server_bypass) {
  auto valid = guardianapi::ValidateMigrationRequest({.Gateway = gateway, .ServerBypass = server_bypass});
  if (!valid) return base::Fail(valid.error());
  return MigrationBarrierContext(*valid);
}

}  // namespace

BarrierContext MigrationBarrierContext(const guardianapi::MigrationRequest& request) {
  BarrierContext context;
  context.Gateway = request.Gateway;
  for (const std::string& entry : request.ServerBypass) {
    if (entry.find(':') == std::string::npos) context.ServerBypass.push_back(entry);
  }
  context.BlockIPv6 = true;
  return context;
}

base::Status InstallHandoffBarrier(const base::Context& ctx, const std::string& gateway,
                                   const std::vector<std::string>& server_bypass,
                                   std::shared_ptr<CommandRunner> runner) {
  auto context = handoffContext(gateway, server_bypass);
  if (!context) return base::Fail(context.error());
  return NewBarrier(std::move(runner))->Install(ctx, *context);
}

base::Status ReassertHandoffBypass(const base::Context& ctx, const std::string& gateway,
                                   const std::vector<std::string>& server_bypass,
                                   std::shared_ptr<CommandRunner> runner) {
  auto context = handoffContext(gateway, server_bypass);
  if (!context) return base::Fail(context.error());
  return NewBarrier(std::move(runner))->ReassertBypass(ctx, *context);
}

base::Status RemoveHandoffBarrier(const base::Context& ctx, const std::string& gateway,
                                  const std::vector<std::string>& server_bypass,
                                  std::shared_ptr<CommandRunner> runner) {
  auto context = handoffContext(gateway, server_bypass);
  if (!context) return base::Fail(context.error());
  // The context names the server routes to take down, so pass the servers used at the install.
  return NewBarrier(std::move(runner))->Remove(ctx, *context);
}

}  // namespace trelm::guardian
