/*
 * Runs the client functions against an HTTP server on a unix socket in a temporary directory, so
 * requests and replies cross a real socket. A test sets the canned reply, calls a client function,
 * then checks the decoded result and often the last request the server recorded. Client calls
 * block until they have a reply or an error, so the request a test looks at is the one it has just
 * caused. The expected error texts are spelled out in full, which makes their exact wording part
 * of what these tests hold fixed.
 */
#include "coreapi/client.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "base/http_client.h"
#include "base/http_server.h"

namespace trelm::coreapi {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A stand-in Core: every request is recorded and answered by `answer`.
class ClientTest : public ::testing::Test {
 protected:
  // The socket path is ready here because members are initialised before this body runs. `answer`
  // is still empty at this point, and calling an empty std::function throws, so a test must set it
  // before its first request.
  ClientTest() {
    auto server = base::http::Server::ListenUnix(socket);
    EXPECT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
    server_->Serve(base::Context::Background(),
                   [this](const base::Context& ctx, const base::http::Request& request) {
                     {
                       // The lock covers only the recording. `answer` runs outside it because
                       // TimeOuts makes it block for seconds, and Requests() would otherwise wait
                       // for as long.
                       std::lock_guard lock(mu_);
                       requests_.push_back(request);
                     }
                     return answer(ctx, request);
                   });
  }

  // Captures its arguments by value, so the reply outlives the caller's strings. `answer` is not
  // guarded by mu_: replace it only between requests, not while one is being served.
  void Answer(int status, std::string body) {
    answer = [status, body](const base::Context&, const base::http::Request&) {
      return base::http::JsonResponse(status, body);
    };
  }

  // Returns a copy made under the lock, so a caller can read it while the server records further
  // requests.
  std::vector<base::http::Request> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

  base::TempDir dir_;
  // Its initialiser uses dir_, so it has to stay declared after it.
  std::string socket = dir_.Join("core.sock");
  std::function<base::http::Response(const base::Context&, const base::http::Request&)> answer;

