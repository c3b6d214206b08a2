/*
 * Tests the worker against a hand-moved clock, with lambdas in place of the store, the relay and
 * the Core's runtime. Most cases call safeStep or reportAfterPull on the test's own thread and
 * then check the recorded calls, the log lines and the member state read back through Member().
 * One case starts Run on a second thread to exercise pullNow. The status tests reuse the pull
 * fixture and add a map that stands for the store.
 */
#include "guardian/fleet/manifest_puller.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "base/log.h"
#include "base/time_text.h"
#include "coreapi/blob_via.h"
#include "fleet/keys.h"
#include "guardian/fleet/blob_transport.h"
#include "guardian/fleet/member_fixture.h"

namespace trelm::guardian {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The config holds four fleet servers and home, which is not one of them and so must stay out of
// the relay pass. tokyo is current, which leaves osaka, nara and kyoto to ask.
class ManifestPuller : public MemberFixture {
 public:
  ManifestPuller() {
    WriteConfig("servers:\n"
                "    - name: tokyo\n      link: " + UserLink(kMemberCred.uuid, "tokyo.example") + "\n"
                "    - name: osaka\n      link: " + UserLink(kMemberCred.uuid, "osaka.example") + "\n"
                "    - name: nara\n      link: " + UserLink(kMemberCred.uuid, "nara.example") + "\n"
                "    - name: home\n      link: hysteria2://pw@home.example:8443/\n"
                "    - name: kyoto\n      link: " + UserLink(kMemberCred.uuid, "kyoto.example") + "\n"
                "current: tokyo\n");
    memberState state = Joined(1);
    // The member's names tie fleet identifiers to configured servers; without these two entries
    // nara and kyoto would not count as fleet servers.
    state.names[kNaraID] = "nara";
    state.names["aaaa000000000004"] = "kyoto";
    SaveMember(state);
    puller_.configPath = config_path_;
    puller_.now = &clock_;
    puller_.version = "v0.5.21";
    puller_.isProtected = [this] { return protected_; };
    puller_.tunnelDown = [this] { return down_; };
    puller_.fetch = [this](const base::Context&, const std::string& id) -> base::Result<std::string> {
      fetched_.push_back(id);
      if (fetch_) return fetch_();
      return base::Fail(errFleetBlobAbsent);
    };
    puller_.blobVia = [this](const base::Context&,
                             const coreapi::BlobViaRequest& r) -> base::Result<coreapi::BlobViaResponse> {
      // Keeps the host alone, the text between the '@' and the next ':'. The search for the colon
      // starts at the '@' so that the one in the link's scheme is not found.
      relayed_.push_back(r.link.substr(r.link.find('@') + 1, r.link.find(':', r.link.find('@')) - r.link.find('@') - 1));
      // The host is already recorded, so relay_ sees a call number that starts at 1.
      if (relay_) return relay_(relayed_.size());
      return coreapi::BlobViaResponse{.status = 404};
    };
    // Assigned through the base type, so just that part of the apply hooks is replaced.
    static_cast<fleetMemberDeps&>(puller_.deps) = core_.Deps();
    puller_.start();
  }
  void Step() { puller_.safeStep(base::Context::Background()); }
  // Steps every 15 s for `d`; the number of fetches they made.
  std::size_t StepFor(base::Duration d) {
    const std::size_t before = fetched_.size();
    // The clock moves before each step, so 45 s means steps at 15, 30 and 45 s, and the end of the
    // span is itself a step.
    for (base::Duration passed{}; passed < d; passed += 15s) {
      clock_.Advance(15s);
      Step();
    }
    return fetched_.size() - before;
  }
  // A different start time makes a different outage for the claims, so calling this again with
  // another age also frees servers already tried.
  void DownSince(base::Duration age, std::string cause = "server_unreachable") {
    down_ = guardianapi::TunnelDown{.Since = base::FormatRFC3339UTC(clock_.Now() - age), .Server = "tokyo",
                                    .Cause = std::move(cause)};
  }
  base::Duration Wait() const { return puller_.nextPull() - clock_.Now(); }

