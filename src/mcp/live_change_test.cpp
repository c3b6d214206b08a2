// The mutating operations: the root check before any request, the Guardian's refusals of a
// rule change, the Core's guard states of a refused commit or rollback, and the reconnect's
// bounded following of a recovery.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <future>

#include <gtest/gtest.h>

#include "base/http_server.h"
#include "guardianapi/client.h"
#include "mcp/live_ops.h"

namespace trelm::mcp {
namespace {

using guardianapi::RecoverySnapshot;

// Stands in for both Guardian interfaces. It counts what it is asked, keeps the last rule change
// and replies from prepared answers, so a test can prove that a request was or was not made.
class FakeGuardian final : public guardianRecoveryClient, public ruleChanger {
 public:
  int requests = 0;
  int reads = 0;
  std::deque<base::Result<RecoverySnapshot>> answers;  // the request's, then each read's
  base::Result<guardianapi::RuleList> rules_answer = guardianapi::RuleList{};
  guardianapi::RuleChange last_change;

  base::Result<RecoverySnapshot> RequestRecovery(const base::Context&,
                                                 const guardianapi::RecoveryRequest& r) override {
    ++requests;
    EXPECT_EQ(r.Reason, "manual");
    // Reconnect names only a reason, so the generation must arrive empty.
    EXPECT_EQ(r.Generation, "");
    return Next();
  }
  base::Result<RecoverySnapshot> CurrentRecovery(const base::Context&) override {
    ++reads;
    return Next();
  }
  base::Result<guardianapi::RuleList> ChangeRules(const base::Context&,
                                                  const guardianapi::RuleChange& change) override {
    ++requests;
    last_change = change;
    return rules_answer;
  }

 private:
  // Takes answers from the front but keeps the last one for good. With {accepted, running}, the
  // request gets "accepted" and each later read gets "running", however many polls follow.
  base::Result<RecoverySnapshot> Next() {
    // Reading the front of an empty deque is undefined, so a test that prepared nothing gets an
    // ordinary error instead.
    if (answers.empty()) return base::Fail(base::Error("no more answers"));
    auto next = answers.front();
    if (answers.size() > 1) answers.pop_front();
    return next;
  }
};

RecoverySnapshot Snapshot(std::string id, std::string state) {
  RecoverySnapshot s;
  s.RecoveryID = std::move(id);
  // Read `state` before the next line moves from it. Only "running" gets the stage "dialing";
  // "accepted" is given "done" like the finished states.
  s.Stage = state == "running" ? "dialing" : "done";
  s.State = std::move(state);
  return s;
}

// Holds operations wired to the fake Guardian, a Core socket that does not exist, a switchable
// root answer and a wait that takes no time.
class LiveChangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // One object serves both interfaces, so `requests` adds up recoveries and rule changes.
    guardian_ = std::make_shared<FakeGuardian>();
    ops_.recoveryClient = guardian_;
    ops_.rules = guardian_;
    ops_.coreSock = "/nonexistent/trelm-test/core.sock";
    // Reads `root_` at each call, so a test can drop root after the setup.
    ops_.isRoot = [this] { return root_; };
    // Adds up the delays instead of sleeping, which lets a test check the exact waiting time and
    // still finish at once.
    ops_.recoveryWait = [this](const base::Context&, std::chrono::nanoseconds delay) -> base::Status {
      waited_ += delay;
      // The counter rises before the comparison, so 3 makes the third wait fail. The default of -1
      // is never reached, because the count starts at 0 and grows. It is not reset between two
      // reconnects in one test.
      if (++waits_ == fail_wait_at_) return base::Fail(base::Error(base::ErrCanceled));
      return base::Ok();
    };
  }

  // Unwraps the ToolError that a failed status carries. If there is none, the expectations fail
  // and an empty ToolError is returned, so the comparisons that follow report mismatches rather
  // than read through a null pointer.
  ToolError ErrorOf(const base::Status& st) {
    EXPECT_FALSE(st);
    const ToolError* err = st ? nullptr : base::As<ToolError>(st.error());
    EXPECT_NE(err, nullptr);
    return err != nullptr ? *err : ToolError{};
  }

  std::shared_ptr<FakeGuardian> guardian_;
  liveOps ops_;
  bool root_ = true;
  std::chrono::nanoseconds waited_{0};
  int waits_ = 0;
  int fail_wait_at_ = -1;
};