 private:
  std::mutex mu_;
  std::vector<base::http::Request> requests_;
  // Declared last and therefore destroyed first, while the mutex, the request list and `answer`
  // that its handler uses still exist.
  std::unique_ptr<base::http::Server> server_;
};

TEST_F(ClientTest, ReadsDecodeTheirRecordsAndNameTheRouteOnFailure) {
  Answer(200, R"({"proxy":3,"tunnel_healthy":true,"mutation_state":"armed"})");
  auto report = FetchStatusReport(socket);
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(report->Proxy, 3);
  EXPECT_EQ(report->MutationState, "armed");

  // Covers three lenient cases at once: a null list reads as an empty one, the unknown key "x" is
  // ignored, and keys that are absent keep their defaults. The comparison below is over the whole
  // record, so a stray value in another field would fail it.
  Answer(200, R"({"version":"1.0","pid":9,"server_bypass":null,"udp_ready":true,"x":1})");
  auto runtime = FetchRuntimeState(socket);
  ASSERT_TRUE(runtime) << runtime.error().message();
  EXPECT_EQ(*runtime, (RuntimeState{.Version = "1.0", .PID = 9, .UDPReady = true}));

  // A capabilities reply without the expected key means "not supported", which is a value and not
  // an error.
  Answer(200, R"({"other":1})");
  EXPECT_EQ(SupportsSafeReconnect(socket), false);
  Answer(200, R"({"counts":[{"app_key":"com.a","distinct_count":4}]})");
  EXPECT_THAT(*FetchAppFanout(socket), ElementsAre(FanoutCount{.AppKey = "com.a", .DistinctCount = 4}));
  Answer(200, R"({"subscribed":true,"report":{"groups":[]},"window_seconds":600})");
  auto apps = FetchAppTrafficAppsWindow(socket);
  ASSERT_TRUE(apps) << apps.error().message();
  EXPECT_TRUE(apps->Subscribed);
  EXPECT_EQ(apps->WindowSeconds, 600);
  // Both functions ask for the same report; only the long-window one adds "window=long".
  EXPECT_EQ(Requests().back().raw_query, "subscribe=1&window=long");
  ASSERT_TRUE(FetchAppTraffic(socket));
  EXPECT_EQ(Requests().back().raw_query, "subscribe=1");

  // The body carries the text "busy", yet the messages expected below end at the status: these
  // reads do not pass on the Core's own text, unlike explain and the changes.
  Answer(503, R"({"status":"error","error":"busy"})");
  // Gives a call that wrongly succeeds a text of its own, so it shows up as a mismatch below
  // instead of reading an error that is not there.
  const auto error_of = [](const auto& result) {
    return result ? std::string("no error") : result.error().message();
  };
  const std::vector<std::pair<std::string, std::string>> failures = {
      {"/v0/status", error_of(FetchStatusReport(socket))},
      {"/v0/runtime", error_of(FetchRuntimeState(socket))},
      {"/v0/apps", error_of(FetchAppTraffic(socket))},
      {"/v0/apps/fanout", error_of(FetchAppFanout(socket))},
      {"/v0/capabilities", error_of(SupportsSafeReconnect(socket))},
  };
  for (const auto& [route, error] : failures) {
    EXPECT_EQ(error, "the control plane " + route + " returned 503");
  }
  // A 200 is not enough: a body cut short must still come back as an error.
  Answer(200, "{");
  EXPECT_FALSE(FetchRuntimeState(socket));
}

TEST_F(ClientTest, ExplainEscapesTheTargetAndKnowsOldCores) {
  Answer(200, R"({"target":"a b","tcp":{"effective":"tunnel","decision":"proxy",
      "run":{"source":"default","attempts":2,"failure_kinds":{"timeout":1}}},
      "udp":{"effective":"direct"},"tunnel_health":"healthy","history_versions":["1"]})");
  auto explained = FetchExplain(socket, "a b");
  ASSERT_TRUE(explained) << explained.error().message();
  // The space is sent as "+", the form encoding of a query value.
  EXPECT_EQ(Requests().back().raw_query, "target=a+b");
  EXPECT_EQ(explained->TCP.Effective, "tunnel");
  ASSERT_TRUE(explained->TCP.Run);
  EXPECT_EQ(explained->TCP.Run->FailureKinds.at("timeout"), 1);
  // The reply has "run" but no "history", and the missing one must stay unset rather than become
  // an outcome full of zeros.
  EXPECT_FALSE(explained->TCP.History);
  EXPECT_EQ(explained->UDP.Effective, "direct");
  EXPECT_THAT(explained->HistoryVersions, ElementsAre("1"));

  for (int status : {404, 501}) {
    Answer(status, "{}");
    auto old = FetchExplain(socket, "x");
    ASSERT_FALSE(old);
    EXPECT_TRUE(base::Is(old.error(), ErrExplainUnsupported));
  }
  // With a readable error body the Core's text follows the status. The "oops" reply further down
  // is not JSON, so there the message stops at the status.
  Answer(400, R"({"status":"error","error":"explain target is required"})");
  EXPECT_EQ(FetchExplain(socket, " ").error().message(),
            "the control plane /v0/explain returned 400: explain target is required");
  Answer(500, "oops");
  EXPECT_EQ(FetchExplain(socket, "x").error().message(),
            "the control plane /v0/explain returned 500");
}

