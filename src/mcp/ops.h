// The operations behind the tools, one per tool except the ping. A failure is a ToolError
// (base::As<ToolError>) or any other error with a text.
#pragma once

#include "base/context.h"
#include "base/error.h"
#include "mcp/records.h"

namespace trelm::mcp {

// The operations that run a child of their own (the self-run ones and the reconnect's poll)
// see the call's cancellation: a cancelled call ends its child at once.
class Ops {
 public:
  virtual ~Ops() = default;

  virtual base::Result<PolicyApplyOut> ApplyPolicy(const PolicyApplyIn& in) = 0;
  virtual base::Result<JSONCommandOut> Apps(const base::Context& call, const AppsIn& in) = 0;
  virtual base::Result<CapabilitiesOut> Capabilities() = 0;
  virtual base::Result<CheckOut> Check(const base::Context& call, const CheckIn& in) = 0;
  virtual base::Status Commit() = 0;
  virtual base::Result<DiagnoseOut> Diagnose() = 0;
  virtual base::Result<JSONCommandOut> Explain(const base::Context& call, const ExplainIn& in) = 0;
  virtual base::Result<JSONCommandOut> Inspect(const base::Context& call, const InspectIn& in) = 0;
  virtual base::Result<JSONCommandOut> LeakCheck(const base::Context& call, const LeakCheckIn& in) = 0;
  virtual base::Result<LogsOut> Logs(const LogsIn& in) = 0;
  virtual base::Result<JSONCommandOut> Observe(const base::Context& call, const ObserveIn& in) = 0;
  virtual base::Result<JSONCommandOut> Protection(const base::Context& call) = 0;
  virtual base::Result<ReconnectOut> Reconnect(const base::Context& call) = 0;
  virtual base::Status Rehijack() = 0;
  virtual base::Status Rollback() = 0;
  virtual base::Status SetTransport(const SetTransportIn& in) = 0;
  virtual base::Result<StatusOut> Status() = 0;
};

}  // namespace trelm::mcp
