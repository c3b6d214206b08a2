/*
 * Checks the Core replacement and the stale-link decision against scripted runner and barrier
 * fakes. Failures are queued in the fakes, one replacement runs, and then the returned pair, the
 * published status, the recorded calls and the log are compared. The main rule under test is the
 * dividing line at the stop: before it the old Core is left running, after it the barrier stays.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "guardian/manager/test_fakes.h"

namespace trelm::guardian {
namespace {

using testing::CoreProcess;
using testing::HealthyState;
using testing::ManagerFixture;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class ReplaceTest : public ManagerFixture {
 public:
  // Takes the slot around the call, since the replacement expects its caller to hold it, and
  // releases it before the checks. The result is a pair: whether the stop was reached, and the
  // status.
  std::pair<bool, base::Status> Replace() {
    EXPECT_TRUE(probe->acquire(Ctx()).has_value());
    auto result = probe->replace(Ctx(), "settings_restart", probe->runtime());
    probe->release();
    return result;
  }
};

TEST_F(ReplaceTest, ABarrierThatCannotBeInstalledLeavesTheRunningCoreAlone) {
  Protect();
  // Kept to show that a skipped replacement changes nothing a user can see.
  guardianapi::Status before = manager->Status();
  barrier->install_results.push_back(base::Fail(base::Error("route: EPERM")));
  auto [restarted, result] = Replace();
  EXPECT_FALSE(restarted);
  EXPECT_TRUE(result.has_value());
  EXPECT_EQ(manager->Status(), before);
  // No call to the runner at all: the old Core was neither stopped nor was a new one started.
  EXPECT_EQ(calls.Count("runner."), 0u);
  EXPECT_EQ(calls.Count("barrier.Remove"), 1u) << "the half-installed barrier is taken away";
  EXPECT_THAT(logs.Text(), HasSubstr("guardian_settings_restart_skipped core_version=v0.5.21 "
                                     "guardian_version=v0.5.21 barrier_err=route: EPERM"));

  // Now the clean-up fails as well. The stop is still not reached, but the leftover barrier turns
  // the skip into an error and a status that needs attention.
  barrier->install_results.push_back(base::Fail(base::Error("route: EPERM")));
  barrier->remove_results.push_back(base::Fail(base::Error("route: EBUSY")));
  auto [again, removal] = Replace();
  EXPECT_FALSE(again);
  ASSERT_FALSE(removal.has_value());
  EXPECT_EQ(manager->Status().LastError, "barrier_remove_failed");
}

// One case for each step that can fail between the stop and the release. The first value is true
// in all three, including the one where the stop itself failed.
TEST_F(ReplaceTest, FailuresBehindTheBarrierKeepItInstalled) {
  struct Case {
    std::string name;
    std::function<void(ReplaceTest&)> arrange;
    std::string code;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"old Core not stopped", [](ReplaceTest& t) { t.runner->stop_result = base::Fail(base::Error("EPERM")); },
       "core_stop_failed", "stop the running Core behind the barrier: EPERM"},
      {"bypass not reasserted",
       [](ReplaceTest& t) { t.barrier->reassert_results.push_back(base::Fail(base::Error("route: ENETUNREACH"))); },
       "barrier_reassert_failed", "reassert bypass before the new Core: route: ENETUNREACH"},
      {"new Core not started", [](ReplaceTest& t) { t.runner->starts.push_back(base::Fail(base::Error("EAGAIN"))); },
       "core_start_failed", "start Core: EAGAIN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets new fakes, because a stop_result set by one case would otherwise still apply
    // in the next.
    runner = std::make_shared<testing::FakeRunner>(calls);
    barrier = std::make_shared<testing::FakeBarrier>(calls);
    Protect();
    c.arrange(*this);
    auto [restarted, result] = Replace();
    EXPECT_TRUE(restarted);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), c.error);
    EXPECT_EQ(manager->Status().LastError, c.code);
    EXPECT_EQ(manager->Status().ProtectionState, "blocked");
    EXPECT_EQ(probe->proof(), 2);
    // The barrier must outlast the failure: with the old Core stopped and no new one running,
    // nothing else stands in its place.
    EXPECT_EQ(calls.Count("barrier.Remove"), 0u);
    manager.reset();
  }
}

// Walks through the three answers on one manager: "next_start" without a Core, "now" with a
// protecting one, "deferred" when a Core runs but protection is not in order.
TEST_F(ReplaceTest, TheSettingsRestartReplacesOnlyAProtectingCore) {
  Build();
  EXPECT_EQ(*manager->RestartCoreForSettings(Ctx()), "next_start");
  runner->starts.push_back(CoreProcess(100));
  ASSERT_TRUE(manager->Up(Ctx(), {}).has_value());
  // The second start is the replacement, so the PID moving from 100 to 101 shows that a new
  // process took over.
  runner->starts.push_back(CoreProcess(101));
  EXPECT_EQ(*manager->RestartCoreForSettings(Ctx()), "now");
  EXPECT_EQ(manager->Status().CorePID, 101);
  EXPECT_EQ(manager->Status().ProtectionState, "protected");
  EXPECT_THAT(logs.Text(), HasSubstr("guardian_settings_restart_begin pid=100 core_version=v0.5.21"));

  // The status is changed under the slot, which is released again before the restart is asked for.
  // Otherwise the answer "deferred" could come from a busy slot and not from the protection state;
  // the log line checked below tells the two reasons apart.
  ASSERT_TRUE(probe->acquire(Ctx()).has_value());
  probe->needsAttention("on", "core_health_failed");
  probe->release();
  EXPECT_EQ(*manager->RestartCoreForSettings(Ctx()), "deferred");
  EXPECT_THAT(logs.Text(), HasSubstr("guardian_settings_restart_deferred reason=not_protected protection=needs_attention"));
}

// Each row pairs a configuration with what the Core reports. "digest-p" appears twice on purpose:
// accepted while a move is pending, stale without one. The rows with an empty digest fall through
// to the host comparison.
TEST_F(ReplaceTest, AnAdoptedCoreIsStaleOnlyWhenItRunsOtherLinks) {
  // The move leads from digest-old on old.example to digest-new on new.example, so a Core still on
  // the old pair is expected to be left alone.
  ServerAddressMove move{.name = "home", .digest = "digest-new", .target_host = "new.example",
                         .previous_digests = {"digest-old"}, .previous_hosts = {"old.example"}};
  struct Case {
    std::string name;
    std::optional<ConfiguredTransport> configured;
    std::string core_digest;
    std::string core_host;
    bool stale;
  };
  const std::vector<Case> cases = {
      {"no configuration", std::nullopt, "digest-x", "x.example", false},
      {"same digest", ConfiguredTransport{.Host = "a.example", .Digest = "digest-a"}, "digest-a", "a.example", false},
      {"other digest", ConfiguredTransport{.Host = "a.example", .Digest = "digest-a"}, "digest-x", "x.example", true},
      {"primary digest while moving",
       ConfiguredTransport{.Host = "new.example", .Digest = "digest-new", .PrimaryDigest = "digest-p", .PendingMove = move},
       "digest-p", "new.example", false},
      {"previous transport while moving",
       ConfiguredTransport{.Host = "new.example", .Digest = "digest-new", .PrimaryDigest = "digest-p", .PendingMove = move},
       "digest-old", "old.example", false},
      {"primary digest without a move",
       ConfiguredTransport{.Host = "a.example", .Digest = "digest-a", .PrimaryDigest = "digest-p"}, "digest-p",
       "a.example", true},
      {"no digest, host in other case", ConfiguredTransport{.Host = "Proxy.Example"}, "", " proxy.example ", false},
      {"no digest, other host", ConfiguredTransport{.Host = "a.example"}, "", "b.example", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManagerOptions options = Options();
    // The row's configuration is copied into the callback, which the manager calls later, when the
    // stale check runs.
    options.ConfiguredTransport = [configured = c.configured] { return configured; };
    manager = *Manager::NewManager(std::move(options));
    ManagerProbe p(*manager);
    coreapi::RuntimeState state = HealthyState(50);
    state.TransportDigest = c.core_digest;
    state.ServerHost = c.core_host;
    EXPECT_EQ(p.stale(state), c.stale);
  }
}

}  // namespace
}  // namespace trelm::guardian
