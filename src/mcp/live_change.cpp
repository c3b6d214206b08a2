// The mutating operations of the live implementation, and its construction.
#include "coreapi/client.h"
#include "guardianapi/client.h"
#include "mcp/live_ops.h"

namespace trelm::mcp {
namespace {

constexpr auto kPolicyApplyLimit = std::chrono::seconds(30);
constexpr int kDefaultRecoveryPolls = 6;

// The Guardian's local API client behind both Guardian seams.
class guardianClient final : public guardianRecoveryClient, public ruleChanger {
 public:
  explicit guardianClient(std::string socket) : client_(std::move(socket)) {}
  base::Result<guardianapi::RecoverySnapshot> RequestRecovery(
      const base::Context& ctx, const guardianapi::RecoveryRequest& request) override {
    return client_.RequestRecovery(ctx, request);
  }
  base::Result<guardianapi::RecoverySnapshot> CurrentRecovery(const base::Context& ctx) override {
    return client_.CurrentRecovery(ctx);
  }
  base::Result<guardianapi::RuleList> ChangeRules(const base::Context& ctx,
                                                  const guardianapi::RuleChange& change) override {
    return client_.ChangeRules(ctx, change);
  }

 private:
  guardianapi::Client client_;
};

ToolError requireRoot() {
  return ToolError{.Code = "PRIVILEGE_REQUIRED",
                   .Message = "改动类操作需 root",
                   .Remediation = "用 `sudo trelm mcp` 或 `ssh root@host trelm mcp` 启动 server"};
}

bool recoveryStateRunning(std::string_view state) {
  return state == "accepted" || state == "running";
}

ToolError Unhealthy(std::string message, std::string remediation) {
  return ToolError{.Code = "TUNNEL_UNHEALTHY",
                   .Message = std::move(message),
                   .Remediation = std::move(remediation)};
}

}  // namespace

std::string_view verb(mutationOp op) {
  return op == mutationOp::mutationRollback ? "回滚" : "确认";
}

ToolError mutationOutcome(mutationOp op, const std::string& state, const base::Error& failure) {
  const std::string v(verb(op));
  if (state == "reverted") {
    return ToolError{
        .Code = "DEADMAN_REVERTED",
        .Message = "改动已被死手自动回滚:没有在 240s 窗口内 " + v + ",系统已还原到改动前的状态",
        .Remediation = "先用 trelm_protection / trelm_inspect 确认当前状态,再决定要不要重新武装一次;"
                       "重新武装后务必在窗口内调 trelm_commit",
        .Next = {"trelm_protection", "trelm_inspect"}};
  }
  if (state == "committed") {
    return ToolError{.Code = "ALREADY_COMMITTED",
                     .Message = "改动已经确认过了,没有待" + v + "的改动",
                     .Remediation = "无需动作;要再改一次就重新武装(trelm_set_transport / trelm_rehijack)"};
  }
  if (state == "idle") {
    return ToolError{
        .Code = op == mutationOp::mutationCommit ? "NOTHING_TO_COMMIT" : "NOTHING_TO_ROLLBACK",
        .Message = "没有武装中的改动可" + v,
        .Remediation = "先用 trelm_set_transport 或 trelm_rehijack 武装一次改动"};
  }
  if (!state.empty()) {
    return Unhealthy(v + "失败(控制面状态 " + state + "): " + failure.message(),
                     "用 trelm_protection 看当前状态;这个状态是本版 MCP 认不出的,别据此推断改动生效与否");
  }
  return Unhealthy(v + "控制面调用失败: " + failure.message(),
                   "确认 trelm 正在运行;必要时查 trelm status / trelm logs");
}

ToolError policyApplyError(const base::Error& failure) {
  if (base::As<guardianapi::UnavailableError>(failure) != nullptr) {
    return Unhealthy("the trelm Guardian is not answering: " + failure.message(),
                     "trelm changes its policy through the Guardian; check trelm_status, or ask "
                     "the user to run sudo trelm setup if trelm is not set up");
  }
  const auto* answer = base::As<guardianapi::HTTPError>(failure);
  if (answer != nullptr && answer->Status == 403) {
    return ToolError{.Code = "PRIVILEGE_REQUIRED",
                     .Message = "only the user who set up trelm (or root) can change its policy",
                     .Remediation = "run trelm mcp as that user"};
  }
  const std::string code = answer != nullptr ? answer->Code : "";
  if (code == "rules_risky_direct") {
    return ToolError{.Code = "POLICY_RISK",
                     .Message = "a direct rule matches the risk list (a platform where strangers "
                                "can register subdomains)",
                     .Remediation = "add allow_risk only after the user approves that exposure"};
  }
  if (code == "rules_covered_by_proxy") {
    return ToolError{.Code = "POLICY_INVALID",
                     .Message = "the proxy rule " + answer->BlockedBy +
                                " already covers this direct rule, and trelm checks proxy rules "
                                "first, so it could never fire",
                     .Remediation = "remove or narrow the covering proxy rule " + answer->BlockedBy +
                                    " first; trelm has no most-specific-wins, so the direct rule "
                                    "would never fire"};
  }
  if (code == "rules_invalid_pattern" || code == "rules_bad_request") {
    return ToolError{.Code = "POLICY_INVALID",
                     .Message = failure.message(),
                     .Remediation = "use direct or proxy with a non-empty add/remove list of "
                                    "domains, *.domains, IPs or CIDRs"};
  }
  return Unhealthy(failure.message(), "inspect trelm_logs");
}

PolicyApplyOut policyApplyAnswer(const guardianapi::RuleList& list) {
  if (list.Changed.has_value() && !*list.Changed) return {.changed = false, .state = "unchanged"};
  if (list.RequiresRestart) {
    return {.changed = true,
            .state = "pending_start",
            .warnings = {"policy saved; trelm is not running, so it will apply the next time "
                         "protection is turned on"}};
  }
  return {.changed = true, .state = "reloaded"};
}

base::Result<PolicyApplyOut> liveOps::ApplyPolicy(const PolicyApplyIn& in) {
  std::shared_ptr<ruleChanger> changer = rules;
  if (!changer) {
    changer = std::make_shared<guardianClient>(std::string(guardianapi::kGuardianSocketPath));
  }
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kPolicyApplyLimit);
  auto list = changer->ChangeRules(ctx, guardianapi::RuleChange{.Action = "edit",
                                                                .Kind = in.mode,
                                                                .Add = in.add,
                                                                .Remove = in.remove,
                                                                .Force = in.allow_risk});
  cancel();
  if (!list) return base::Fail(AsError(policyApplyError(list.error())));
  return policyApplyAnswer(*list);
}

