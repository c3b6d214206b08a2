// The mutating operations of the live implementation, and its construction.
#include "coreapi/client.h"
#include "guardianapi/client.h"
#include "mcp/live_ops.h"

namespace trelm::mcp {
namespace {

constexpr auto kPolicyApplyLimit = std::chrono::seconds(30);
// Used when `recoveryPolls` is zero or negative. Six polls wait 250 ms once and 500 ms five times,
// 2.75 s in all, besides the time the requests take.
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

// SetTransport, Rehijack and Reconnect return this before they send anything. Commit, Rollback and
// ApplyPolicy have no such check and leave the decision to the daemon that answers them.
ToolError requireRoot() {
  return ToolError{.Code = "PRIVILEGE_REQUIRED",
                   .Message = "改动类操作需 root",
                   .Remediation = "用 `sudo trelm mcp` 或 `ssh root@host trelm mcp` 启动 server"};
}

// Any other text, an empty or unknown one included, counts as finished, so Reconnect stops polling
// on a state it does not recognise.
bool recoveryStateRunning(std::string_view state) {
  return state == "accepted" || state == "running";
}

// The fallback code, used both when a daemon cannot be reached and when its answer fits no more
// specific code.
ToolError Unhealthy(std::string message, std::string remediation) {
  return ToolError{.Code = "TUNNEL_UNHEALTHY",
                   .Message = std::move(message),
                   .Remediation = std::move(remediation)};
}

// A reverted change, told apart by what undid it: only the dead-man's timeout is reported as
// such; an explicit rollback and a change the Core refused as it applied it have answers of
// their own (no window passed for either).
ToolError revertedOutcome(const std::string& v, const std::string& reverted_by) {
  // `v` is the verb of the refused operation, so the same cause reads differently for a commit and
  // for a rollback while its code stays the same.
  if (reverted_by == "deadman") {
    return ToolError{
        .Code = "DEADMAN_REVERTED",
        .Message = "改动已被死手自动回滚:没有在 240s 窗口内 " + v + ",系统已还原到改动前的状态",
        .Remediation = "先用 trelm_protection / trelm_inspect 确认当前状态,再决定要不要重新武装一次;"
                       "重新武装后务必在窗口内调 trelm_commit",
        .Next = {"trelm_protection", "trelm_inspect"}};
  }
  if (reverted_by == "rollback") {
    return ToolError{
        .Code = "ALREADY_ROLLED_BACK",
        .Message = "改动已经被显式回滚(trelm_rollback 或 trelm rollback),没有待" + v + "的改动",
        .Remediation = "无需动作;要再改一次就重新武装(trelm_set_transport / trelm_rehijack)"};
  }
  if (reverted_by == "apply_failed") {
    return ToolError{
        .Code = "APPLY_REVERTED",
        .Message = "上一次改动在应用时失败,trelm 守护进程当即把它还原了,它从未生效;没有待" + v + "的改动",
        .Remediation = "看那次 trelm_set_transport / trelm_rehijack 的报错和 trelm_logs,修好后再重新武装",
        .Next = {"trelm_logs"}};
  }
  // An empty or unrecognised cause ends here, and the message says that the cause was not given
  // instead of naming one.
  return ToolError{
      .Code = "ALREADY_REVERTED",
      .Message = "改动已经被还原,没有待" + v +
                 "的改动;这个 trelm 守护进程没说是死手、显式回滚还是应用失败",
      .Remediation = "用 trelm_protection 看当前状态,再决定要不要重新武装",
      .Next = {"trelm_protection"}};
}

}  // namespace

// Returns a view of a literal, which outlives any message built from it. Every operation other
// than a rollback gets the word for confirming.
std::string_view verb(mutationOp op) {
  return op == mutationOp::mutationRollback ? "回滚" : "确认";
}

// For requests that may have been received but got no answer. Calling this a failure would invite
// a blind retry of a change that may already be in effect, so the next step offered is to read the
// status.
ToolError outcomeUnknown(std::string_view change, const base::Error& failure) {
  return ToolError{
      .Code = "OUTCOME_UNKNOWN",
      .Message = std::string(change) + " 的结果未知:请求已送到 trelm 守护进程,但没有及时得到回答(" +
                 failure.message() + ");这个改动可能仍会生效",
      .Remediation = "先调 trelm_status 看当前状态(mutation_state 为 armed 表示改动已武装),再决定确认、"
                     "回滚还是重试;不要当它失败了直接重试",
      .Next = {"trelm_status"}};
}

// Chosen by the HTTP status before mutationOutcome is consulted, because that function knows only
// states and would fall back to asking whether trelm is running.
ToolError confirmationRefused(mutationOp op) {
  return ToolError{.Code = "PRIVILEGE_REQUIRED",
                   .Message = "只有 root 或业主(运行 sudo trelm setup 的用户)能" + std::string(verb(op)) +
                              "改动;trelm 守护进程拒绝了这个用户(HTTP 403),这是权限问题,不是没在运行",
                   .Remediation = "以业主身份或 root 运行 trelm mcp"};
}

// Explains a commit or rollback that was answered with an error, going by the guard state in the
// reply. States are compared exactly, so "Idle" is not "idle" and falls through to the
// unrecognised branch. The text of `failure` appears only in the last two answers; the recognised
// states explain themselves.
ToolError mutationOutcome(mutationOp op, const std::string& state, const std::string& reverted_by,
                          const base::Error& failure) {
  const std::string v(verb(op));
  if (state == "reverted") return revertedOutcome(v, reverted_by);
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
  // A state that is present but unknown shows that the control plane did report one, so it is
  // quoted. Without a state there is only the error text to pass on.
  if (!state.empty()) {
    return Unhealthy(v + "失败(控制面状态 " + state + "): " + failure.message(),
                     "用 trelm_protection 看当前状态;这个状态是本版 MCP 认不出的,别据此推断改动生效与否");
  }
  return Unhealthy(v + "控制面调用失败: " + failure.message(),
                   "确认 trelm 正在运行;必要时查 trelm status / trelm logs");
}

// Gives the change a readable form for the message about an unknown outcome, for example "mode
// direct, add [a.com, b.com], remove []".
std::string policyChangeText(const PolicyApplyIn& in) {
  const auto list = [](const std::vector<std::string>& items) {
    std::string text = "[";
    // The text starts as "[" with size 1, so the first item gets no separator before it.
    for (const std::string& item : items) text += (text.size() > 1 ? ", " : "") + item;
    return text + "]";
  };
  return "mode " + in.mode + ", add " + list(in.add) + ", remove " + list(in.remove);
}

// Maps a failed rule change to a tool error, and the order of the tests matters. An unavailable
// Guardian comes first because it carries no HTTP answer and would otherwise end as an unknown
// outcome. The 403 comes next, before the codes, so a 403 with "rules_risky_direct" is still about
// permission.
ToolError policyApplyError(const base::Error& failure, std::string_view change) {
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
  // Without an HTTP answer the code is empty and matches none of the comparisons below, which is
  // why the branches for a matched code can use `answer` without a null check.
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
  // These two codes pass on the Guardian's own message, since it describes the rejected input
  // better than a fixed text could.
  if (code == "rules_invalid_pattern" || code == "rules_bad_request") {
    return ToolError{.Code = "POLICY_INVALID",
                     .Message = failure.message(),
                     .Remediation = "use direct or proxy with a non-empty add/remove list of "
                                    "domains, *.domains, IPs or CIDRs"};
  }
  if (answer == nullptr) {
    // Sent, and no answer within the limit: the Guardian may still make the change.
    return ToolError{
        .Code = "OUTCOME_UNKNOWN",
        .Message = "the Guardian did not answer in time, so whether the policy change (" +
                   std::string(change) + ") was made is unknown, and it may still take effect: " +
                   failure.message(),
        .Remediation = "call trelm_status, then trelm_explain on one of the changed domains, to see "
                       "whether the change is in place before you retry it",
        .Next = {"trelm_status", "trelm_explain"}};
  }
  // The Guardian did answer, but with a code not handled above, such as a 500 with "rules_failed".
  return Unhealthy(failure.message(), "inspect trelm_logs");
}

// Tells three results of an accepted edit apart: nothing changed, saved for the next start, or
// reloaded now.
PolicyApplyOut policyApplyAnswer(const guardianapi::RuleList& list) {
  // An absent `Changed` does not mean unchanged; only an explicit false does. It is tested before
  // `RequiresRestart`, so an edit that changed nothing gives no warning about a pending start.
  if (list.Changed.has_value() && !*list.Changed) return {.changed = false, .state = "unchanged"};
  if (list.RequiresRestart) {
    return {.changed = true,
            .state = "pending_start",
            .warnings = {"policy saved; trelm is not running, so it will apply the next time "
                         "protection is turned on"}};
  }
  return {.changed = true, .state = "reloaded"};
}

// Sends the additions and removals as one "edit" request, so they are accepted or refused by a
// single answer. There is no root check, because the Guardian decides who may change the rules.
base::Result<PolicyApplyOut> liveOps::ApplyPolicy(const PolicyApplyIn& in) {
  // A `rules` object set beforehand is used as it is; otherwise a client is made for this call
  // alone and the member stays empty.
  std::shared_ptr<ruleChanger> changer = rules;
  if (!changer) {
    changer = std::make_shared<guardianClient>(std::string(guardianapi::kGuardianSocketPath));
  }
  // This method receives no context from its caller, so the limit is the only bound on the
  // request.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kPolicyApplyLimit);
  auto list = changer->ChangeRules(ctx, guardianapi::RuleChange{.Action = "edit",
                                                                .Kind = in.mode,
                                                                .Add = in.add,
                                                                .Remove = in.remove,
                                                                .Force = in.allow_risk});
  cancel();
  if (!list) return base::Fail(AsError(policyApplyError(list.error(), policyChangeText(in))));
  return policyApplyAnswer(*list);
}

base::Status liveOps::SetTransport(const SetTransportIn& in) {
  if (!root()) return base::Fail(AsError(requireRoot()));
  const coreapi::ChangeReply reply = coreapi::SetTransportControl(sock(), in.link);
  // Tested before `Result`, which holds an error in this case as well. The other order would
  // report a plain failure for a change that may have been made.
  if (reply.Unanswered) {
    return base::Fail(AsError(outcomeUnknown("set_transport(切换传输)", reply.Result.error())));
  }
  if (!reply.Result) {
    return base::Fail(AsError(Unhealthy("set_transport 失败: " + reply.Result.error().message(),
                                        "确认 trelm 守护进程在跑(trelm up)且本机有权限")));
  }
  return base::Ok();
}

// Follows the same sequence as SetTransport: root, then unanswered, then failed.
base::Status liveOps::Rehijack() {
  if (!root()) return base::Fail(AsError(requireRoot()));
  const coreapi::ChangeReply reply = coreapi::RehijackControl(sock());
  if (reply.Unanswered) {
    return base::Fail(AsError(outcomeUnknown("rehijack(重装路由劫持)", reply.Result.error())));
  }
  if (!reply.Result) {
    return base::Fail(AsError(Unhealthy("rehijack 失败: " + reply.Result.error().message(),
                                        "确认 trelm 守护进程在跑(trelm up)")));
  }
  return base::Ok();
}

// Has no root check, since the user who set trelm up may confirm without being root. An unanswered
// request, a 403 and a reported guard state are told apart in that order.
base::Status liveOps::Commit() {
  const coreapi::ChangeReply reply = coreapi::CommitControl(sock());
  if (reply.Unanswered) {
    return base::Fail(AsError(outcomeUnknown("commit(确认改动)", reply.Result.error())));
  }
  if (reply.HTTPStatus == 403) return base::Fail(AsError(confirmationRefused(mutationOp::mutationCommit)));
  if (!reply.Result) {
    return base::Fail(AsError(mutationOutcome(mutationOp::mutationCommit, reply.State,
                                              reply.RevertedBy, reply.Result.error())));
  }
  return base::Ok();
}

// Mirrors Commit with the other operation, which changes the verb in the messages and the code for
// an idle guard.
base::Status liveOps::Rollback() {
  const coreapi::ChangeReply reply = coreapi::RollbackControl(sock());
  if (reply.Unanswered) {
    return base::Fail(AsError(outcomeUnknown("rollback(回滚改动)", reply.Result.error())));
  }
  if (reply.HTTPStatus == 403) {
    return base::Fail(AsError(confirmationRefused(mutationOp::mutationRollback)));
  }
  if (!reply.Result) {
    return base::Fail(AsError(mutationOutcome(mutationOp::mutationRollback, reply.State,
                                              reply.RevertedBy, reply.Result.error())));
  }
  return base::Ok();
}

// The real wait between polls. It succeeds when the whole delay has passed; if the context ends
// first it returns the context's error, or a cancellation when the context names none.
base::Status waitForGuardianRecovery(const base::Context& ctx, std::chrono::nanoseconds delay) {
  if (ctx.Wait(delay)) return base::Ok();
  return base::Fail(ctx.Err().value_or(base::Error(base::ErrCanceled)));
}

// Asks for a recovery, then follows it for a limited number of polls. Once the request is accepted
// the call succeeds, even if the recovery failed or is still going; the outcome is then told by
// `state`, `still_running` and `note`.
base::Result<ReconnectOut> liveOps::Reconnect(const base::Context& call) {
  if (!root()) return base::Fail(AsError(requireRoot()));
  const recoveryWaitFunc wait = recoveryWait ? recoveryWait : waitForGuardianRecovery;
  const int budget = recoveryPolls > 0 ? recoveryPolls : kDefaultRecoveryPolls;
  auto requested =
      recoveryClient->RequestRecovery(call, guardianapi::RecoveryRequest{.Reason = "manual"});
  // An ambiguous failure means the request may have arrived, so it must be picked out before the
  // general failure below.
  if (!requested && base::As<guardianapi::AmbiguousRecoveryError>(requested.error()) != nullptr) {
    return base::Fail(AsError(outcomeUnknown("reconnect(恢复网络路径)", requested.error())));
  }
  if (!requested) {
    return base::Fail(AsError(Unhealthy(
        "Guardian recovery request failed: " + requested.error().message(),
        "确认 trelm Guardian 已安装并运行,然后查 trelm_logs")));
  }
  // The latest snapshot of the recovery that was requested, and the source of every identifying
  // field in the answer.
  guardianapi::RecoverySnapshot kept = *requested;
  std::optional<std::string> stopped;
  std::chrono::nanoseconds delay = std::chrono::milliseconds(250);
  // A request answered with a finished state skips the loop. One answered "accepted" waits 250 ms
  // before the first read and 500 ms before each later one.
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
    // A snapshot with another ID belongs to a different recovery and is dropped, but it still uses
    // up one poll.
    if (current->RecoveryID == kept.RecoveryID) kept = *current;
    delay = std::chrono::milliseconds(500);
  }
  ReconnectOut out{.recovery_id = kept.RecoveryID,
                   .state = kept.State,
                   .stage = kept.Stage,
                   .last_error_code = kept.LastErrorCode};
  // `stopped` is set only inside the loop, where the last known state was still a running one, so
  // reporting it as running agrees with `kept`.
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

// Leaves `rules` unset, so ApplyPolicy makes its own client. `recoveryClient` has to be set here
// because Reconnect uses it without a check.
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
