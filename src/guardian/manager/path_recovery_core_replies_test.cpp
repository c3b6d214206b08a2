// A Core that answers its path recovery badly, over a real control socket: each bad answer
// ends the manual recovery that asked it as one failed snapshot with a public stage and code,
// protection stays as it was, and the next recovery runs and succeeds.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/http_server.h"
#include "guardian/manager/path_recovery_probe.h"
#include "guardian/manager/test_fakes.h"
#include "guardian/recovery/core_path.h"

namespace trelm::guardian::testing {
namespace {

using namespace std::chrono_literals;

// Sends both calls to the control socket. Because it implements the progress interface, the
// manager picks the observed call, so these tests also cover the progress path.
class SocketCorePath final : public corePathProgressClient {
 public:
  explicit SocketCorePath(std::string socket) : socket_(std::move(socket)) {}
  CorePathResult RecoverPath(const base::Context& ctx, const guardianapi::RecoveryRequest& request) override {
    return RecoverPathOnSocket(ctx, socket_, request);
  }
  CorePathResult RecoverPathObserved(const base::Context& ctx, const guardianapi::RecoveryRequest& request,
                                     const CorePathObserver& observer) override {
    return RecoverPathObservedOnSocket(ctx, socket_, request, observer);
  }

 private:
  std::string socket_;
};

// The good answer, with a stage from the public vocabulary so that it reaches the snapshot
// unchanged.
constexpr char kSucceeded[] = R"({"recovery_id":"core-1","state":"succeeded","stage":"transport_health","attempt":1})";

// Sets a scriptable HTTP server on a Unix socket in the Core's place and a protected manager in
// front of it. The server must be listening before the manager comes up.
class PathRecoveryCoreReplies : public ManagerFixture {
 protected:
  void SetUp() override {
    auto server = base::http::Server::ListenUnix(socket_);
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
    server_->Serve(base::Context::Background(), [this](const base::Context& ctx, const base::http::Request& request) {
      // Reads are answered as idle whatever is scripted, so the bad answers hit just the recovery
      // request itself.
      if (request.method == "GET") return base::http::JsonResponse(200, R"({"state":"idle"})");
      std::string body;
      int status = 200;
      {
        // The script is copied under the lock and the lock released before any waiting, so a
        // silent answer does not block the test from scripting the next one.
        std::lock_guard lock(mu_);
        body = answer_;
        status = status_;
      }
      // An empty body is the script's sign for a Core that says nothing. The wait of 3 s exceeds
      // the attempt's budget of 2 s, so the attempt gives up first.
      if (body.empty()) {
        // Well past the attempt's budget, and short enough not to hold the server at its end.
        (void)ctx.Wait(3s);
        return base::http::JsonResponse(200, kSucceeded);
      }
      return base::http::JsonResponse(status, body);
    });
    ManagerOptions options = Options();
    options.CorePath = std::make_shared<SocketCorePath>(socket_);
    // A short budget stands in for the attempt's minute.
    options.PathRecovery.NewContext = [] { return base::WithTimeout(base::Context::Background(), 2s); };
    auto built = Manager::NewManager(std::move(options));
    ASSERT_TRUE(built.has_value());
    manager = *built;
    probe.emplace(*manager);
    recovery.emplace(*manager);
    runner->starts.push_back(CoreProcess(100));
    ASSERT_TRUE(manager->Up(Ctx(), {}).has_value());
  }
  // The manager goes down before the server, so its client still has a socket to talk to until it
  // has stopped.
  void TearDown() override {
    recovery.reset();
    ManagerFixture::TearDown();
    server_.reset();
  }
  // Must be called before the recovery is requested, because the handler reads the script when the
  // request arrives.
  void Answer(int status, std::string body) {
    std::lock_guard lock(mu_);
    status_ = status;
    answer_ = std::move(body);
  }
  // A manual recovery asked and followed to its end (real time, bounded).
  guardianapi::RecoverySnapshot Recover() {
    auto accepted = manager->RequestPathRecovery({.Reason = "manual"});
    EXPECT_TRUE(accepted.has_value());
    if (!accepted) return {};
    guardianapi::RecoverySnapshot now;
    for (int i = 0; i < 5000; ++i) {
      now = manager->CurrentPathRecovery();
      const bool ended = now.State == "succeeded" || now.State == "failed" || now.State == "ignored";
      // The id has to match as well: the ended snapshot of the recovery before could otherwise be
      // taken for this one. If the loop runs out, the last snapshot seen is returned and the
      // caller's checks fail on it.
      if (now.RecoveryID == accepted->RecoveryID && ended) break;
      std::this_thread::sleep_for(1ms);
    }
    return now;
  }