base::Status liveOps::SetTransport(const SetTransportIn& in) {
  if (!root()) return base::Fail(AsError(requireRoot()));
  const coreapi::ChangeReply reply = coreapi::SetTransportControl(sock(), in.link);
  if (!reply.Result) {
    return base::Fail(AsError(Unhealthy("set_transport 失败: " + reply.Result.error().message(),
                                        "确认 trelm 守护进程在跑(trelm up)且本机有权限")));
  }
  return base::Ok();
}

base::Status liveOps::Rehijack() {
  if (!root()) return base::Fail(AsError(requireRoot()));
  const coreapi::ChangeReply reply = coreapi::RehijackControl(sock());
  if (!reply.Result) {
    return base::Fail(AsError(Unhealthy("rehijack 失败: " + reply.Result.error().message(),
                                        "确认 trelm 守护进程在跑(trelm up)")));
  }
  return base::Ok();
}

base::Status liveOps::Commit() {
  const coreapi::ChangeReply reply = coreapi::CommitControl(sock());
  if (!reply.Result) {
    return base::Fail(
        AsError(mutationOutcome(mutationOp::mutationCommit, reply.State, reply.Result.error())));
  }
  return base::Ok();
}

base::Status liveOps::Rollback() {
  const coreapi::ChangeReply reply = coreapi::RollbackControl(sock());
  if (!reply.Result) {
    return base::Fail(
        AsError(mutationOutcome(mutationOp::mutationRollback, reply.State, reply.Result.error())));
  }
  return base::Ok();
}

base::Status waitForGuardianRecovery(const base::Context& ctx, std::chrono::nanoseconds delay) {
  if (ctx.Wait(delay)) return base::Ok();
  return base::Fail(ctx.Err().value_or(base::Error(base::ErrCanceled)));
}

base::Result<ReconnectOut> liveOps::Reconnect(const base::Context& call) {
  if (!root()) return base::Fail(AsError(requireRoot()));
  const recoveryWaitFunc wait = recoveryWait ? recoveryWait : waitForGuardianRecovery;
  const int budget = recoveryPolls > 0 ? recoveryPolls : kDefaultRecoveryPolls;
  auto requested =
      recoveryClient->RequestRecovery(call, guardianapi::RecoveryRequest{.Reason = "manual"});
  if (!requested) {
    return base::Fail(AsError(Unhealthy(
        "Guardian recovery request failed: " + requested.error().message(),
        "确认 trelm Guardian 已安装并运行,然后查 trelm_logs")));
  }
  guardianapi::RecoverySnapshot kept = *requested;
  std::optional<std::string> stopped;
  std::chrono::nanoseconds delay = std::chrono::milliseconds(250);
  for (int polls = 0; recoveryStateRunning(kept.State) && polls < budget; ++polls) {
    if (!wait(call, delay)) {
      stopped = "recovery accepted; observation ended while it is still running";
      break;
    }
    auto current = recoveryClient->CurrentRecovery(call);
    if (!current) {
      stopped = "recovery accepted; Guardian observation is temporarily unavailable";
      break;
    }
    if (current->RecoveryID == kept.RecoveryID) kept = *current;
    delay = std::chrono::milliseconds(500);
  }
  ReconnectOut out{.recovery_id = kept.RecoveryID,
                   .state = kept.State,
                   .stage = kept.Stage,
                   .last_error_code = kept.LastErrorCode};
  if (stopped) {
    out.still_running = true;
    out.note = *stopped;
  } else if (recoveryStateRunning(kept.State)) {
    out.still_running = true;
    out.note = "recovery accepted and is still running; inspect the recovery ID later";
  } else {
    out.note = "Guardian recovery reached a terminal state";
  }
  return out;
}

std::unique_ptr<liveOps> NewLiveOps(std::string config_path) {
  auto ops = std::make_unique<liveOps>();
  ops->configPath = std::move(config_path);
  ops->recoveryClient =
      std::make_shared<guardianClient>(std::string(guardianapi::kGuardianSocketPath));
  ops->recoveryWait = waitForGuardianRecovery;
  ops->recoveryPolls = kDefaultRecoveryPolls;
  return ops;
}

}  // namespace trelm::mcp
