// The live operations: the Core's control socket, the Guardian's local API, the client logs
// and this program's own command line with --json.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "guardianapi/requests.h"
#include "guardianapi/status.h"
#include "install/service_logs.h"
#include "mcp/ops.h"
#include "mcp/self_run.h"
#include "mcp/tool_error.h"
#include "report/log_secrets.h"

namespace trelm::mcp {

// What the reconnect tool asks of the Guardian.
class guardianRecoveryClient {
 public:
  virtual ~guardianRecoveryClient() = default;
  virtual base::Result<guardianapi::RecoverySnapshot> RequestRecovery(
      const base::Context& ctx, const guardianapi::RecoveryRequest& request) = 0;
  virtual base::Result<guardianapi::RecoverySnapshot> CurrentRecovery(const base::Context& ctx) = 0;
};

// What the policy tool asks of the Guardian.
class ruleChanger {
 public:
  virtual ~ruleChanger() = default;
  virtual base::Result<guardianapi::RuleList> ChangeRules(const base::Context& ctx,
                                                          const guardianapi::RuleChange& change) = 0;
};

using recoveryWaitFunc =
    std::function<base::Status(const base::Context& ctx, std::chrono::nanoseconds delay)>;

// Success once the delay has passed, the context's failure when it ends first.
base::Status waitForGuardianRecovery(const base::Context& ctx, std::chrono::nanoseconds delay);

// The redaction of this machine's configuration ("/etc/trelm/config.yaml") and people.
report::LogRedaction defaultLogRedaction();

class liveOps final : public Ops {
 public:
  std::string configPath;
  // The Core's control socket; empty: "/var/run/trelm/core.sock".
  std::string coreSock;
  std::shared_ptr<guardianRecoveryClient> recoveryClient;
  recoveryWaitFunc recoveryWait;
  int recoveryPolls = 0;
  // Absent: a Guardian client on "/var/run/trelm/guardian.sock" per call.
  std::shared_ptr<ruleChanger> rules;
  // Seams of the tests; the product keeps their defaults.
  SelfRun selfRun;
  std::function<bool()> isRoot;
  std::function<install::logText(std::string_view service, int lines)> tailLogs =
      install::TailLogs;
  // What every log text passes before it reaches the agent: this machine's redaction.
  std::function<report::LogRedaction()> logRedaction = defaultLogRedaction;

  base::Result<PolicyApplyOut> ApplyPolicy(const PolicyApplyIn& in) override;
  base::Result<JSONCommandOut> Apps(const base::Context& call, const AppsIn& in) override;
  base::Result<CapabilitiesOut> Capabilities() override;
  base::Result<CheckOut> Check(const base::Context& call, const CheckIn& in) override;
  base::Status Commit() override;
  base::Result<DiagnoseOut> Diagnose() override;
  base::Result<JSONCommandOut> Explain(const base::Context& call, const ExplainIn& in) override;
  base::Result<JSONCommandOut> Inspect(const base::Context& call, const InspectIn& in) override;
  base::Result<JSONCommandOut> LeakCheck(const base::Context& call, const LeakCheckIn& in) override;
  base::Result<LogsOut> Logs(const LogsIn& in) override;
  base::Result<JSONCommandOut> Observe(const base::Context& call, const ObserveIn& in) override;
  base::Result<JSONCommandOut> Protection(const base::Context& call) override;
  base::Result<ReconnectOut> Reconnect(const base::Context& call) override;
  base::Status Rehijack() override;
  base::Status Rollback() override;
  base::Status SetTransport(const SetTransportIn& in) override;
  base::Result<StatusOut> Status() override;

 private:
  std::string sock() const;
  JSONCommandOut selfRunOf(const base::Context& call, const std::vector<std::string>& args) const;
  bool root() const;
};

// The live operations the mcp command serves: a Guardian recovery client on the Guardian's
// socket, the real wait and 6 polls.
std::unique_ptr<liveOps> NewLiveOps(std::string config_path);

// Pure parts of the operations, for their tests.
std::vector<Finding> diagnoseFindings(const StatusOut& status, bool reachable);
std::string commandRisk(const JSONCommandOut& part);
std::string maxCheckRisk(const std::string& current, const std::string& part);
LogsOut logsResultReport(const install::logText& logs);

enum class mutationOp { mutationCommit = 0, mutationRollback = 1 };
std::string_view verb(mutationOp op);
// The tool error of a refused commit or rollback from the state the Core reported and, for
// a reverted change, what undid it ("deadman", "rollback", "apply_failed" or not said).
ToolError mutationOutcome(mutationOp op, const std::string& state, const std::string& reverted_by,
                          const base::Error& failure);
// The tool error of a commit or rollback the Core refused to this user (403).
ToolError confirmationRefused(mutationOp op);
// The tool error of a change sent to the Core that got no answer in time: `change` names it.
ToolError outcomeUnknown(std::string_view change, const base::Error& failure);
// The tool error of a failed rule change; `change` describes it for an unanswered request.
ToolError policyApplyError(const base::Error& failure, std::string_view change = {});
// "mode direct, add [a.com], remove []".
std::string policyChangeText(const PolicyApplyIn& in);
// The answer to an accepted rule change.
PolicyApplyOut policyApplyAnswer(const guardianapi::RuleList& list);

}  // namespace trelm::mcp