  std::optional<PathRecoveryProbe> recovery;
  base::TempDir dir_;
  // Initialized from dir_, so it has to stay declared after it.
  std::string socket_ = dir_.Join("core.sock");
  std::unique_ptr<base::http::Server> server_;
  std::mutex mu_;
  int status_ = 200;
  std::string answer_;
};

// Runs each bad answer and then a good one on the same manager, so damage left behind by a bad
// answer would show in the recovery after it.
TEST_F(PathRecoveryCoreReplies, EachBadAnswerEndsOneRecoveryAndLeavesTheNextFree) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string state, stage, code;
  };
  // Words outside the vocabulary are replaced, not passed on. An unknown stage in a success
  // becomes "succeeded" and an unknown code becomes "recovery_failed", while the known stage
  // beside it is kept. Truncated JSON and a body with 10,485,760 filler bytes both count as failed
  // calls with no stage of their own. Silence runs into the budget and is reported as canceled.
  const std::vector<Case> cases = {
      {"malformed JSON", 200, R"({"state":"succ)", "failed", "failed", "recovery_failed"},
      {"10 MiB", 200, R"({"state":"succeeded","detail":")" + std::string(10 << 20, 'x') + R"("})", "failed",
       "failed", "recovery_failed"},
      {"a stage of no vocabulary", 200, R"({"state":"succeeded","stage":"rebind_secret_path","attempt":1})",
       "succeeded", "succeeded", ""},
      {"a code of no vocabulary", 500,
       R"({"state":"blocked","stage":"rebind_underlay","last_error_code":"secret_code","detail":"10.1.2.3"})",
       "failed", "rebind_underlay", "recovery_failed"},
      {"nothing at all", 200, "", "failed", "failed", "recovery_canceled"},
  };
  for (const Case& c : cases) {
    Answer(c.status, c.body);
    const guardianapi::RecoverySnapshot outcome = Recover();
    EXPECT_EQ(outcome.State, c.state) << c.name;
    EXPECT_EQ(outcome.Stage, c.stage) << c.name;
    EXPECT_EQ(outcome.LastErrorCode, c.code) << c.name;
    // Bounds what a Core can push into the snapshot; the oversized answer must not travel on as
    // detail.
    EXPECT_LT(outcome.Detail.size(), 1024u) << c.name;
    EXPECT_EQ(manager->Status().ProtectionState, "protected") << c.name;
    // The end of a recovery can be visible while the scheduler is still busy, so the next request
    // waits for it to become idle.
    EXPECT_TRUE(Eventually([&](const guardianapi::Status&) { return !recovery->busy(); })) << c.name;

    Answer(200, kSucceeded);
    const guardianapi::RecoverySnapshot next = Recover();
    EXPECT_EQ(next.State, "succeeded") << "after " << c.name;
    EXPECT_EQ(next.Stage, "transport_health") << "after " << c.name;
  }
  // Two of the bodies contain the word "secret", one in a stage and one in a code, which makes it
  // a marker for raw Core text reaching the log.
  for (const auto& line : logs.Messages()) {
    EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr("secret"))) << "the Core's own words stay out";
  }
}

}  // namespace
}  // namespace trelm::guardian::testing
