/*
 * Drives Up against fakes and checks the calls in order, the published status and the returned
 * error. A test fills the fakes before the call, with runner->existing for a Core found running
 * and runner->starts for those to be started; the probe reaches manager state that the public
 * methods do not show. Covered are fresh starts, adoption, replacement, a retry behind a held
 * barrier, failure codes, refusals and the time kept back for cleanup.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "config/digest.h"
#include "guardian/contract/errors.h"
#include "guardian/manager/configured_transport.h"
#include "guardian/manager/test_fakes.h"

namespace trelm::guardian {
namespace {

using namespace std::chrono_literals;
using testing::CoreProcess;
using testing::HealthyState;
using testing::ManagerFixture;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Only the answer of Present varies; Remove and Stop succeed without doing anything, so a test can
// set up a legacy Core, or a failed look for one, through a single field.
class FakeLegacy final : public LegacyCoreLifecycle {
 public:
  base::Result<bool> Present(const base::Context&) override { return present; }
  base::Status Remove() override { return base::Ok(); }
  base::Status Stop(const base::Context&) override { return base::Ok(); }
  base::Result<bool> present = false;
};

class UpTest : public ManagerFixture {
 public:
  std::shared_ptr<LegacyCoreLifecycle> legacy;

  // The end state shared by the successful paths: no error, DNS managed and the barrier proof back
  // at 0, whether or not a barrier was used on the way.
  void ExpectProtected(std::int64_t pid) {
    guardianapi::Status status = manager->Status();
    EXPECT_EQ(status.ProtectionState, "protected");
    EXPECT_EQ(status.Phase, "committed");
    EXPECT_EQ(status.Desired, "on");
    EXPECT_EQ(status.CorePID, pid);
    EXPECT_EQ(status.CoreVersion, testing::kCoreVersion);
    EXPECT_EQ(status.LastError, "");
    EXPECT_TRUE(status.DNSManaged);
    EXPECT_EQ(probe->proof(), 0);
  }
};

TEST_F(UpTest, AFreshStartInstallsNoBarrierAndEndsProtected) {
  Build();
  runner->starts.push_back(CoreProcess(100));
  ASSERT_TRUE(manager->Up(Ctx(), {}).has_value());
  EXPECT_EQ(store->desired, "on");
  // No barrier call appears, and Start gets an empty server list, unlike the starts behind a
  // barrier further down. Verify and HoldDevice come before Watch and the DNS steps.
  EXPECT_THAT(calls.Calls(), ElementsAre("runner.Existing", "runner.Start []", "runner.Verify 100", "runner.HoldDevice 100",
                                         "runner.Watch 100", "dns.Ensure", "dns.Inspect"));
  ExpectProtected(100);
  EXPECT_EQ(health->targets.at(0).Version, testing::kCoreVersion);
  // A Core started here must report this guardian's own version, while the check before an
  // adoption accepts others.
  EXPECT_FALSE(health->targets.at(0).AnyVersion);
}

TEST_F(UpTest, AProvenRunningCoreIsAdoptedWithoutAStart) {
  Build();
  runner->existing = CoreProcess(50);
  ASSERT_TRUE(manager->Up(Ctx(), {}).has_value());
  EXPECT_THAT(calls.Calls(), ElementsAre("runner.Existing", "runner.Verify 50", "runner.HoldDevice 50", "runner.Watch 50", "dns.Ensure",
                                         "dns.Inspect"));
  ExpectProtected(50);
}

TEST_F(UpTest, AnAdoptedCoreOnOtherLinksIsReplacedBehindTheBarrier) {
  ManagerOptions options = Options();
  // Gives a host and digest that differ from those the fake Core reports, so Core 50 passes
  // adoption and is then found to run stale links.
  options.ConfiguredTransport = [] {
    return std::optional<ConfiguredTransport>(ConfiguredTransport{.Host = "new.example", .Digest = "digest-b"});
  };
  manager = *Manager::NewManager(std::move(options));
  probe.emplace(*manager);
  runner->existing = CoreProcess(50);
  runner->starts.push_back(CoreProcess(51));
  ASSERT_TRUE(manager->Up(Ctx(), {}).has_value());
  // Core 50 is adopted in full before the refresh begins with barrier.Install. Its device is
  // dropped only after HoldDevice 51; after a crash the drop comes earlier, right behind the
  // install.
  EXPECT_THAT(calls.Calls(),
              ElementsAre("runner.Existing", "runner.Verify 50", "runner.HoldDevice 50", "runner.Watch 50", "dns.Ensure", "dns.Inspect",
                          "barrier.Install gw=192.168.1.1 servers=[203.0.113.10/32] block_only=false v6=true",
                          "runner.Stop 50",
                          "barrier.Reassert gw=192.168.1.1 servers=[203.0.113.10/32] block_only=false v6=true",
                          "barrier.Reassert gw=192.168.1.1 servers=[203.0.113.10/32] block_only=false v6=true",
                          "runner.Start [203.0.113.10/32]", "runner.Verify 51", "runner.HoldDevice 51", "device.Drop 50 utun7", "runner.Watch 51", "dns.Ensure",
                          "dns.Inspect",
                          "barrier.Release gw=192.168.1.1 servers=[203.0.113.10/32] block_only=false v6=true"));
  ExpectProtected(51);
  EXPECT_THAT(logs.Text(), HasSubstr("guardian_adopted_core_links_differ pid=50 core_server=proxy.example "
                                     "config_server=new.example"));
  EXPECT_THAT(logs.Text(), HasSubstr("guardian_core_config_refresh_done pid=51 core_version=v0.5.21"));
}

// The comparison reads the configuration file itself: a Core still running the links of the
// file before an edit is replaced, one running the file's links is kept.
TEST_F(UpTest, AnAdoptedCoreIsReplacedExactlyWhenItRunsOtherLinksThanTheConfigurationFile) {
  base::TempDir dir;
  const std::string path = dir.Join("config.yaml");
  const std::string link = "ss://YWVzLTI1Ni1nY206cHc@new.example:8388";
  ASSERT_TRUE(base::WriteFileAtomic(path, "server: \"" + link + "\"\n"));
  struct Case {
    std::string name;
    std::string core_digest;
    bool replaced;
  };
  // The second digest is computed from the very link written to the file, so it matches by
  // construction; the first is arbitrary text.
  for (const Case& c : std::vector<Case>{{"other links", "digest-of-the-old-links", true},
                                         {"the configured links", config::TransportDigest(link, ""), false}}) {
    SCOPED_TRACE(c.name);
    TearDown();
    // The recorder is shared by both cases. Without clearing it, the Stop and Start of the first
    // would be counted in the second, which expects 0.
    calls.Clear();
    // Fakes of their own: the runner of the case before still holds the exit of its stopped Core 50.
    runner = std::make_shared<testing::FakeRunner>(calls);
    health = std::make_shared<testing::FakeHealth>();
    ManagerOptions options = Options();
    options.ConfiguredTransport = ConfiguredTransportFrom(path);
    manager = *Manager::NewManager(std::move(options));
    probe.emplace(*manager);
    runner->existing = CoreProcess(50);
    runner->starts.push_back(CoreProcess(51));
    coreapi::RuntimeState running = HealthyState(50);
    running.TransportDigest = c.core_digest;
    health->results.push_back({running, base::Ok()});
    ASSERT_TRUE(manager->Up(Ctx(), {}).has_value());
    // Core 51 is queued in both cases, so a start count of 0 shows a choice, not a lack of Cores
    // to start.
    EXPECT_EQ(calls.Count("runner.Stop 50"), c.replaced ? 1u : 0u);
    EXPECT_EQ(calls.Count("runner.Start"), c.replaced ? 1u : 0u);
    ExpectProtected(c.replaced ? 51 : 50);
  }
  EXPECT_THAT(logs.Text(), HasSubstr("guardian_adopted_core_links_differ pid=50 core_server=proxy.example "
                                     "config_server=new.example"));
}

TEST_F(UpTest, ACoreOfAnotherVersionIsReplacedWithoutBeingPublishedAsProtection) {
  Build();
  runner->existing = CoreProcess(50);
  runner->starts.push_back(CoreProcess(51));
  // With v0.5.20 against the expected v0.5.21, other_version is true. Adoption across versions is
  // not switched on here, so the code goes to the replacement without acceptHealthy.
  health->results.push_back({HealthyState(50, "v0.5.20"), base::Ok()});
  ASSERT_TRUE(manager->Up(Ctx(), {}).has_value());
  // The check has to accept another version, or an old Core could not be told apart from an
  // unhealthy one.
  EXPECT_TRUE(health->targets.at(0).AnyVersion);
  EXPECT_EQ(calls.Count("runner.Stop 50"), 1u);
  EXPECT_EQ(calls.Count("runner.Start"), 1u);
  EXPECT_EQ(reporter->transitions, std::vector<std::string>{"protected:"}) << "only the new Core is protection";
  ExpectProtected(51);
  EXPECT_THAT(logs.Text(), HasSubstr("guardian_core_refresh_begin pid=50 core_version=v0.5.20"));
}

TEST_F(UpTest, WithAdoptionAcrossVersionsTheOldCoreProtectsUntilItsReplacementDoes) {
  ManagerOptions options = Options();
  options.AdoptCoreAcrossVersions = true;
  manager = *Manager::NewManager(std::move(options));
  probe.emplace(*manager);
  runner->existing = CoreProcess(50);
  runner->starts.push_back(CoreProcess(51));
  health->results.push_back({HealthyState(50, "v0.5.20"), base::Ok()});
  ASSERT_TRUE(manager->Up(Ctx(), {}).has_value());
  // Two entries: Core 50 is published on adoption, then Core 51 once it has replaced it. In the
  // test above the same versions give one.
  EXPECT_EQ(reporter->transitions, (std::vector<std::string>{"protected:", "protected:"}));
  EXPECT_THAT(logs.Text(), HasSubstr("guardian_core_adopted_across_versions pid=50 core_version=v0.5.20 "
                                     "guardian_version=v0.5.21"));
  EXPECT_THAT(logs.Text(), HasSubstr("guardian_core_refresh_done pid=51"));
  ExpectProtected(51);
}

TEST_F(UpTest, ThePublishedIntentIsTheStoredOne) {
  Build();
  store->desired = "on";
  store->hold_armed = true;
  auto intent = manager->PublishedIntent();
  ASSERT_TRUE(intent.has_value());
  EXPECT_EQ(intent->Desired, "on");
  ASSERT_TRUE(intent->Hold.has_value());
  EXPECT_EQ(intent->Hold->Reason, "upgrade");
  store->hold_unreadable = true;
  EXPECT_FALSE(manager->PublishedIntent().has_value());
}

TEST_F(UpTest, AFailedStartHoldsTheBarrierAndTheRetryStartsBehindIt) {
  Build();
  // No Core has run yet to name a server, so the configured one supplies the barrier's list; it is
  // the /32 seen in the retry's calls.
  configured_servers = std::vector<std::string>{"203.0.113.10/32"};
  runner->starts.push_back(base::Fail(base::Error("fork/exec: no such file")));
  auto failed = manager->Up(Ctx(), {});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "start Core: fork/exec: no such file");
  EXPECT_EQ(manager->Status().ProtectionState, "blocked");
  EXPECT_EQ(manager->Status().LastError, "core_start_failed");
  EXPECT_EQ(store->desired, "on");
  EXPECT_EQ(probe->proof(), 2);

  calls.Clear();
  runner->starts.push_back(CoreProcess(101));
  ASSERT_TRUE(manager->Up(Ctx(), {}).has_value());
  // Reassert instead of Install shows that the barrier from the failed call is kept, and Start now
  // gets its server list. The release is last, after the DNS steps of Core 101.
  EXPECT_THAT(calls.Calls(),
              ElementsAre("runner.Existing",
                          "barrier.Reassert gw=192.168.1.1 servers=[203.0.113.10/32] block_only=false v6=true",
                          "runner.Start [203.0.113.10/32]", "runner.Verify 101", "runner.HoldDevice 101", "runner.Watch 101", "dns.Ensure",
                          "dns.Inspect",
                          "barrier.Release gw=192.168.1.1 servers=[203.0.113.10/32] block_only=false v6=true"));
  ExpectProtected(101);
}

TEST_F(UpTest, EveryFailureOfUpPublishesItsCode) {
  // code is what the status must show, protection is its state, and error is the full text
  // returned by Up, wrapping prefixes included.
  struct Case {
    std::string name;
    std::function<void(UpTest&)> arrange;
    std::string code;
    std::string protection;
    std::string error;
  };
  // Failures before a start end in needs_attention; a plain start, verify, health or DNS failure
  // after it ends in blocked. An uncertain process, or a barrier that cannot be proven or
  // released, gives needs_attention again.
  const std::vector<Case> cases = {
      {"hold not cleared", [](UpTest& t) { t.store->clear_error = "EACCES"; }, "maintenance_hold_clear_failed",
       "needs_attention", "clear maintenance hold: EACCES"},
      {"desired unreadable", [](UpTest& t) { t.store->load_error = "EIO"; }, "desired_state_read_failed",
       "needs_attention", "EIO"},
      {"desired not stored", [](UpTest& t) { t.store->save_error = "EROFS"; }, "desired_state_write_failed",
       "needs_attention", "EROFS"},
      {"existing Core unreadable", [](UpTest& t) { t.runner->existing = base::Fail(base::Error("EIO")); },
       "core_state_read_failed", "needs_attention", "inspect existing Core: EIO"},
      {"existing Core uncertain",
       [](UpTest& t) { t.runner->existing = base::Fail(OwnershipUncertain(CoreProcess(9), base::Error("gone?"))); },
       "core_ownership_uncertain", "needs_attention", "Core process ownership is uncertain: gone?"},
      {"existing Core unverified",
       [](UpTest& t) {
         t.runner->existing = CoreProcess(50);
         t.runner->verify_result = base::Fail(base::Error("not root"));
       },
       "core_identity_unverified", "needs_attention", "verify existing Core: not root"},
      {"existing Core unhealthy",
       [](UpTest& t) {
         t.runner->existing = CoreProcess(50);
         t.health->results.push_back({{}, base::Fail(base::Error("tunnel down"))});
       },
       "core_adoption_health_failed", "needs_attention", "adopt existing Core: tunnel down"},
      {"legacy present",
       [](UpTest& t) {
         auto legacy = std::make_shared<FakeLegacy>();
         legacy->present = true;
         t.legacy = legacy;
       },
       "legacy_core_migration_pending", "needs_attention", "legacy Core ownership requires migration"},
      {"legacy unreadable",
       [](UpTest& t) {
         auto legacy = std::make_shared<FakeLegacy>();
         legacy->present = base::Fail(base::Error("launchctl: exit 3"));
         t.legacy = legacy;
       },
       "legacy_core_state_failed", "needs_attention", "inspect legacy Core ownership: launchctl: exit 3"},
      {"start fails", [](UpTest& t) { t.runner->starts.push_back(base::Fail(base::Error("EAGAIN"))); },
       "core_start_failed", "blocked", "start Core: EAGAIN"},
      {"start uncertain",
       [](UpTest& t) {
         // Core 60 may be running although the start returned an error, so the code differs from
         // core_start_failed.
         t.runner->starts.push_back(base::Fail(OwnershipUncertain(CoreProcess(60), base::Error("record lost"))));
       },
       "core_ownership_uncertain", "needs_attention", "start Core: Core process ownership is uncertain: record lost"},
      {"started Core unverified",
       [](UpTest& t) {
         t.runner->starts.push_back(CoreProcess(100));
         t.runner->verify_result = base::Fail(base::Error("not root"));
       },
       "core_identity_unverified", "blocked", "verify started Core: not root"},
      {"started Core unverified and not stopped",
       [](UpTest& t) {
         t.runner->starts.push_back(CoreProcess(100));
         t.runner->verify_result = base::Fail(base::Error("not root"));
         // Verification fails and the stop fails as well, so the returned text joins both errors
         // with a line break, and the uncertainty left by the stop decides the code.
         t.runner->force_stop_result = base::Fail(base::Error("EPERM"));
       },
       "core_ownership_uncertain", "needs_attention",
       "verify started Core: not root\nCore process ownership is uncertain: EPERM"},
      {"health fails", [](UpTest& t) {
         t.runner->starts.push_back(CoreProcess(100));
         t.health->results.push_back({{}, base::Fail(base::Error("deadline"))});
       },
       "core_health_failed", "blocked", "wait for Core health: deadline"},
      {"health fails with a recorded code",
       [](UpTest& t) {
         t.runner->starts.push_back(CoreProcess(100));
         // The runner's recorded reason takes the place of core_health_failed in the status, as
         // core_ plus the reason; the returned error stays that of the health check.
         t.runner->start_failure_code = "tunnel_unreachable";
         t.health->results.push_back({{}, base::Fail(base::Error("deadline"))});
       },
       "core_tunnel_unreachable", "blocked", "wait for Core health: deadline"},
      {"healthy state of another PID",
       [](UpTest& t) {
         t.runner->starts.push_back(CoreProcess(100));
         // A healthy answer from process 99 says nothing about the started process 100, so it
         // counts as a failed health check.
         t.health->results.push_back({HealthyState(99), base::Ok()});
       },
       "core_health_failed", "blocked", "wait for Core health: runtime PID 99 does not match process PID 100"},
      {"install unproven",
       [](UpTest& t) {
         t.runner->starts.push_back(CoreProcess(100));
         // Queued ahead of the probe's install, so that very install fails and the barrier is
         // unproven when the healthy Core completes its activation.
         t.barrier->install_results.push_back(base::Fail(base::Error("route: EPERM")));
         (void)t.probe->install(t.Ctx(), BarrierContext{.blockOnly = true});
       },
       "barrier_install_unproven", "needs_attention",
       "complete healthy Core activation: maintenance barrier installation is unproven"},
      {"release fails",
       [](UpTest& t) {
         t.runner->starts.push_back(CoreProcess(100));
         (void)t.probe->install(t.Ctx(), BarrierContext{.blockOnly = true});
         // Queued after the install, which succeeds; it is the later release to the Core that
         // fails.
         t.barrier->release_results.push_back(base::Fail(base::Error("route: EPERM")));
       },
       "barrier_remove_failed", "needs_attention",
       "complete healthy Core activation: release maintenance barrier to Core: route: EPERM"},
      {"DNS takeover fails",
       [](UpTest& t) {
         t.runner->starts.push_back(CoreProcess(100));
         t.dns->ensure.push_back(DNSResult{.result = base::Fail(base::Error("networksetup: exit 4"))});
       },
       "dns_takeover_failed", "blocked", "complete healthy Core activation: take over DNS: networksetup: exit 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runner = std::make_shared<testing::FakeRunner>(calls);
    health = std::make_shared<testing::FakeHealth>();
    barrier = std::make_shared<testing::FakeBarrier>(calls);
    dns = std::make_shared<testing::FakeDNS>(calls);
    store = std::make_shared<testing::FakeStore>();
    // Every case starts with a hold, so Up has to clear it before it can reach the later failures;
    // the first case fails on that very step.
    store->hold_armed = true;
    legacy.reset();
    manager.reset();
    Build();
    // Runs after Build, because some cases install a barrier through the probe of the manager just
    // built.
    c.arrange(*this);
    // Legacy is an option taken when the manager is made, so setting it later means building
    // another manager, with a probe to match.
    if (legacy) {
      ManagerOptions options = Options();
      options.Legacy = legacy;
      manager = *Manager::NewManager(std::move(options));
      probe.emplace(*manager);
    }
    auto up = manager->Up(Ctx(), {});
    ASSERT_FALSE(up.has_value());
    EXPECT_EQ(up.error().message(), c.error);
    guardianapi::Status status = manager->Status();
    EXPECT_EQ(status.LastError, c.code);
    EXPECT_EQ(status.ProtectionState, c.protection);
    EXPECT_EQ(status.Phase, "needs_attention");
    // Above 0 means that an error was recorded; the refused calls tested further down leave it at
    // 0.
    EXPECT_GT(status.LastErrorGeneration, 0u);
  }
}

TEST_F(UpTest, AnAlreadyProtectedGuardianChangesNothingButTheHold) {
  Build();
  runner->starts.push_back(CoreProcess(100));
  ASSERT_TRUE(manager->Up(Ctx(), {}).has_value());
  guardianapi::Status before = manager->Status();
  store->hold_armed = true;
  // Forgets the first start, so an empty list proves that the second Up did not even ask for an
  // existing Core.
  calls.Clear();
  ASSERT_TRUE(manager->Up(Ctx(), {}).has_value());
  EXPECT_THAT(calls.Calls(), IsEmpty());
  EXPECT_EQ(manager->Status(), before);
  // Up clears the hold before it looks at the protection state, so this happens although nothing
  // else does.
  EXPECT_FALSE(store->hold_armed);
  EXPECT_THAT(logs.Text(), HasSubstr("guardian_maintenance_hold_cleared by=up"));
}

TEST_F(UpTest, RefusalsPublishNothing) {
  Build();
  probe->setRecoveryBlocked(true);
  auto refused = manager->Up(Ctx(), {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(base::Is(refused.error(), ErrRecoveryIncomplete));
  // Lowered again, since this flag is checked first and would hide the refusal tested next.
  probe->setRecoveryBlocked(false);
  probe->setUpdateAttentionBlocked(true);
  refused = manager->Up(Ctx(), {});
  ASSERT_FALSE(refused.has_value());
  ASSERT_NE(base::As<UpdateError>(refused.error()), nullptr);
  EXPECT_EQ(base::As<UpdateError>(refused.error())->Code, "update_needs_attention");
  // Neither number matches a case of the switch, so both reach the default branch, which logs and
  // refuses instead of treating them as a user's request.
  for (int origin : {0, 3}) {
    auto unspecified = probe->upWithOrigin(Ctx(), origin);
    ASSERT_FALSE(unspecified.has_value());
    EXPECT_EQ(unspecified.error().message(),
              fmt::format("refusing to open protection: up origin unspecified ({})", origin));
  }
  EXPECT_EQ(manager->Status().ProtectionState, "off");
  EXPECT_EQ(manager->Status().LastErrorGeneration, 0u);
  EXPECT_EQ(store->desired, "off");
}

TEST_F(UpTest, TheStartupRecoveryIsRefusedWhileLatchedWithoutARescan) {
  Build();
  // Leaves current_ uncertain with a cause, which the refusal must carry on in its text.
  probe->retainUncertain(CoreProcess(9), base::Error("stop timed out"));
  auto refused = probe->upFromRecovery(Ctx());
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(base::Is(refused.error(), ErrProcessOwnershipUncertain));
  EXPECT_EQ(refused.error().message(), "Core process ownership is uncertain: stop timed out");
  // The startup pass refuses on the flag alone; a user's request would go through
  // recheckOwnershipUncertain instead.
  EXPECT_EQ(scanner->scans, 0);
  EXPECT_EQ(manager->Status().LastError, "core_ownership_uncertain");
}

TEST_F(UpTest, TheCleanupBudgetComesOutOfTheCallersDeadline) {
  Build();
  auto twenty = base::WithTimeout(Ctx(), 20s);
  auto reserved = probe->reserve(twenty.ctx);
  ASSERT_TRUE(reserved.has_value());
  // Of 20 s the start may use 10, and of 60 s it may use 35. That keeps back 10 s and 25 s, so the
  // share for cleanup is not a fixed fraction.
  EXPECT_EQ(*reserved->start.Deadline() - clock.Now(), 10s);
  auto sixty = base::WithTimeout(Ctx(), 60s);
  EXPECT_EQ(*probe->reserve(sixty.ctx)->start.Deadline() - clock.Now(), 35s);

  auto passed = base::WithDeadline(Ctx(), clock.Now());
  runner->starts.push_back(CoreProcess(100));
  // The start is called directly here, without Up, so the test has to take and release the slot
  // itself.
  ASSERT_TRUE(probe->acquire(Ctx()).has_value());
  auto start = probe->start(passed.ctx, true);
  probe->release();
  ASSERT_FALSE(start.has_value());
  EXPECT_THAT(start.error().message(), HasSubstr("accepted mutation deadline leaves no Core cleanup budget"));
  EXPECT_EQ(manager->Status().LastError, "core_start_failed");
  // Core 100 was queued and stays unused: with a deadline equal to now, the refusal comes before
  // there is a process that would need cleaning up.
  EXPECT_EQ(calls.Count("runner.Start"), 0u);
}

}  // namespace
}  // namespace trelm::guardian