TEST_F(ClientTest, ChangesReturnTheStateBesideTheirError) {
  Answer(200, R"({"status":"armed","state":"armed"})");
  ChangeReply armed = SetServerControl(socket, "ss://a&b", "");
  ASSERT_TRUE(armed.Result) << armed.Result.error().message();
  EXPECT_EQ(armed.State, "armed");
  EXPECT_EQ(Requests().back().body, R"({"link":"ss://a\u0026b","udp":""})");
  EXPECT_EQ(Requests().back().headers.Get("Content-Type"), "application/json");

  // On the rollback route a 409 becomes ErrNothingToRollback, whose message replaces the Core's
  // own text, while the state "idle" is still handed back.
  Answer(409, R"({"status":"error","error":"nothing to rollback","state":"idle"})");
  ChangeReply nothing = RollbackControl(socket);
  ASSERT_FALSE(nothing.Result);
  EXPECT_TRUE(base::Is(nothing.Result.error(), ErrNothingToRollback));
  EXPECT_EQ(nothing.Result.error().message(),
            "nothing to roll back (the control plane /v0/rollback returned 409)");
  EXPECT_EQ(nothing.State, "idle");

  // The same status on the other change routes must not turn into ErrNothingToRollback; it keeps
  // the Core's text and the state.
  Answer(409, R"({"status":"error","error":"there is already a change waiting to be confirmed","state":"armed"})");
  const std::vector<std::pair<std::string, ChangeReply>> refused = {
      {"/v0/transport", SetTransportControl(socket, "ss://b")},
      {"/v0/rehijack", RehijackControl(socket)},
      {"/v0/commit", CommitControl(socket)},
      {"/v0/reload", ReloadControl(socket)},
      {"/v0/reconnect", ReconnectControlContext(base::Context::Background(), socket)},
  };
  for (const auto& [route, reply] : refused) {
    ASSERT_FALSE(reply.Result) << route;
    EXPECT_FALSE(base::Is(reply.Result.error(), ErrNothingToRollback));
    EXPECT_EQ(reply.Result.error().message(),
              "the control plane " + route +
                  " returned 409: there is already a change waiting to be confirmed");
    EXPECT_EQ(reply.State, "armed");
  }
  // Looks at the last request, which is the reconnect because a braced list is evaluated from left
  // to right. Keep that entry last in the list above.
  EXPECT_FALSE(Requests().back().headers.Has("Content-Type")) << "reconnect sends none";

  // An unreadable body costs only the detail when the status is already a failure, but with a 200
  // it is itself the failure.
  Answer(500, "{");
  EXPECT_EQ(CommitControl(socket).Result.error().message(),
            "the control plane /v0/commit returned 500");
  Answer(200, "{");
  EXPECT_FALSE(CommitControl(socket).Result) << "a 200 that cannot be read";
}

// The change's own time-out says the Core did not answer; the 3 s ones give the request error.
TEST_F(ClientTest, TimeOuts) {
  std::promise<void> release;
  // Shared because std::function needs a copyable callable, and because the handlers of both slow
  // requests wait on it. The 10 s limit lies well beyond the 200 ms and 3 s after which the two
  // clients give up.
  std::shared_future<void> released = release.get_future().share();
  answer = [released](const base::Context&, const base::http::Request&) {
    released.wait_for(10s);
    return base::http::JsonResponse(200, "{}");
  };
  // Calls the inner function directly to pass 200 ms in place of the 75 s a change normally gets.
  ChangeReply slow = detail::postControlBodyWithin(socket, "/v0/server", std::nullopt, 200ms);
  ASSERT_FALSE(slow.Result);
  EXPECT_TRUE(base::Is(slow.Result.error(), ErrControlUnanswered));
  EXPECT_THAT(slow.Result.error().message(),
              StartsWith("trelm's core did not answer in time: Post \"http://local/v0/server\""));

  ChangeReply commit = CommitControl(socket);
  ASSERT_FALSE(commit.Result);
  EXPECT_FALSE(base::Is(commit.Result.error(), ErrControlUnanswered));
  EXPECT_TRUE(base::Is(commit.Result.error(), base::http::ErrTimeout));
  // Lets handlers that are still waiting answer now instead of sitting out their 10 s.
  release.set_value();

  const auto start = std::chrono::steady_clock::now();
  auto absent = FetchStatusReport(dir_.Join("none.sock"));
  ASSERT_FALSE(absent);
  EXPECT_TRUE(base::Is(absent.error(), base::http::ErrNoSocket));
  // A missing socket has to fail at the dial; the 2 s bound is below the 3 s control time-out, so
  // waiting that out would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST_F(ClientTest, PathRecoveryShowsOnlyStableCodes) {
  Answer(200, R"({"recovery_id":"recovery-1","state":"succeeded","attempt":1,
      "started_at":"2026-01-01T00:00:00Z","updated_at":"2026-01-01T00:00:01Z"})");
  PathRecoveryReply ok = RecoverPathControl(base::Context::Background(), socket, "wifi", "");
  ASSERT_TRUE(ok.Result);
  EXPECT_EQ(ok.Snapshot.State, "succeeded");
  // The empty generation is left out of the body.
  EXPECT_EQ(Requests().back().body, R"({"reason":"wifi"})");

  struct Case {
    std::string code, want;
  };
  for (const Case& c : std::vector<Case>{{"made_up", "recovery_failed"},
                                         {"verification_failed", "verification_failed"}}) {
    // The unknown code "made_up" is replaced by "recovery_failed", while "verification_failed"
    // passes unchanged. The detail "secret" must appear neither in the message, which ends after
    // the colon and space, nor in the snapshot.
    Answer(500, R"({"state":"blocked","last_error_code":")" + c.code + R"(","detail":"secret"})");
    PathRecoveryReply failed = FetchPathRecovery(base::Context::Background(), socket);
    ASSERT_FALSE(failed.Result);
    EXPECT_EQ(failed.Result.error().message(), c.want + ": ");
    const auto* detail = base::As<PathRecoveryError>(failed.Result.error());
    ASSERT_NE(detail, nullptr);
    EXPECT_EQ(detail->Code, c.want);
    EXPECT_EQ(failed.Snapshot.LastErrorCode, c.want);
    EXPECT_EQ(failed.Snapshot.Detail, "");
  }
  EXPECT_EQ(StablePathRecoveryCode("capture_missing"), "capture_missing");
  // Codes are matched with their case.
  EXPECT_FALSE(StablePathRecoveryCode("CAPTURE_MISSING"));
  EXPECT_EQ(PFTokenPath(), "/var/run/trelm/pf.token");
}