TEST_F(LiveChangeTest, WithoutRootTheChangesOfTheCoreAreRefusedBeforeAnyRequest) {
  root_ = false;
  const auto root_error = [&](const base::Status& st) {
    const ToolError err = ErrorOf(st);
    EXPECT_EQ(err.Code, "PRIVILEGE_REQUIRED");
    EXPECT_EQ(err.Message, "改动类操作需 root");
    EXPECT_EQ(err.Remediation, "用 `sudo trelm mcp` 或 `ssh root@host trelm mcp` 启动 server");
  };
  // The socket does not exist: a request would have failed with TUNNEL_UNHEALTHY instead.
  root_error(ops_.SetTransport({.link = "x"}));
  root_error(ops_.Rehijack());
  auto reconnect = ops_.Reconnect(base::Context::Background());
  // Reconnect returns a result with a value, so it is reduced to a bare status to share the checks
  // used for the other two.
  root_error(reconnect ? base::Ok() : base::Status(base::Fail(reconnect.error())));
  EXPECT_EQ(guardian_->requests, 0);
  // These still ask: the Guardian or the Core decides.
  EXPECT_TRUE(ops_.ApplyPolicy({.mode = "direct", .add = {"a.com"}}));
  // The single request is the rule change; the refused reconnect added none.
  EXPECT_EQ(guardian_->requests, 1);
  // Commit gets as far as the missing socket even without root, which shows that it makes no root
  // check of its own.
  EXPECT_EQ(ErrorOf(ops_.Commit()).Code, "TUNNEL_UNHEALTHY");
}

// Each message opens with the name of its operation. The rest comes from the failed connection and
// is not compared, since its wording belongs to the system.
TEST_F(LiveChangeTest, AFailedCoreRequestNamesTheChange) {
  const ToolError set = ErrorOf(ops_.SetTransport({.link = " "}));
  EXPECT_EQ(set.Code, "TUNNEL_UNHEALTHY");
  EXPECT_TRUE(set.Message.starts_with("set_transport 失败: ")) << set.Message;
  EXPECT_EQ(set.Remediation, "确认 trelm 守护进程在跑(trelm up)且本机有权限");
  const ToolError rehijack = ErrorOf(ops_.Rehijack());
  EXPECT_TRUE(rehijack.Message.starts_with("rehijack 失败: ")) << rehijack.Message;
  EXPECT_EQ(rehijack.Remediation, "确认 trelm 守护进程在跑(trelm up)");
  // Nothing answered, so there is no guard state and mutationOutcome takes its last branch, where
  // the verb begins the message.
  const ToolError commit = ErrorOf(ops_.Commit());
  EXPECT_TRUE(commit.Message.starts_with("确认控制面调用失败: ")) << commit.Message;
  const ToolError rollback = ErrorOf(ops_.Rollback());
  EXPECT_TRUE(rollback.Message.starts_with("回滚控制面调用失败: ")) << rollback.Message;
}

