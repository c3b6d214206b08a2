// The Guardian killed outright (SIGKILL) while its barrier stands: behind a proxy server that is
// down, during a Core restart and during a Core replacement, and after it stored "off". Its
// barrier and its DNS takeover live on in the kernel and the system settings; the next Guardian
// finds them and ends them as its own. A capture of the client's physical veth for the whole
// test sees nothing but the proxy server, every fact of the reconcile loop is observed, and the
// routing tables come back byte for byte.
#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "guardian_daemon_fixture.h"
#include "trelm_test_paths.h"

namespace trelm {
namespace {

using namespace std::chrono_literals;
using e2e::kOwner;
using e2e::kWebPort;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;

// The barrier's reject routes as a killed Guardian leaves them, and one of them as the
// routing table shows it.
const std::vector<std::string> kRejectBlocks = {"0.0.0.0/2", "64.0.0.0/2", "128.0.0.0/2", "192.0.0.0/2"};
constexpr char kMaskingReject[] = "unreachable 0.0.0.0/2";

class GuardianKilledTest : public e2e::GuardianDaemonFixture {
 protected:
  void SetUp() override {
    e2e::GuardianDaemonFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    before_ = Tables();
    resolv_before_ = base::ReadFile(resolv_).value_or("");
    ASSERT_NO_FATAL_FAILURE(StartCapture());
  }

  // The Core a restart or a replacement started, once the Guardian has proven it its own and
  // waits for its health: a Guardian killed earlier, between the fork and that record, leaves
  // only its launch marker, which is another matter than the barrier.
  void WaitForAnOwnedCoreOtherThan(std::int64_t old) {
    ASSERT_TRUE(e2e::WaitUntil(
        [&] {
          const std::string record = InsideOutput({"cat", "/var/lib/trelm/core-process.json"});
          const auto at = record.find("\"pid\":");
          return at != std::string::npos && record.find("\"state\":\"owned\"") != std::string::npos &&
                 std::atoll(record.c_str() + at + 6) != old && std::atoll(record.c_str() + at + 6) > 0;
        },
        20s))
        << InsideOutput({"cat", "/var/lib/trelm/core-process.json"}) << GuardianLog();
    ASSERT_EQ(Protection(), "blocked") << "the new Core is still behind the barrier";
  }

  // A killed Core is waited for until it is gone: a Guardian started while the kernel still
  // tears it down cannot rule out that it runs.
  void KillCoreAndWait(std::int64_t core) {
    ASSERT_TRUE(InsideSucceeds({"kill", "-KILL", std::to_string(core)}));
    ASSERT_TRUE(e2e::WaitUntil([&] { return !InsideSucceeds({"test", "-e", "/proc/" + std::to_string(core)}); }, 10s));
  }

  void KillGuardian() {
    const std::string pid = GuardianPID();
    ASSERT_FALSE(pid.empty()) << GuardianLog();
    ASSERT_TRUE(InsideSucceeds({"kill", "-KILL", pid}));
    guardian_->Wait();
  }

  // "on" turned on with the proxy server down: the failed start leaves the barrier up.
  void UpIntoTheBarrier() {
    ASSERT_NO_FATAL_FAILURE(StopProxy());
    auto up = Curl("root", "POST", "/v1/up");
    ASSERT_NE(up.first, 200) << up.second;
    ASSERT_EQ(Protection(), "blocked") << up.second << GuardianLog();
    ASSERT_THAT(Tables(), HasSubstr(kMaskingReject));
  }

  void StoreDesiredByHand(const std::string& desired) {
    ASSERT_TRUE(InsideSucceeds({"sh", "-c", "printf '\"%s\"' " + desired + " > /var/lib/trelm/guardian-state.json"}));
  }

  // What `curl` fetched, or why not.
  std::string Fetch(const std::string& host) {
    auto page = RunInside({"curl", "-sS", "--max-time", "5", "http://" + host + ":" + std::to_string(kWebPort) + "/"});
    if (!page) return page.error().message();
    return page->output;
  }