TEST_F(ClientTest, PathRecoveryRepliesThatAreNotASmallRecordFail) {
  struct Case {
    std::string name;
    std::string body;
    std::string want;
  };
  // Valid JSON of just over 10,485,760 bytes against a limit of 65,536, so only its size can make
  // it fail.
  const std::string huge = R"({"state":"succeeded","detail":")" + std::string(10 << 20, 'x') + R"("})";
  for (const Case& c : std::vector<Case>{
           {"not JSON", "{\"state\":", "unexpected end of JSON input"},
           {"10 MiB", huge, "reply body exceeds 65536 bytes"},
       }) {
    Answer(200, c.body);
    PathRecoveryReply reply = RecoverPathControl(base::Context::Background(), socket, "manual", "");
    ASSERT_FALSE(reply.Result) << c.name;
    EXPECT_THAT(reply.Result.error().message(), HasSubstr(c.want)) << c.name;
    EXPECT_EQ(reply.Snapshot.State, "") << c.name;
  }
}

TEST_F(ClientTest, ShutdownAndProbe) {
  Answer(200, R"({"status":"ok","state":"shutting_down"})");
  EXPECT_EQ(ShutdownControl(base::Context::Background(), socket, 0).error().message(),
            "expected Core PID must be positive");
  // Holds only while the PID 0 call is the first in this test, since the list is not cleared
  // between calls.
  EXPECT_TRUE(Requests().empty()) << "nothing is sent for PID 0";
  ASSERT_TRUE(ShutdownControl(base::Context::Background(), socket, 77));
  EXPECT_EQ(Requests().back().body, R"({"expected_pid":77})");
  Answer(409, R"({"status":"error","error":"expected PID 77 does not match Core PID 8"})");
  EXPECT_EQ(ShutdownControl(base::Context::Background(), socket, 77).error().message(),
            "the control plane /v0/shutdown returned 409: expected PID 77 does not match Core PID 8");

  Answer(200, R"({"host":"h","port":443,"reachable":true,"rtt_ms":12})");
  auto probed = ProbeControl(socket, "h", 443);
  ASSERT_TRUE(probed) << probed.error().message();
  // Error and ErrorCode are not in the reply, so they must compare equal to empty strings.
  EXPECT_EQ(*probed, (ProbeResult{.Host = "h", .Port = 443, .Reachable = true, .RTTMS = 12}));
  EXPECT_EQ(Requests().back().body, R"({"host":"h","port":443})");
  Answer(501, R"({"status":"error","error":"probe unavailable"})");
  EXPECT_EQ(ProbeControl(socket, "h", 443).error().message(),
            "the control plane /v0/probe returned 501: probe unavailable");
}

}  // namespace
}  // namespace trelm::coreapi