// A Core that takes the request into its socket and never answers (stopped, say): the
// changes sent to it have an unknown outcome, not a failure; a Core that is not there at all
// (nothing sent) is a plain failure.
TEST_F(LiveChangeTest, AChangeTheCoreTookAndNeverAnsweredHasAnUnknownOutcome) {
  // A writable array, because mkdtemp replaces the X characters in place.
  char pattern[] = "/tmp/trelm-silent-core-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string socket_path = std::string(pattern) + "/core.sock";
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{.sun_family = AF_UNIX, .sun_path = {}};
  // `copy` adds no terminator. The address was zeroed and the last byte is left out of the copy,
  // so the path stays terminated.
  socket_path.copy(address.sun_path, sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  // The kernel completes a connection to a listening socket before anyone accepts it, so the
  // client can connect and send, then waits in vain for a reply.
  ASSERT_EQ(::listen(listener, 8), 0);  // never accepted: the connections wait in the queue
  ops_.coreSock = socket_path;
  // Both changes run at once so that their waits for an answer overlap instead of adding up.
  auto set = std::async(std::launch::async, [&] { return ErrorOf(ops_.SetTransport({.link = "x"})); });
  auto commit = std::async(std::launch::async, [&] { return ErrorOf(ops_.Commit()); });
  // Both `get()` calls finish while the list is built, so the listener is still open for the whole
  // of each wait.
  for (auto [err, change] : {std::pair{set.get(), "set_transport(切换传输)"},
                             std::pair{commit.get(), "commit(确认改动)"}}) {
    EXPECT_EQ(err.Code, "OUTCOME_UNKNOWN") << change;
    // Only the start and the end are compared, because the client's own failure text stands
    // between them.
    EXPECT_TRUE(err.Message.starts_with(std::string(change) + " 的结果未知:")) << err.Message;
    EXPECT_TRUE(err.Message.ends_with("这个改动可能仍会生效")) << err.Message;
    EXPECT_EQ(err.Next, std::vector<std::string>{"trelm_status"});
  }
  ::close(listener);
  std::filesystem::remove_all(pattern);
  // The socket file is gone now, so the connection fails and nothing can have been sent. The same
  // call therefore changes from an unknown outcome to a plain failure.
  EXPECT_EQ(ErrorOf(ops_.SetTransport({.link = "x"})).Code, "TUNNEL_UNHEALTHY") << "nothing listens";
}

// A Core that refuses the caller (403) is reached and running: the answer is about
// permission, not about whether trelm runs.
TEST_F(LiveChangeTest, ACommitOrRollbackRefusedToThisUserIsAPermissionAnswer) {
  char pattern[] = "/tmp/trelm-refusing-core-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  ops_.coreSock = std::string(pattern) + "/core.sock";
  // A real server on a Unix socket, so the 403 travels through the same client code as in use.
  auto core = base::http::Server::ListenUnix(ops_.coreSock);
  ASSERT_TRUE(core) << core.error().message();
  (*core)->Serve(base::Context::Background(), [](const base::Context&, const base::http::Request&) {
    return base::http::JsonResponse(403, R"({"status":"error","error":"this command needs root or the owner"})");
  });
  // Both operations must give the permission answer, differing only in the verb. Without the early
  // test of the status they would be explained by guard state instead.
  for (const auto& [err, v] : {std::pair{ErrorOf(ops_.Commit()), "确认"}, std::pair{ErrorOf(ops_.Rollback()), "回滚"}}) {
    EXPECT_EQ(err.Code, "PRIVILEGE_REQUIRED");
    EXPECT_EQ(err.Message, std::string("只有 root 或业主(运行 sudo trelm setup 的用户)能") + v +
                               "改动;trelm 守护进程拒绝了这个用户(HTTP 403),这是权限问题,不是没在运行");
    EXPECT_EQ(err.Remediation, "以业主身份或 root 运行 trelm mcp");
  }
  // Ends the server before its directory is removed.
  core->reset();
  std::filesystem::remove_all(pattern);
}

// Checks mutationOutcome as a plain function, with no socket or fake. The rows cover both verbs
// for most states, as the verb changes the message and, for "idle", the code too.
TEST(MutationOutcomeTest, TheReportedStateDecidesTheCodeAndEachVerbIsInItsMessage) {
  struct Case {
    mutationOp op;
    std::string state;
    std::string reverted_by;
    std::string code;
    std::string message;
    std::vector<std::string> next;
  };
  // This text shows up only in the last two rows, where the state is unknown or empty; the other
  // messages leave the underlying error out.
  const base::Error failure("core answered 409");
  const std::vector<std::string> deadman_next{"trelm_protection", "trelm_inspect"};
  // "Idle" with a capital is a state the code does not recognise, so it is quoted in the message
  // and gets the fallback code instead of NOTHING_TO_COMMIT.
  const Case cases[] = {
      {mutationOp::mutationCommit, "reverted", "deadman", "DEADMAN_REVERTED",
       "改动已被死手自动回滚:没有在 240s 窗口内 确认,系统已还原到改动前的状态", deadman_next},
      {mutationOp::mutationRollback, "reverted", "deadman", "DEADMAN_REVERTED",
       "改动已被死手自动回滚:没有在 240s 窗口内 回滚,系统已还原到改动前的状态", deadman_next},
      // Reverted, but no window passed: rolled back on request, or refused as it was applied.
      {mutationOp::mutationCommit, "reverted", "rollback", "ALREADY_ROLLED_BACK",
       "改动已经被显式回滚(trelm_rollback 或 trelm rollback),没有待确认的改动", {}},
      {mutationOp::mutationRollback, "reverted", "rollback", "ALREADY_ROLLED_BACK",
       "改动已经被显式回滚(trelm_rollback 或 trelm rollback),没有待回滚的改动", {}},
      {mutationOp::mutationCommit, "reverted", "apply_failed", "APPLY_REVERTED",
       "上一次改动在应用时失败,trelm 守护进程当即把它还原了,它从未生效;没有待确认的改动",
       {"trelm_logs"}},
      // A Core that does not say what undid it is not taken for the dead-man.
      {mutationOp::mutationCommit, "reverted", "", "ALREADY_REVERTED",
       "改动已经被还原,没有待确认的改动;这个 trelm 守护进程没说是死手、显式回滚还是应用失败",
       {"trelm_protection"}},
      {mutationOp::mutationCommit, "committed", "", "ALREADY_COMMITTED", "改动已经确认过了,没有待确认的改动", {}},
      {mutationOp::mutationRollback, "committed", "", "ALREADY_COMMITTED", "改动已经确认过了,没有待回滚的改动", {}},
      {mutationOp::mutationCommit, "idle", "", "NOTHING_TO_COMMIT", "没有武装中的改动可确认", {}},
      {mutationOp::mutationRollback, "idle", "", "NOTHING_TO_ROLLBACK", "没有武装中的改动可回滚", {}},
      {mutationOp::mutationCommit, "Idle", "", "TUNNEL_UNHEALTHY",
       "确认失败(控制面状态 Idle): core answered 409", {}},
      {mutationOp::mutationRollback, "", "", "TUNNEL_UNHEALTHY", "回滚控制面调用失败: core answered 409", {}},
  };
  for (const Case& c : cases) {
    const ToolError err = mutationOutcome(c.op, c.state, c.reverted_by, failure);
    EXPECT_EQ(err.Code, c.code) << c.state << "/" << c.reverted_by;
    EXPECT_EQ(err.Message, c.message) << c.state << "/" << c.reverted_by;
    EXPECT_EQ(err.Next, c.next) << c.state << "/" << c.reverted_by;
    EXPECT_FALSE(err.Remediation.empty());
  }
}

// Builds an error as if the Guardian had answered over HTTP. The detail attached to it, not the
// message, is what policyApplyError reads to choose a code.
base::Error GuardianAnswer(int status, std::string code, std::string blocked_by = "") {
  // Formats `code` before it is moved into the detail below.
  base::Error err(fmt::format("Guardian /v1/rules returned {}: {}", status, code));
  err.WithDetail(guardianapi::HTTPError{.Message = err.message(),
                                        .Status = status,
                                        .Code = std::move(code),
                                        .BlockedBy = std::move(blocked_by)});
  return err;
}

TEST(PolicyApplyErrorTest, TheGuardiansRefusalsMapToToolErrors) {
  base::Error unavailable("dial unix /var/run/trelm/guardian.sock: connection refused");
  // The detail marks the Guardian as unreachable. The same text without it would be taken for a
  // request with no answer and give OUTCOME_UNKNOWN.
  unavailable.WithDetail(guardianapi::UnavailableError{});
  struct Case {
    base::Error failure;
    std::string code;
    std::string message;
    std::string remediation;
  };
  const std::string pattern_fix =
      "use direct or proxy with a non-empty add/remove list of domains, *.domains, IPs or CIDRs";
  // The two 403 rows carry codes that have answers of their own under other statuses, which pins
  // the rule that permission is decided first. The last row has no detail at all, the mark of a
  // request that was sent and never answered.
  const Case cases[] = {
      {unavailable, "TUNNEL_UNHEALTHY",
       "the trelm Guardian is not answering: dial unix /var/run/trelm/guardian.sock: connection "
       "refused",
       "trelm changes its policy through the Guardian; check trelm_status, or ask the user to "
       "run sudo trelm setup if trelm is not set up"},
      {GuardianAnswer(403, "rules_risky_direct"), "PRIVILEGE_REQUIRED",
       "only the user who set up trelm (or root) can change its policy", "run trelm mcp as that user"},
      {GuardianAnswer(403, "rules_covered_by_proxy", "*.a.com"), "PRIVILEGE_REQUIRED",
       "only the user who set up trelm (or root) can change its policy", "run trelm mcp as that user"},
      {GuardianAnswer(400, "rules_risky_direct"), "POLICY_RISK",
       "a direct rule matches the risk list (a platform where strangers can register subdomains)",
       "add allow_risk only after the user approves that exposure"},
      {GuardianAnswer(409, "rules_covered_by_proxy", "*.a.com"), "POLICY_INVALID",
       "the proxy rule *.a.com already covers this direct rule, and trelm checks proxy rules "
       "first, so it could never fire",
       "remove or narrow the covering proxy rule *.a.com first; trelm has no most-specific-wins, "
       "so the direct rule would never fire"},
      {GuardianAnswer(400, "rules_invalid_pattern"), "POLICY_INVALID",
       "Guardian /v1/rules returned 400: rules_invalid_pattern", pattern_fix},
      {GuardianAnswer(400, "rules_bad_request"), "POLICY_INVALID",
       "Guardian /v1/rules returned 400: rules_bad_request", pattern_fix},
      {GuardianAnswer(500, "rules_failed"), "TUNNEL_UNHEALTHY",
       "Guardian /v1/rules returned 500: rules_failed", "inspect trelm_logs"},
      // Sent and not answered in time: the Guardian may still make it.
      {base::Error("context deadline exceeded"), "OUTCOME_UNKNOWN",
       "the Guardian did not answer in time, so whether the policy change (mode direct, add "
       "[a.com, b.com], remove []) was made is unknown, and it may still take effect: context "
       "deadline exceeded",
       "call trelm_status, then trelm_explain on one of the changed domains, to see whether the "
       "change is in place before you retry it"},
  };
  // Passed with every row, but it appears only in the message of the unknown outcome.
  const std::string change = policyChangeText({.mode = "direct", .add = {"a.com", "b.com"}});
  for (const Case& c : cases) {
    const ToolError err = policyApplyError(c.failure, change);
    EXPECT_EQ(err.Code, c.code) << c.failure.message();
    EXPECT_EQ(err.Message, c.message);
    EXPECT_EQ(err.Remediation, c.remediation);
    const std::vector<std::string> next =
        c.code == "OUTCOME_UNKNOWN" ? std::vector<std::string>{"trelm_status", "trelm_explain"}
                                    : std::vector<std::string>{};
    EXPECT_EQ(err.Next, next);
  }
}

TEST_F(LiveChangeTest, TheRuleChangeIsOneEditAndItsAnswerIsRead) {
  // Both fields are set to show which wins: an explicit "not changed" gives "unchanged" with no
  // warning, although a restart is also reported.
  guardian_->rules_answer = guardianapi::RuleList{.RequiresRestart = true, .Changed = false};
  auto out = ops_.ApplyPolicy(
      {.mode = "direct", .add = {"a.com"}, .remove = {"b.com"}, .allow_risk = true});
  // Compares the whole request, so the mode must arrive as `Kind` and `allow_risk` as `Force`,
  // with both lists in the one edit.
  EXPECT_EQ(guardian_->last_change, (guardianapi::RuleChange{.Action = "edit",
                                                             .Kind = "direct",
                                                             .Add = {"a.com"},
                                                             .Remove = {"b.com"},
                                                             .Force = true}));
  EXPECT_EQ(out->state, "unchanged");
  EXPECT_FALSE(out->changed);
  EXPECT_TRUE(out->warnings.empty());
  // `Changed` is left unset here, which counts as a change, so the restart flag decides.
  EXPECT_EQ(policyApplyAnswer({.RequiresRestart = true}).state, "pending_start");
  EXPECT_EQ(policyApplyAnswer({.RequiresRestart = true}).warnings,
            (std::vector<std::string>{"policy saved; trelm is not running, so it will apply the "
                                      "next time protection is turned on"}));
  EXPECT_EQ(policyApplyAnswer({.Changed = true}).state, "reloaded");
  // The code "x" has no meaning to the mapping; the status 403 alone gives the permission answer.
  guardian_->rules_answer = base::Fail(GuardianAnswer(403, "x"));
  EXPECT_EQ(base::As<ToolError>(ops_.ApplyPolicy({.mode = "proxy"}).error())->Code,
            "PRIVILEGE_REQUIRED");
}

TEST_F(LiveChangeTest, AnIgnoredRecoveryIsNotPolled) {
  // "ignored" is not one of the two running states, so the loop ends before its first wait and the
  // request's own answer is the result.
  guardian_->answers = {Snapshot("r1", "ignored")};
  const ReconnectOut out = ops_.Reconnect(base::Context::Background()).value();
  EXPECT_EQ(guardian_->reads, 0);
  EXPECT_EQ(waits_, 0);
  EXPECT_FALSE(out.still_running);
  EXPECT_EQ(out.note, "Guardian recovery reached a terminal state");
  EXPECT_EQ(out.state, "ignored");
}

// The sum is 250 ms + 5 × 500 ms = 2750 ms, with one read after each wait. The request itself is
// not a poll, so six reads follow it.
TEST_F(LiveChangeTest, ARecoveryStillRunningAfterSixPollsTakesTwoPointSevenFiveSeconds) {
  guardian_->answers = {Snapshot("r1", "accepted"), Snapshot("r1", "running")};
  const ReconnectOut out = ops_.Reconnect(base::Context::Background()).value();
  EXPECT_EQ(guardian_->reads, 6);
  EXPECT_EQ(waited_, std::chrono::milliseconds(2750));
  EXPECT_TRUE(out.still_running);
  EXPECT_EQ(out.note, "recovery accepted and is still running; inspect the recovery ID later");
  // The stage comes from the last read: the first snapshot, "accepted", had the stage "done".
  EXPECT_EQ(out.stage, "dialing");
}

TEST_F(LiveChangeTest, AnotherRecoveryIsIgnoredAndATerminalOneEndsThePoll) {
  // The first read returns r2, which is dropped although it has finished, so r1 still counts as
  // accepted and a second read follows. Taking r2 would have ended the poll after one read with
  // the wrong recovery.
  guardian_->answers = {Snapshot("r1", "accepted"), Snapshot("r2", "failed"),
                        Snapshot("r1", "succeeded")};
  const ReconnectOut out = ops_.Reconnect(base::Context::Background()).value();
  EXPECT_EQ(guardian_->reads, 2);
  EXPECT_EQ(out.recovery_id, "r1");
  EXPECT_EQ(out.state, "succeeded");
  EXPECT_FALSE(out.still_running);
  EXPECT_EQ(out.note, "Guardian recovery reached a terminal state");
}

TEST_F(LiveChangeTest, ACancelledCallOrALostGuardianEndsTheObservation) {
  guardian_->answers = {Snapshot("r1", "accepted"), Snapshot("r1", "running")};
  // The waits before the first two reads succeed and the third fails, so exactly two reads are
  // made. The answer keeps the state of the second read.
  fail_wait_at_ = 3;
  ReconnectOut out = ops_.Reconnect(base::Context::Background()).value();
  EXPECT_EQ(guardian_->reads, 2);
  EXPECT_TRUE(out.still_running);
  EXPECT_EQ(out.note, "recovery accepted; observation ended while it is still running");
  EXPECT_EQ(out.state, "running");

  // The request is accepted and the first read fails. That loses only the view of the recovery, so
  // the call still succeeds and gives the ID for a later look.
  guardian_->answers = {Snapshot("r9", "accepted"), base::Fail(base::Error("gone"))};
  fail_wait_at_ = -1;
  out = ops_.Reconnect(base::Context::Background()).value();
  EXPECT_TRUE(out.still_running);
  EXPECT_EQ(out.note, "recovery accepted; Guardian observation is temporarily unavailable");
  EXPECT_EQ(out.recovery_id, "r9");

  // Here the request itself fails, without the detail that marks it ambiguous, so the call fails
  // as a whole and nothing is polled.
  guardian_->answers = {base::Fail(base::Error("connection refused"))};
  const auto failed = ops_.Reconnect(base::Context::Background());
  const ToolError* err = base::As<ToolError>(failed.error());
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Message, "Guardian recovery request failed: connection refused");
  EXPECT_EQ(err->Remediation, "确认 trelm Guardian 已安装并运行,然后查 trelm_logs");
}

// The context is cancelled before the wait begins, so an hour's delay must end at once; a wait
// that ignored the context would hang the test. The second call shows that a delay that runs out
// is a success.
TEST(WaitForGuardianRecoveryTest, ACancelledContextEndsTheWait) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  EXPECT_FALSE(waitForGuardianRecovery(ctx, std::chrono::hours(1)));
  EXPECT_TRUE(waitForGuardianRecovery(base::Context::Background(), std::chrono::milliseconds(1)));
}

}  // namespace
}  // namespace trelm::mcp