  // The restarted Guardian protects again, and pages load by name and by address, all within
  // 30 s of its start.
  void ExpectProtectionBackWithin30s() {
    const auto started = std::chrono::steady_clock::now();
    StartGuardian();
    ASSERT_TRUE(e2e::WaitUntil([&] { return Protection() == "protected"; }, 30s)) << GuardianLog() << CoreLog();
    FollowResolverFile();
    std::string by_name, by_address;
    const bool loaded = e2e::WaitUntil(
        [&] {
          by_name = Fetch("web.test");
          by_address = Fetch(web_ip_);
          return by_name == "hello through the tunnel\n" && by_address == by_name;
        },
        std::chrono::duration_cast<std::chrono::milliseconds>(30s - (std::chrono::steady_clock::now() - started)));
    EXPECT_TRUE(loaded) << "by name: " << by_name << "by address: " << by_address << Tables() << GuardianLog();
    EXPECT_THAT(Tables(), Not(HasSubstr(kMaskingReject)));
  }

  // Once a reconcile round has reported, it observed every fact, and the status says nothing
  // could not be observed.
  void ExpectEveryFactObserved() {
    // No status change announces a round: the report is read once a second.
    nlohmann::json round;
    for (int second = 0; second < 45 && !round.is_object(); ++second) {
      if (second > 0) std::this_thread::sleep_for(1s);
      round = Status()["reconcile"];
    }
    ASSERT_TRUE(round.is_object()) << GuardianLog();
    EXPECT_FALSE(round.contains("unobservable")) << round.dump();
    auto status = RunInside({TRELM_EXE_PATH, "status"});
    ASSERT_TRUE(status) << status.error().message();
    EXPECT_THAT(status->output, Not(HasSubstr("could not be observed"))) << status->output;
  }

  // Protection off through this Guardian, which stops; the machine is as it was before, and
  // nothing but the proxy server was on the wire.
  void ExpectTheMachineGivenBack() {
    auto down = Curl("root", "POST", "/v1/down");
    EXPECT_EQ(down.first, 200) << down.second << GuardianLog();
    ASSERT_TRUE(InsideSucceeds({"kill", "-TERM", GuardianPID()}));
    guardian_->Wait();
    ExpectTablesAndResolverAsBefore();
    ASSERT_TRUE(capture_->Stop()) << capture_->Messages();
    EXPECT_THAT(capture_->Leaks({server_ip_}), IsEmpty()) << GuardianLog() << CoreLog();
  }

  void ExpectTablesAndResolverAsBefore() {
    EXPECT_EQ(Tables(), before_) << GuardianLog();
    EXPECT_EQ(base::ReadFile(resolv_).value_or(""), resolv_before_);
  }

  // A Guardian starts with "off" published before its startup recovery has run, so what it
  // gives back is waited for in the machine itself.
  void ExpectGivenBackWithin20s() {
    EXPECT_TRUE(e2e::WaitUntil([&] { return Tables() == before_; }, 20s)) << Tables() << GuardianLog();
    ExpectTablesAndResolverAsBefore();
    EXPECT_EQ(Protection(), "off");
  }

