/*
 * Runs the issuer against a real admin record, push state and configuration in a temporary folder,
 * with the tunnel, the relay and the runtime state replaced by callbacks that record what they get
 * and fail on demand. Tests set the callbacks' fields, call an issue or a retry, then compare the
 * outcomes with the files left on disk. Time is a manual clock, so versions can be predicted and
 * the loop's timers fire just when a test advances it. Two plain tests at the end cover the
 * batching of relay requests and the reading of a damaged push state.
 */
#include "guardian/fleet/fleet_issuer.h"

#include <sys/stat.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/log.h"
#include "coreapi/blob_via.h"
#include "fleet/keys.h"
#include "fleet/seal.h"
#include "guardian/fleet/fleet_fixture.h"

namespace trelm::guardian {
namespace {

using namespace std::chrono_literals;

// The tunnel leads to tokyo; osaka is reached through the relay.
class Issuer : public FleetFixture {
 protected:
  // Leaves two members ready on both servers and nothing issued yet, so the stored version is 0
  // when a test begins.
  void SetUp() override {
    std::tie(tokyo_, osaka_) = InitWithServers();
    for (const char* name : {"Ana", "Bo"}) {
      ASSERT_EQ(Run(fleetMemberAdd, {.Name = name}).status, 200);
      ASSERT_EQ(Run(fleetMemberReady, {.Name = name, .ServerID = tokyo_}).status, 200);
      ASSERT_EQ(Run(fleetMemberReady, {.Name = name, .ServerID = osaka_}).status, 200);
    }
  }

  // The callbacks refer to the fixture and not to copies, so a test can change its switches
  // between calls on the same issuer.
  fleetIssuerOptions Options() {
    return {
        .configPath = config_path_,
        .isProtected = [this] { return protected_.load(); },
        .clock = &clock_,
        .putCurrent =
            [this](const base::Context&, const std::string& id, const std::string& blob) -> base::Status {
              std::lock_guard hold(mu_);
              // The hook runs with mu_ held. While a test holds a put here, taking mu_ on the
              // test's thread would block until the release.
              if (on_put) on_put();
              if (put_fails) return base::Fail(base::Error("connection refused"));
              current_[id] = blob;
              return base::Ok();
            },
        .blobVia = [this](const base::Context&, const coreapi::BlobViaRequest& request)
            -> base::Result<coreapi::BlobViaResponse> {
          std::lock_guard hold(mu_);
          // The request is recorded before the failure is chosen, so relayed_ counts attempts and
          // not successes.
          relayed_.push_back(request);
          if (relay_error) return base::Fail(*relay_error);
          coreapi::BlobViaResponse answer{.status = 207};
          for (const auto& item : request.items) answer.items.push_back({.id = item.id, .status = relay_status});
          // Runs last, so a test can alter or drop items of an otherwise complete answer.
          if (shape_answer) shape_answer(answer);
          // RunningServerForTransport gets just this host to go by, which makes tokyo the server
          // written through putCurrent.
          return answer;
        },
        .runningState = [](const base::Context&) { return coreapi::RuntimeState{.ServerHost = "tokyo.example"}; },
    };
  }

  // An issue on a thread of its own, stopped inside its first put until released.
  struct HeldIssue {
    std::promise<void> entered;
    std::promise<void> release;
    std::thread running;
    // Must be called exactly once before the struct goes away: a promise takes one value, and
    // destroying a thread that was not joined ends the process.
    void Release() {
      release.set_value();
      running.join();
    }
  };
  // Returns once the issue is known to be inside its first put and so holds the issuing lock. The
  // admin and push-state mutexes are free at that point.
  std::unique_ptr<HeldIssue> HoldAnIssueInItsFirstPut(fleetIssuer& issuer) {
    auto held = std::make_unique<HeldIssue>();
    // The hook is stored in a std::function, which needs copyable captures; hence the shared
    // future and the once_flag behind a shared pointer.
    on_put = [held = held.get(), released = held->release.get_future().share(),
              once = std::make_shared<std::once_flag>()] {
      // Just the first put stops. Later ones pass through without touching the held object, so the
      // issue can finish after the release.
      std::call_once(*once, [&] {
        held->entered.set_value();
        released.wait();
      });
    };
    held->running = std::thread([&issuer] { (void)issuer.issue(base::Context::Background()); });
    EXPECT_EQ(held->entered.get_future().wait_for(10s), std::future_status::ready)
        << "the issue never reached its first put";
    return held;
  }