  fleetPuller puller_;
  bool protected_ = true;
  std::optional<guardianapi::TunnelDown> down_;
  // Left empty, the fetch reports an absent blob, which settles the worker.
  std::function<base::Result<std::string>()> fetch_;
  std::function<base::Result<coreapi::BlobViaResponse>(std::size_t)> relay_;
  std::vector<std::string> fetched_;
  std::vector<std::string> relayed_;
};

TEST_F(ManifestPuller, NothingBeforeAMinuteThenEveryFifteenMinutesOnceSettled) {
  EXPECT_EQ(StepFor(45s), 0u);
  // The fourth step lands exactly on the due time, and a step runs when the clock equals next_.
  EXPECT_EQ(StepFor(15s), 1u) << "the first tick at 60 s";
  EXPECT_THAT(fetched_, ElementsAre(fleet::BlobID(member_key_)));
  EXPECT_EQ(Wait(), 15min) << "a store without the blob settles";
  // Settled at 60 s, the next pull is due at 16 min. These 59 steps end at 15 min 45 s, one short
  // of it.
  EXPECT_EQ(StepFor(14min + 45s), 0u);
  EXPECT_EQ(StepFor(15s), 1u);
}

TEST_F(ManifestPuller, FailuresBackOffFromAMinuteToAnHour) {
  clock_.Advance(60s);
  fetch_ = [] { return base::Result<std::string>(base::Fail(base::Errorf("dial: refused"))); };
  std::vector<base::Duration> waits;
  for (int i = 0; i < 8; ++i) {
    Step();
    waits.push_back(Wait());
    // Moving by exactly the wait makes each next step due, hence eight fetches for eight steps.
    clock_.Advance(Wait());
  }
  // The seventh wait would be 64 minutes and is cut to the hour.
  EXPECT_EQ(waits, (std::vector<base::Duration>{60s, 120s, 240s, 480s, 960s, 1920s, 1h, 1h}));
  EXPECT_EQ(fetched_.size(), 8u);
}

TEST_F(ManifestPuller, ProtectionGoingOffAndOnPullsAtOnce) {
  StepFor(60s);
  ASSERT_EQ(fetched_.size(), 1u);
  protected_ = false;
  // Steps must run while protection is off, because it is a step that notices and clears
  // wasProtected_.
  EXPECT_EQ(StepFor(30s), 0u);
  protected_ = true;
  // This step is at 105 s, long before the 16 min at which the settled schedule was due.
  EXPECT_EQ(StepFor(15s), 1u) << "whatever the 15 minutes said";
}

TEST_F(ManifestPuller, AFaultInAStepIsLoggedWithItsStackAndTheWorkerGoesOn) {
  clock_.Advance(60s);
  fetch_ = []() -> base::Result<std::string> { throw std::runtime_error("boom"); };
  base::LogCapture log;
  Step();
  ASSERT_FALSE(log.Messages().empty());
  EXPECT_THAT(log.Messages().front(), HasSubstr("guardian_fleet_pull_panicked recovered=boom\n"));
  // Anything longer than the message itself is the stack, whose text is not fixed.
  EXPECT_GT(log.Messages().front().size(), std::string("guardian_fleet_pull_panicked recovered=boom\n").size());
  EXPECT_EQ(puller_.failureCount(), 1);
  // The fetch now finds no blob, which settles and so resets the failure count.
  fetch_ = nullptr;
  clock_.Advance(Wait());
  Step();
  EXPECT_EQ(fetched_.size(), 2u);
  EXPECT_EQ(puller_.failureCount(), 0);
}

TEST_F(ManifestPuller, PullNowRunsOnTheWorkerAndAlwaysAnswersSuccess) {
  fetch_ = [] { return base::Result<std::string>(base::Fail(base::Errorf("dial: refused"))); };
  // Run has not started, so the call is refused at once instead of waiting.
  EXPECT_TRUE(base::Is(puller_.pullNow(base::Context::Background()).error(), errFleetWorkerNotRunning));
  auto [ctx, stop] = base::WithCancel(base::Context::Background());
  std::jthread worker([&, ctx = ctx] { puller_.Run(ctx); });
  base::Status pulled = base::Fail(base::Errorf("not yet"));
  // The thread may not have reached Run yet, so refusals are retried for about a second. The loop
  // ends on the first success, which keeps it to one pull.
  for (int i = 0; i < 200 && !pulled; ++i) {
    pulled = puller_.pullNow(ctx);
    if (!pulled) std::this_thread::sleep_for(5ms);  // until the worker runs
  }
  EXPECT_TRUE(pulled) << "before the start delay, with a failing fetch";
  // The clock stands still here, so a tick would find nothing due and the one fetch belongs to the
  // request.
  EXPECT_EQ(fetched_.size(), 1u);
  // Run returns once its context ends, and the jthread joins on leaving the scope; without this
  // the test would hang.
  stop();
}

TEST_F(ManifestPuller, TheRelayPassWhileTheTunnelIsDown) {
  DownSince(59s);
  Step();
  EXPECT_THAT(relayed_, IsEmpty()) << "less than a minute";
  DownSince(5min, "local_network");
  Step();
  EXPECT_THAT(relayed_, IsEmpty()) << "not the server's fault";

  DownSince(90s);
  base::LogCapture log;
  Step();
  EXPECT_THAT(relayed_, ElementsAre("osaka.example", "nara.example", "kyoto.example"))
      << "the other fleet servers, in order";
  // With the tunnel down the step returns before the direct fetch.
  EXPECT_THAT(fetched_, IsEmpty());
  clock_.Advance(15s);
  Step();
  EXPECT_EQ(relayed_.size(), 3u) << "each waits 180 s";
  // Together with the 15 s above this makes 180 s, the moment at which the servers may be claimed
  // again.
  clock_.Advance(165s);
  Step();
  EXPECT_EQ(relayed_.size(), 6u);
  DownSince(61s);
  Step();
  EXPECT_EQ(relayed_.size(), 9u) << "a new outage tries them at once";
  EXPECT_THAT(log.Messages(), Contains("guardian_fleet_pull_via_failed server=\"osaka\" status=404"));
}

TEST_F(ManifestPuller, ARelayAnswerThatAppliesEndsThePassAStaleOneDoesNot) {
  const std::string stale = Sealed(Manifest(1));
  const std::string fresh = Sealed(Manifest(2));
  relay_ = [&](std::size_t n) -> base::Result<coreapi::BlobViaResponse> {
    // Version 1 is already applied, so the first answer is stale and the pass goes on. The second
    // brings version 2 and ends it, and kyoto is not asked.
    return coreapi::BlobViaResponse{.status = 200, .body = n == 1 ? stale : fresh};
  };
  DownSince(90s);
  Step();
  EXPECT_EQ(relayed_.size(), 2u);
  EXPECT_EQ(Member()->applied_version, 2);

  relayed_.clear();
  relay_ = [](std::size_t) -> base::Result<coreapi::BlobViaResponse> { return base::Fail(coreapi::ErrBlobViaUnsupported); };
  // An age other than the 90 s above gives a new outage, so the earlier claims do not block osaka.
  DownSince(120s);
  base::LogCapture log;
  Step();
  // One call instead of three: an unsupported relay ends the pass at the first server.
  EXPECT_EQ(relayed_.size(), 1u);
  EXPECT_THAT(log.Messages(), ElementsAre("guardian_fleet_pull_via_unsupported"));
}

TEST_F(ManifestPuller, ResultsAreLoggedOnChangeAndRejectionsRecorded) {
  clock_.Advance(60s);
  std::string blob = Sealed(Manifest(2));
  // Reads blob by reference, so assigning to it below changes what the next pull gets.
  fetch_ = [&] { return base::Result<std::string>(blob); };
  base::LogCapture log;
  Step();
  clock_.Advance(15min);
  Step();  // the same version again: stale, silent
  blob = "garbage";
  clock_.Advance(15min);
  Step();
  EXPECT_EQ(Member()->last_rejected, "fleet_manifest_untrusted");
  // Version 2 is applied by now, so it takes a higher one to succeed and clear the rejection.
  blob = Sealed(Manifest(3));
  clock_.Advance(15min);
  Step();
  EXPECT_TRUE(Member()->last_rejected.empty());
  std::vector<std::string> results;
  for (const std::string& line : log.Messages()) {
    if (line.starts_with("guardian_fleet_pull_result")) results.push_back(line);
  }
  // The first applied result matches the empty last code of a fresh worker: not logged.
  EXPECT_THAT(results, ElementsAre("guardian_fleet_pull_result code=\"fleet_manifest_untrusted\"",
                                   "guardian_fleet_pull_result code=\"\""));
}

TEST(BuildDeviceStatus, TheLastCodeIsTheRejectionElseTheLastError) {
  struct Case {
    const char* name;
    std::string rejected, error, want;
  } cases[] = {
      {"both", "fleet_manifest_untrusted", "rolled_back", "fleet_manifest_untrusted"},
      {"the error alone", "", "rolled_back", "rolled_back"},
      {"neither", "", "", ""},
  };
  for (const Case& c : cases) {
    memberState state{.member = "alice", .applied_version = 4, .last_error = c.error, .device = "d1",
                      .last_rejected = c.rejected};
    const fleet::DeviceStatus status =
        buildDeviceStatus(state, {.TunnelHealthy = true}, "tokyo", 1'800'000'000, "v0.5.21");
    EXPECT_EQ(status.last_code, c.want) << c.name;
    // The encoded record must leave the field out when there is no code, not carry an empty one.
    EXPECT_EQ(fleet::EncodeDeviceStatus(status).find("last_code") == std::string::npos, c.want.empty()) << c.name;
    EXPECT_EQ(status.platform, "darwin");
    EXPECT_TRUE(status.healthy);
  }
}

class MemberStatusReport : public ManifestPuller {
 public:
  MemberStatusReport() {
    memberState state = Member().value();
    // Cleared so that the report itself has to make the device identifier.
    state.device.clear();
    SaveMember(state);
    puller_.status = fleetStatusDeps{
        .runtime = [this](const base::Context&) -> base::Result<coreapi::RuntimeState> {
          if (!runtime_) return base::Fail(base::Errorf("the control plane /v0/runtime returned 503"));
          return *runtime_;
        },
        .put = [this](const base::Context&, const std::string& id, const std::string& blob) -> base::Status {
          // Keyed by identifier, so writing the same one again replaces the blob and the size
          // counts distinct identifiers.
          stored_[id] = blob;
          return base::Ok();
        },
        .deviceName = [] { return std::string("Alice’s Mac"); },
    };
  }
  // The host matches tokyo's link in the config, from which the report finds the server's name.
  std::optional<coreapi::RuntimeState> runtime_ = coreapi::RuntimeState{
      .ServerHost = "tokyo.example", .TunnelHealthy = true};
  std::map<std::string, std::string> stored_;
};

TEST_F(MemberStatusReport, OneBlobPerDeviceNamingTheServerInUse) {
  puller_.reportAfterPull(base::Context::Background());
  const std::string device = Member()->device;
  ASSERT_EQ(device.size(), 16u);
  const std::string id = fleet::StatusPrefix(member_key_) + device;
  ASSERT_EQ(stored_.size(), 1u);
  fleet::DeviceStatus status;
  ASSERT_TRUE(fleet::OpenReport(id, stored_.at(id), status, member_key_));
  EXPECT_EQ(status.server, "tokyo");
  EXPECT_EQ(status.name, "Alice’s Mac");
  EXPECT_EQ(status.applied, 1);
  puller_.reportAfterPull(base::Context::Background());
  EXPECT_EQ(stored_.size(), 1u) << "the same identifier again";
}

TEST_F(MemberStatusReport, NothingGoesOutUnprotectedOrWithoutTheRuntimeButTheDeviceIsMade) {
  ASSERT_TRUE(base::MkdirAll(fleetOutboxDir(config_path_), 0700));
  // A report waiting in the outbox shows whether the outbox is sent along with the status or held
  // back.
  const std::string queued = fleet::NewDiagBlobID(member_key_).value();
  ASSERT_TRUE(queueFleetReport(config_path_, queued, "report"));
  protected_ = false;
  puller_.reportAfterPull(base::Context::Background());
  EXPECT_EQ(Member()->device.size(), 16u) << "made while protection is off";
  EXPECT_THAT(stored_, IsEmpty());

  protected_ = true;
  runtime_.reset();
  base::LogCapture log;
  puller_.reportAfterPull(base::Context::Background());
  EXPECT_THAT(stored_, IsEmpty());
  EXPECT_THAT(fleetOutboxEntries(config_path_), ElementsAre(queued));
  EXPECT_THAT(log.Messages(), ElementsAre("guardian_fleet_status_write_failed err=the control plane /v0/runtime returned 503"));

  // An empty runtime state is enough to send: what matters is that it could be read.
  runtime_ = coreapi::RuntimeState{};
  puller_.reportAfterPull(base::Context::Background());
  EXPECT_EQ(stored_.size(), 2u) << "the status, then the outbox";
  EXPECT_THAT(fleetOutboxEntries(config_path_), IsEmpty());
}

TEST_F(MemberStatusReport, NoStatusGoesOutUnderADeviceIdentifierThatWasNotSaved) {
  // No file may grow while the pull runs: the identifier is made but cannot be saved.
  struct rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  // Writing past the limit raises SIGXFSZ, which ends the process by default. Ignored, it lets the
  // write fail with an error the code can handle.
  const auto previous = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit none = before;
  // The hard limit stays, so the soft one can be raised again without privileges.
  none.rlim_cur = 0;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &none), 0);
  base::LogCapture log;
  puller_.reportAfterPull(base::Context::Background());
  // Limit and signal handler are put back before the results are checked, so a failed expectation
  // does not leave them changed for later tests.
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &before), 0);
  std::signal(SIGXFSZ, previous);
  EXPECT_THAT(log.Messages(), Contains(HasSubstr("guardian_fleet_member_state_save_failed")));
  EXPECT_THAT(stored_, IsEmpty());
  // The identifier made during the failed save must not appear in the stored state.
  EXPECT_TRUE(Member()->device.empty());
  puller_.reportAfterPull(base::Context::Background());
  EXPECT_EQ(stored_.size(), 1u) << "the next pull tries again";
}

}  // namespace
}  // namespace trelm::guardian