  std::string before_;
  std::string resolv_before_;
};

TEST_F(GuardianKilledTest, ABlockedGuardianKilledAndStartedAgainProtectsOnceTheServerIsBack) {
  StartGuardian();
  ASSERT_NO_FATAL_FAILURE(UpIntoTheBarrier());
  ASSERT_NO_FATAL_FAILURE(KillGuardian());
  ASSERT_THAT(Tables(), HasSubstr(kMaskingReject)) << "the barrier outlives its Guardian";
  ASSERT_NO_FATAL_FAILURE(StartProxy());

  ASSERT_NO_FATAL_FAILURE(ExpectProtectionBackWithin30s());
  EXPECT_THAT(GuardianLog(), HasSubstr("guardian_barrier_adopted "));
  ASSERT_NO_FATAL_FAILURE(ExpectEveryFactObserved());
  ExpectTheMachineGivenBack();
}

TEST_F(GuardianKilledTest, AGuardianKilledDuringACoreRestartOrAReplacementLeavesNoBarrierOverProtection) {
  StartGuardian();
  auto up = Curl("root", "POST", "/v1/up");
  ASSERT_EQ(up.first, 200) << up.second << GuardianLog();

  // A Core restart: the Core killed while the server is down, the Guardian killed while it
  // holds the barrier for the next Core.
  ASSERT_NO_FATAL_FAILURE(StopProxy());
  const std::int64_t crashed = CorePID();
  ASSERT_TRUE(InsideSucceeds({"kill", "-KILL", std::to_string(crashed)}));
  ASSERT_NO_FATAL_FAILURE(WaitForAnOwnedCoreOtherThan(crashed));
  ASSERT_NO_FATAL_FAILURE(KillGuardian());
  ASSERT_THAT(Tables(), HasSubstr(kMaskingReject));
  ASSERT_NO_FATAL_FAILURE(StartProxy());
  ASSERT_NO_FATAL_FAILURE(ExpectProtectionBackWithin30s());

  // A replacement: a setting that needs a new Core, the new Core unable to reach the server,
  // the Guardian killed in the middle.
  ASSERT_NO_FATAL_FAILURE(StopProxy());
  const std::int64_t replaced = CorePID();
  auto replacing = std::async(std::launch::async, [&] {
    return Curl(kOwner, "POST", "/v1/settings", R"({"action":"set_udp_mode","udp_mode":"block"})", 60s);
  });
  ASSERT_NO_FATAL_FAILURE(WaitForAnOwnedCoreOtherThan(replaced));
  ASSERT_TRUE(GuardianLog().find("guardian_settings_restart_begin") != std::string::npos) << GuardianLog();
  ASSERT_NO_FATAL_FAILURE(KillGuardian());
  (void)replacing.get();
  ASSERT_THAT(Tables(), HasSubstr(kMaskingReject));
  ASSERT_NO_FATAL_FAILURE(StartProxy());
  ASSERT_NO_FATAL_FAILURE(ExpectProtectionBackWithin30s());
  ASSERT_NO_FATAL_FAILURE(ExpectEveryFactObserved());
  ExpectTheMachineGivenBack();
}

// "off" stored, the barrier and the DNS takeover still in place: the Guardian was killed between
// the two steps of turning protection off (here the store is written by hand, as it stood then).
TEST_F(GuardianKilledTest, WithProtectionOffALeftBarrierAndALeftDNSTakeoverAreGivenBack) {
  // The barrier of a failed start.
  StartGuardian();
  ASSERT_NO_FATAL_FAILURE(UpIntoTheBarrier());
  ASSERT_NO_FATAL_FAILURE(KillGuardian());
  ASSERT_NO_FATAL_FAILURE(StoreDesiredByHand("off"));
  StartGuardian();
  ExpectGivenBackWithin20s();
  ASSERT_NO_FATAL_FAILURE(ExpectEveryFactObserved());

  // The DNS takeover of a protecting Guardian, killed together with its Core.
  ASSERT_NO_FATAL_FAILURE(StartProxy());
  auto up = Curl("root", "POST", "/v1/up");
  ASSERT_EQ(up.first, 200) << up.second << GuardianLog();
  ASSERT_EQ(base::ReadFile(resolv_).value_or(""), "nameserver 127.0.0.1\n");
  const std::int64_t core = CorePID();
  ASSERT_NO_FATAL_FAILURE(KillGuardian());
  ASSERT_NO_FATAL_FAILURE(KillCoreAndWait(core));
  ASSERT_NO_FATAL_FAILURE(StoreDesiredByHand("off"));
  StartGuardian();
  ExpectGivenBackWithin20s();

  // Reject routes that appear while protection is off are taken away by the next round (the
  // first round has reported, so the startup recovery is long over, and the next one follows
  // within 30 s).
  ASSERT_NO_FATAL_FAILURE(ExpectEveryFactObserved());
  for (const std::string& block : kRejectBlocks) {
    ASSERT_TRUE(InsideSucceeds({TRELM_MACOS_STANDIN_PATH, "route", "-n", "add", "-net", block, "127.0.0.1", "-reject"}));
  }
  ASSERT_THAT(Tables(), HasSubstr(kMaskingReject));
  EXPECT_TRUE(e2e::WaitUntil(
      [&] {
        return GuardianLog().find("guardian_reconcile_executed action=clear_orphan_barrier outcome=ok") !=
               std::string::npos;
      },
      45s))
      << GuardianLog();
  ExpectTablesAndResolverAsBefore();
  ASSERT_NO_FATAL_FAILURE(ExpectEveryFactObserved());
  ExpectTheMachineGivenBack();
}

}  // namespace
}  // namespace trelm