  std::string tokyo_;
  std::string osaka_;
  // Atomic because a test flips it while an issue or the loop reads it on another thread.
  std::atomic<bool> protected_{true};
  std::mutex mu_;
  std::map<std::string, std::string> current_;
  std::vector<coreapi::BlobViaRequest> relayed_;
  // Called at the start of each tunnel put, before put_fails is looked at.
  std::function<void()> on_put;

  bool put_fails = false;
  std::optional<base::Error> relay_error;
  // The store's status for each relayed item; 204 is the one the issuer counts as stored.
  int relay_status = 204;
  std::function<void(coreapi::BlobViaResponse&)> shape_answer;
};

TEST_F(Issuer, AnIssueSealsEveryManifestAndPushesThroughTheTunnelAndTheRelay) {
  fleetIssuer issuer(Options());
  auto outcomes = issuer.issue(base::Context::Background()).value();
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_EQ(outcomes[0], (pushOutcome{.Server = tokyo_, .Pushed = 2}));
  EXPECT_EQ(outcomes[1], (pushOutcome{.Server = osaka_, .Pushed = 2}));
  const adminState state = State();
  // Nothing was issued before, so the version is the larger of 0 + 1 and the clock's second.
  EXPECT_EQ(state.version, 1'800'000'000);
  // Both manifests for osaka fit in one batch, and tokyo must not show up in the relay at all.
  ASSERT_EQ(relayed_.size(), 1u);
  EXPECT_EQ(relayed_[0].method, "PUT");
  EXPECT_EQ(relayed_[0].link, RealityLink(kAdminUser, "osaka.example"));
  ASSERT_EQ(relayed_[0].items.size(), 2u);
  for (const adminMember& member : state.members) {
    const std::string id = fleet::BlobID(member.key);
    ASSERT_TRUE(current_.contains(id));
    // Opening with the admin's public key and the member's own key checks signature and sealing
    // together, on the bytes that reached the store.
    auto manifest = fleet::Open(adminPublicKey(state), current_[id], member.key).value();
    EXPECT_EQ(manifest.member, member.name);
    EXPECT_EQ(manifest.version, state.version);
    EXPECT_EQ(manifest.rules.direct, std::vector<std::string>{"intra.example"});
  }
  const fleetPushState pushed = PushState();
  EXPECT_FALSE(pushed.dirty);
  EXPECT_EQ(pushed.issued_at, 1'800'000'000);
  EXPECT_EQ(pushed.pushed, (std::map<std::string, std::int64_t>{{tokyo_, state.version}, {osaka_, state.version}}));

  // Within the same second, and after the clock went back, the version still moves by one.
  ASSERT_TRUE(issuer.issue(base::Context::Background()));
  EXPECT_EQ(State().version, 1'800'000'001);
  clock_.JumpWallClock(base::Clock::TimePoint(std::chrono::seconds(1'700'000'000)));
  ASSERT_TRUE(issuer.issue(base::Context::Background()));
  EXPECT_EQ(State().version, 1'800'000'002);
  clock_.JumpWallClock(base::Clock::TimePoint(std::chrono::seconds(1'900'000'000)));
  ASSERT_TRUE(issuer.issue(base::Context::Background()));
  // Once the clock is ahead of the stored version again, the version jumps to it instead of
  // counting on by one.
  EXPECT_EQ(State().version, 1'900'000'000);
}

TEST_F(Issuer, AnUnshareableLinkFailsTheIssueBeforeTheVersionMoves) {
  std::string config = FleetConfig();
  const std::string tokyo_link = RealityLink(kAdminUser, "tokyo.example");
  // The link is damaged after the fleet was set up, so the failure comes from building the
  // manifests and not from adding the server.
  config.replace(config.find(tokyo_link), tokyo_link.size(), "vless://[bad");
  WriteConfig(config);
  fleetIssuer issuer(Options());
  auto failed = issuer.issue(base::Context::Background());
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message().find("its link cannot be shared"), std::string::npos);
  // The build runs before the version is saved, so a failed one uses up no version and sends
  // nothing.
  EXPECT_EQ(State().version, 0);
  EXPECT_TRUE(current_.empty());
  EXPECT_TRUE(relayed_.empty());
}

TEST_F(Issuer, AChangeMadeDuringAPushIsStillOwedAfterIt) {
  // The mark is set from inside the push, after the issue has already cleared it on disk. It
  // survives just because the final write reads the mark again; it also shows that the push does
  // not hold the mutexes that marking needs.
  on_put = [this] { markFleetIssueOwed(admin_path_); };
  fleetIssuer issuer(Options());
  ASSERT_TRUE(issuer.issue(base::Context::Background()));
  EXPECT_TRUE(PushState().dirty);
}

TEST_F(Issuer, PushCodesKeepAServerPending) {
  fleetIssuer issuer(Options());
  // Both paths fail in their own way: the tunnel put returns an error, while the relay answers but
  // each item is refused.
  put_fails = true;
  relay_status = 409;
  auto outcomes = issuer.issue(base::Context::Background()).value();
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_EQ(outcomes[0], (pushOutcome{.Server = tokyo_, .Err = "fleet_push_unreachable", .Missing = {"Ana", "Bo"}}));
  EXPECT_EQ(outcomes[1], (pushOutcome{.Server = osaka_, .Err = "fleet_push_store_refused", .Missing = {"Ana", "Bo"}}));
  // The version was issued, yet no server is recorded as having it, which is what keeps both
  // pending for the retries below.
  EXPECT_TRUE(PushState().pushed.empty());
  EXPECT_EQ(PushState().last_code.at(osaka_), "fleet_push_store_refused");

  // No item answered for one manifest and 409 for the other: unreachable wins, whichever
  // comes first.
  put_fails = false;
  for (bool refused_first : {true, false}) {
    // In the first round Ana's item gets 409 and Bo's is missing, in the second the other way
    // round.
    shape_answer = [refused_first](coreapi::BlobViaResponse& answer) {
      answer.items[refused_first ? 0 : 1].status = 409;
      answer.items.erase(answer.items.begin() + (refused_first ? 1 : 0));
    };
    outcomes = issuer.retryPending(base::Context::Background()).value();
    // The first retry also delivers to tokyo, still pending from the failed puts; by the second
    // just osaka is left.
    ASSERT_EQ(outcomes.size(), refused_first ? 2u : 1u);
    EXPECT_EQ(outcomes.back(), (pushOutcome{.Server = osaka_, .Err = "fleet_push_unreachable", .Missing = {"Ana", "Bo"}}));
  }
  shape_answer = nullptr;
  EXPECT_FALSE(PushState().last_code.contains(tokyo_));
  EXPECT_FALSE(PushState().pushed.contains(osaka_));

  relay_error = base::Error(coreapi::ErrBlobViaUnsupported);
  // osaka is the sole pending server by now, so index 0 is its outcome.
  EXPECT_EQ(issuer.retryPending(base::Context::Background()).value()[0].Err, "fleet_push_core_too_old");
  relay_error = base::Error("socket closed");
  EXPECT_EQ(issuer.retryPending(base::Context::Background()).value()[0].Err, "fleet_push_unreachable");

  // A fleet server gone from the configuration.
  std::string config = FleetConfig();
  const std::string osaka_link = RealityLink(kAdminUser, "osaka.example");
  // Name, link and current all move to the other server, so the fleet record's osaka has no
  // counterpart left while the configuration stays consistent.
  config.replace(config.find("name: osaka"), 11, "name: other");
  config.replace(config.find(osaka_link), osaka_link.size(), RealityLink(kAdminUser, "other.example"));
  config.replace(config.find("current: osaka"), 14, "current: other");
  WriteConfig(config);
  relay_error.reset();
  // A full issue and not a retry, so that both servers report and tokyo shows that one lost server
  // does not stop the rest.
  auto gone = issuer.issue(base::Context::Background()).value();
  ASSERT_EQ(gone.size(), 2u);
  EXPECT_EQ(gone[1], (pushOutcome{.Server = osaka_, .Err = "fleet_push_server_not_in_config", .Missing = {"Ana", "Bo"}}));
}

TEST_F(Issuer, WithProtectionOffNothingIsSentAndTheIssueIsOwed) {
  protected_ = false;
  fleetIssuer issuer(Options());
  auto refused = issuer.tryIssue(base::Context::Background());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), errFleetNotProtected));
  // The refusal itself leaves the mark; no separate call is needed to have the issue made up for
  // later.
  EXPECT_TRUE(PushState().dirty);
  // With protection off a retry is a success with no outcomes, unlike an explicit issue, and it
  // leaves the mark in place.
  EXPECT_TRUE(issuer.retryPending(base::Context::Background()).value().empty());
  EXPECT_TRUE(current_.empty());
  EXPECT_EQ(State().version, 0);

  protected_ = true;
  // The mark turns this retry into a full issue, which gives the fleet its first version and takes
  // the mark down.
  auto owed = issuer.retryPending(base::Context::Background()).value();
  EXPECT_EQ(owed.size(), 2u);
  EXPECT_GT(State().version, 0);
  EXPECT_FALSE(PushState().dirty);
}

TEST_F(Issuer, ARetryWithNothingPendingWritesNothingAndAChangedBuildIssuesAnew) {
  fleetIssuer issuer(Options());
  ASSERT_TRUE(issuer.issue(base::Context::Background()));
  const std::int64_t version = State().version;
  const std::string state_path = pushStatePathFor(admin_path_);
  struct stat before {};
  ::stat(state_path.c_str(), &before);
  EXPECT_TRUE(issuer.retryPending(base::Context::Background()).value().empty());
  struct stat after {};
  ::stat(state_path.c_str(), &after);
  // The same inode means that the state file was not replaced, even by one with equal content.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(relayed_.size(), 1u);

  // osaka missed the version; the rules changed meanwhile by a path that marked nothing.
  fleetPushState pending = PushState();
  // Taking out the entry makes osaka look as if its push had failed, without going through a
  // failing relay.
  pending.pushed.erase(osaka_);
  savePushStateAt(state_path, pending);
  std::string config = FleetConfig();
  config.replace(config.find("intra.example"), 13, "other.example");
  WriteConfig(config);
  // Moves the clock so that a new issue is told apart from a plain step: the version becomes the
  // larger of version + 1 and version + 5.
  clock_.Advance(5s);
  auto outcomes = issuer.retryPending(base::Context::Background()).value();
  EXPECT_EQ(outcomes.size(), 2u) << "a full issue, to every server";
  EXPECT_EQ(State().version, version + 5);

  // Unchanged build: the same version again, only where it is missing.
  pending = PushState();
  pending.pushed.erase(osaka_);
  savePushStateAt(state_path, pending);
  outcomes = issuer.retryPending(base::Context::Background()).value();
  // tokyo already has the version and is left out. The version staying put shows that the same
  // build was resent, although the clock no longer had to move for it.
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].Server, osaka_);
  EXPECT_EQ(State().version, version + 5);
}

TEST_F(Issuer, AnExplicitIssueDuringARunIsBusy) {
  fleetIssuer issuer(Options());
  auto held = HoldAnIssueInItsFirstPut(issuer);
  auto busy = issuer.tryIssue(base::Context::Background());
  // Released before the assertions, since a failed ASSERT returns at once and would leave the
  // thread unjoined.
  held->Release();
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message(), "a fleet push is already running");
}

TEST_F(Issuer, ARetryWithNothingToDoNeverWaitsForTheIssuingLock) {
  fleetIssuer issuer(Options());
  auto held = HoldAnIssueInItsFirstPut(issuer);
  // The held issue has already passed its protection check, so this affects just the retry, which
  // now has nothing to do.
  protected_ = false;
  auto retry = std::async(std::launch::async, [&] { return issuer.retryPending(base::Context::Background()); });
  // The bound is in real time: a retry that waited for the lock would still be waiting after 5 s,
  // because the issue is let go just on the next line.
  const bool returned = retry.wait_for(5s) == std::future_status::ready;
  held->Release();
  EXPECT_TRUE(returned);
  EXPECT_TRUE(retry.get().value().empty());
}

TEST_F(Issuer, TheLoopCoalescesABurstRetriesABusyCoreAndTicks) {
  fleetIssuerOptions options = Options();
  options.retryEvery = 10min;
  fleetIssuer issuer(options);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread loop([&, ctx = ctx] { issuer.Run(ctx); });
  // The loop arms its timers on another thread. Advancing the manual clock before a timer exists
  // would make that timer count from a later moment, so each advance waits for the expected number
  // first.
  ASSERT_TRUE(clock_.WaitForPending(1));  // the periodic timer

  for (int i = 0; i < 10; ++i) {
    issuer.issueSoon();
    // The first request arms the coalescing timer. The other nine must not add one or push it
    // back, so there is nothing more to wait for.
    if (i == 0) {
      ASSERT_TRUE(clock_.WaitForPending(2));
    }
    clock_.Advance(100ms);
  }
  // Ten steps of 100 ms make 1 s, half of the coalescing delay.
  EXPECT_EQ(State().version, 0);
  clock_.Advance(1s);  // 2 s after the first request
  ASSERT_TRUE(clock_.WaitForPending(1));
  auto wait_for = [&](auto done) {
    // The loop works in real time once a timer has fired, so results are polled for up to about 5
    // s.
    for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(10ms);
    return done();
  };
  ASSERT_TRUE(wait_for([&] { return State().version != 0; }));
  const std::int64_t first = State().version;
  // The version is saved before anything is sent, so seeing it does not mean that the relay was
  // reached. The single request shows that ten calls became one issue.
  ASSERT_TRUE(wait_for([&] { std::lock_guard hold(mu_); return relayed_.size() == 1; }));

  // A busy Core: retried 30 s later, at the same version.
  {
    std::lock_guard hold(mu_);
    relay_error = base::Error(coreapi::ErrBlobViaBusy);
  }
  issuer.issueSoon();
  ASSERT_TRUE(clock_.WaitForPending(2));
  clock_.Advance(2s);
  // The code reaches the file in the last write of the run, so the issue has done its sending by
  // then.
  ASSERT_TRUE(wait_for([&] { return PushState().last_code.contains(osaka_); }));
  EXPECT_EQ(PushState().last_code.at(osaka_), "fleet_push_core_busy");
  {
    std::lock_guard hold(mu_);
    relay_error.reset();
  }
  ASSERT_TRUE(clock_.WaitForPending(2));  // periodic and busy
  const std::int64_t second = State().version;
  EXPECT_GT(second, first);
  // Far less than the 10 minutes of the periodic timer, so just the busy timer can cause this
  // retry.
  clock_.Advance(30s);
  ASSERT_TRUE(wait_for([&] { return !PushState().last_code.contains(osaka_); }));
  EXPECT_EQ(State().version, second);

  cancel();
  loop.join();
}

TEST(RelayBatches, AtMost256ItemsAndThreeMiBOfItemsARequest) {
  auto sealed = [](std::size_t n, std::size_t bytes) {
    // An item's size is what it takes in the request: 1000 bytes count as 1388 with the id and the
    // JSON around it.
    return std::vector<fleetSealedBlob>(n, {.member = "m", .id = std::string(32, 'a'), .blob = std::string(bytes, 'x')});
  };
  using Ranges = std::vector<std::pair<std::size_t, std::size_t>>;
  EXPECT_EQ(detail::relayBatches(sealed(0, 10)), Ranges{});
  // 256 such items come to about 355 kB, far below 3 MiB, so here the item limit sets the
  // boundaries.
  EXPECT_EQ(detail::relayBatches(sealed(600, 1000)), (Ranges{{0, 256}, {256, 512}, {512, 600}}));
  // 1 MiB blobs are 1.33 MiB in base64: two to a request.
  EXPECT_EQ(detail::relayBatches(sealed(5, 1 << 20)), (Ranges{{0, 2}, {2, 4}, {4, 5}}));
  // One item over the budget still travels, alone.
  EXPECT_EQ(detail::relayBatches(sealed(2, 4 << 20)), (Ranges{{0, 1}, {1, 2}}));
}

TEST(PushState, GarbageReadsAsTheEmptyState) {
  base::TempDir dir;
  const std::string path = dir.Join("push-state.json");
  // Covers an empty file, text that is not JSON, a wrong top-level type, a wrong value type inside
  // a valid object, and a valid object with more text after it. Each is dropped as a whole, with
  // no part kept.
  for (const char* text : {"", "not json", "[1,2]", "{\"pushed\":{\"a\":\"x\"}}", "{\"issued_at\":1}{}"}) {
    ASSERT_TRUE(base::WriteFileAtomic(path, text, {.mode = 0600}));
    EXPECT_EQ(loadPushStateAt(path), fleetPushState{}) << text;
  }
  savePushStateAt(path, {.issued_at = 5});
  // Pins the exact bytes: pushed is written even when empty, while the mark, the digest and the
  // codes are left out when they have nothing to say.
  EXPECT_EQ(base::ReadFile(path).value(), "{\n  \"issued_at\": 5,\n  \"pushed\": {}\n}\n");
  EXPECT_EQ(loadPushStateAt(dir.Join("missing.json")), fleetPushState{});
}

}  // namespace
}  // namespace trelm::guardian
