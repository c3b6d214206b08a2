// Operations for the tests of the server and the registry: fixed answers, a count of the
// calls that reached an operation.
#pragma once

#include <atomic>

#include "mcp/ops.h"
#include "mcp/tool_error.h"

namespace trelm::mcp {

// Answers each operation with a constant and adds one to a shared counter, so a test can check
// both what came back and whether an operation was reached. Operations that return a value go
// through Count, those that return a bare status through CountStatus. Status does its own
// counting, because it alone can be made to fail. Arguments are ignored, so no input changes an
// answer.
class FakeOps : public Ops {
 public:
  // Atomic, so calls made from several threads lose no increment. It is one total over all
  // operations: an ApplyPolicy followed by a Commit leaves 2, with no trace of which ran.
  std::atomic<int> calls{0};
  // When set, Status fails with this tool error.
  std::optional<ToolError> status_failure;

  base::Result<PolicyApplyOut> ApplyPolicy(const PolicyApplyIn&) override {
    return Count(PolicyApplyOut{.changed = true, .state = "reloaded"});
  }
  base::Result<JSONCommandOut> Apps(const base::Context&, const AppsIn&) override { return Count(JSONCommandOut{}); }
  base::Result<CapabilitiesOut> Capabilities() override {
    return Count(CapabilitiesOut{.platform = "darwin", .transports = {"brook", "reality"}});
  }
  base::Result<CheckOut> Check(const base::Context&, const CheckIn&) override { return Count(CheckOut{.risk = "low"}); }
  base::Status Commit() override { return CountStatus(); }
  base::Result<DiagnoseOut> Diagnose() override { return Count(DiagnoseOut{}); }
  base::Result<JSONCommandOut> Explain(const base::Context&, const ExplainIn&) override { return Count(JSONCommandOut{}); }
  base::Result<JSONCommandOut> Inspect(const base::Context&, const InspectIn&) override { return Count(JSONCommandOut{}); }
  base::Result<JSONCommandOut> LeakCheck(const base::Context&, const LeakCheckIn&) override {
    return Count(JSONCommandOut{});
  }
  base::Result<LogsOut> Logs(const LogsIn&) override { return Count(LogsOut{.ok = true, .text = "x"}); }
  base::Result<JSONCommandOut> Observe(const base::Context&, const ObserveIn&) override { return Count(JSONCommandOut{}); }
  base::Result<JSONCommandOut> Protection(const base::Context&) override { return Count(JSONCommandOut{}); }
  base::Result<ReconnectOut> Reconnect(const base::Context&) override {
    return Count(ReconnectOut{.state = "succeeded"});
  }
  base::Status Rehijack() override { return CountStatus(); }
  base::Status Rollback() override { return CountStatus(); }
  base::Status SetTransport(const SetTransportIn&) override { return CountStatus(); }
  base::Result<StatusOut> Status() override {
    // Counted before the failure check, so a Status that fails still adds one.
    ++calls;
    // The stored error is copied, not consumed: later calls keep failing until the test resets it.
    if (status_failure) return base::Fail(AsError(*status_failure));
    return StatusOut{.tunnel_healthy = true, .mode = "host", .udp_mode = "relay"};
  }

 private:
  template <typename T>
  base::Result<T> Count(T value) {
    ++calls;
    return value;
  }
  base::Status CountStatus() {
    ++calls;
    return base::Ok();
  }
};

}  // namespace trelm::mcp
