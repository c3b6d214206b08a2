// The Guardian's path recovery scheduler under the real `trelm guardian` and its real Core on
// the two-uplink fixture, when something else happens while a recovery runs: a manual request,
// `trelm down`, a DNS takeover that fails once right after the Core re-bound, and a burst of
// underlay changes from a flapping link. Captures on both physical links run for the whole
// test, and the routing tables and rules end as they began.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/file.h"
#include "base/strings.h"
#include "guardianapi/client.h"
#include "trelm_test_paths.h"
#include "two_uplink_fixture.h"
#include "wait_until.h"

namespace trelm::e2e {
namespace {

using testing::HasSubstr;

class UnderlayRecoveryTest : public TwoUplinkFixture {
 protected:
  // Replies to the client's second address dropped in the server, so a recovery onto the
  // second link keeps the Core trying until this is lifted.
  void HoldTheSecondLink() {
    ASSERT_TRUE(server_->Exec({"ip", "route", "add", "blackhole", second_.client_ip + "/32"}));
  }
  void ReleaseTheSecondLink() {
    ASSERT_TRUE(server_->Exec({"ip", "route", "del", "blackhole", second_.client_ip + "/32"}));
  }
  // The outcome lines of one recovery, in order.
  std::vector<nlohmann::json> OutcomesOf(const std::string& id) {
    std::vector<nlohmann::json> of;
    for (auto& outcome : RecoveryOutcomes()) {
      if (outcome.value("recovery_id", "") == id) of.push_back(std::move(outcome));
    }
    return of;
  }
  bool Ended(const std::string& id, const std::string& state) {
    const auto of = OutcomesOf(id);
    return !of.empty() && of.back().value("state", "") == state;
  }
  // The recovery the Core is now working on for the observer, once its request went out.
  std::string RunningUnderlayRecovery() {
    EXPECT_TRUE(WaitUntil([&] { return !Requested().empty(); }, 20s)) << GuardianLog();
    nlohmann::json current;
    EXPECT_TRUE(WaitUntil(
        [&] {
          current = CurrentRecovery();
          return current.value("state", "") == "running";
        },
        10s))
        << current.dump() << GuardianLog();
    EXPECT_EQ(current.value("reason", ""), "underlay_changed") << current.dump();
    return current.value("recovery_id", "");
  }
  // The typed client in this process reaches the socket through the PID namespace's root.
  guardianapi::Client TypedClient() const { return guardianapi::Client(GuardianSocketFromHere()); }
  std::int64_t GuardianRSSKiB() {
    const std::string status = InsideOutput({"cat", "/proc/" + GuardianPID() + "/status"});
    const auto at = status.find("VmRSS:");
    return at == std::string::npos ? -1 : std::atoll(status.c_str() + at + 6);
  }
};

TEST_F(UnderlayRecoveryTest, AManualRequestCancelsTheRunningUnderlayRecoveryAndRunsUnderItsOwnID) {
  const std::string before = Tables();
  ASSERT_NO_FATAL_FAILURE(StartCapture(first_.client_end));
  ASSERT_NO_FATAL_FAILURE(StartCapture(second_.client_end));
  StartGuardian();
  ASSERT_NO_FATAL_FAILURE(ProtectAndWatch());
  ASSERT_NO_FATAL_FAILURE(HoldTheSecondLink());
  ASSERT_NO_FATAL_FAILURE(MoveToTheSecondLink());
  const std::string underlay = RunningUnderlayRecovery();
  ASSERT_FALSE(underlay.empty());

  const auto [code, body] = PostAs(kOwner, "/v1/recoveries", R"({"reason":"manual"})");
  ASSERT_EQ(code, 202) << body;
  const auto accepted = nlohmann::json::parse(body, nullptr, false);
  ASSERT_TRUE(accepted.is_object()) << body;
  const std::string manual = accepted.value("recovery_id", "");
  EXPECT_NE(manual, underlay);
  EXPECT_EQ(accepted.value("reason", ""), "manual") << body;
  ASSERT_TRUE(WaitUntil([&] { return Ended(underlay, "failed"); }, 10s)) << GuardianLog();
  const auto cut = OutcomesOf(underlay);
  ASSERT_EQ(cut.size(), 1u) << GuardianLog();
  EXPECT_EQ(cut[0].value("error_code", ""), "recovery_canceled") << cut[0].dump();
  EXPECT_EQ(cut[0].value("attempt", 0), 1) << cut[0].dump();

  ASSERT_NO_FATAL_FAILURE(ReleaseTheSecondLink());
  ASSERT_TRUE(WaitUntil([&] { return Ended(manual, "succeeded"); }, 60s)) << GuardianLog() << CoreLog();
  EXPECT_EQ(CurrentRecovery().value("recovery_id", ""), manual);
  EXPECT_EQ(Protection(), "protected");
  EXPECT_EQ(FetchPage(), "hello through the tunnel\n") << CoreLog();
  EXPECT_EQ(OutcomesOf(underlay).size(), 1u) << "a superseded recovery is not tried again";
  EXPECT_FALSE(RecoveryIncidentStored()) << "a superseded recovery is no incident";

  auto down = Curl(kGuardianSocket, "POST", "/v1/down");
  ASSERT_EQ(down.first, 200) << down.second << GuardianLog();
  StopAndCompare(before);
}

TEST_F(UnderlayRecoveryTest, DownDuringARecoveryRequeuesItAndSettlesItIgnored) {
  const std::string before = Tables();
  ASSERT_NO_FATAL_FAILURE(StartCapture(first_.client_end));
  ASSERT_NO_FATAL_FAILURE(StartCapture(second_.client_end));
  StartGuardian();
  ASSERT_NO_FATAL_FAILURE(ProtectAndWatch());
  ASSERT_NO_FATAL_FAILURE(HoldTheSecondLink());
  ASSERT_NO_FATAL_FAILURE(MoveToTheSecondLink());
  const std::string id = RunningUnderlayRecovery();
  ASSERT_FALSE(id.empty());

  auto down = RunInside({"runuser", "-u", kOwner, "--", TRELM_EXE_PATH, "down"}, 100s);
  ASSERT_TRUE(down) << down.error().message();
  EXPECT_EQ(down->exit_code, 0) << down->output << GuardianLog();
  const nlohmann::json settled = CurrentRecovery();
  EXPECT_EQ(settled.value("recovery_id", ""), id) << settled.dump();
  EXPECT_EQ(settled.value("state", ""), "ignored") << settled.dump();
  EXPECT_EQ(settled.value("stage", ""), "off") << settled.dump();
  EXPECT_EQ(settled.value("attempt", 0), 1) << "re-queued with its attempt kept: " << settled.dump();
  for (const auto& outcome : OutcomesOf(id)) {
    EXPECT_NE(outcome.value("state", ""), "ignored") << "settled without a line of its own";
  }
  EXPECT_EQ(Protection(), "off");
  ASSERT_NO_FATAL_FAILURE(ReleaseTheSecondLink());
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(CurrentRecovery().value("state", ""), "ignored") << "nothing ran again once off";
  StopAndCompare(before);
}

TEST_F(UnderlayRecoveryTest, ADNSTakeoverThatFailsOnceAfterTheCoreReboundIsCommittedByTheRetry) {
  const std::string before = Tables();
  ASSERT_NO_FATAL_FAILURE(StartCapture(first_.client_end));
  ASSERT_NO_FATAL_FAILURE(StartCapture(second_.client_end));
  StartGuardian();
  ASSERT_NO_FATAL_FAILURE(ProtectAndWatch());
  ASSERT_NO_FATAL_FAILURE(StartTraffic());
  const std::string fail_once = dir_.Join("standin/networksetup.setdnsservers.fail-once");
  ASSERT_TRUE(base::WriteFileAtomic(fail_once, ""));
  // Every protection state and phase a status watcher is shown, each change once, until
  // protection is back after the phase said it needs attention.
  std::vector<std::string> watched;
  std::jthread watcher([&, client = TypedClient()] {
    std::uint64_t generation = 0;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    bool attention = false;
    while (std::chrono::steady_clock::now() < deadline) {
      auto next = client.StatusWatch(base::Context::Background(), generation);
      if (!next) return;
      generation = next->StatusGeneration;
      const std::string shown = next->ProtectionState + "/" + next->Phase;
      if (watched.empty() || watched.back() != shown) watched.push_back(shown);
      attention = attention || next->Phase == "needs_attention";
      if (attention && shown == "protected/committed") return;
    }
  });
  ASSERT_NO_FATAL_FAILURE(MoveToTheSecondLink());

  std::vector<nlohmann::json> outcomes;
  ASSERT_TRUE(WaitUntil(
      [&] {
        outcomes = RecoveryOutcomes();
        return !outcomes.empty() && outcomes.back().value("state", "") == "succeeded";
      },
      60s))
      << GuardianLog() << CoreLog();
  watcher.join();
  // Between the attempts the barrier held everything (the captures show no packet outside
  // the tunnel) while the status said it needs attention.
  const auto attention = std::find_if(watched.begin(), watched.end(),
                                      [](const std::string& shown) { return shown.ends_with("/needs_attention"); });
  EXPECT_NE(attention, watched.end()) << testing::PrintToString(watched);
  EXPECT_EQ(watched.back(), "protected/committed") << testing::PrintToString(watched);
  EXPECT_FALSE(std::filesystem::exists(fail_once)) << "the takeover never ran";
  ASSERT_EQ(outcomes.size(), 2u) << GuardianLog();
  const std::string id = outcomes[0].value("recovery_id", "");
  EXPECT_EQ(outcomes[0].value("state", ""), "failed") << outcomes[0].dump();
  EXPECT_EQ(outcomes[0].value("stage", ""), "verify") << outcomes[0].dump();
  EXPECT_EQ(outcomes[0].value("error_code", ""), "dns_takeover_failed") << outcomes[0].dump();
  EXPECT_EQ(outcomes[1].value("recovery_id", ""), id) << outcomes[1].dump();
  EXPECT_EQ(outcomes[1].value("attempt", 0), 2) << outcomes[1].dump();
  EXPECT_THAT(GuardianLog(), HasSubstr("network_recovery_cause recovery_id=" + id +
                                       " stage=verify error_code=dns_takeover_failed err="));

  const auto status = nlohmann::json::parse(InsideOutput({TRELM_EXE_PATH, "status", "--json"}), nullptr, false);
  ASSERT_TRUE(status.is_object());
  EXPECT_EQ(status.value("protection_state", ""), "protected") << status.dump();
  EXPECT_EQ(status.value("phase", ""), "committed") << status.dump();
  EXPECT_EQ(status.value("last_error", ""), "") << status.dump();
  EXPECT_EQ(status["recovery"].value("recovery_id", ""), id) << status.dump();
  EXPECT_EQ(status["recovery"].value("state", ""), "succeeded") << status.dump();
  EXPECT_EQ(InsideOutput({TRELM_MACOS_STANDIN_PATH, "networksetup", "-getdnsservers", "Ethernet " + second_.client_end}),
            "127.0.0.1\n");
  EXPECT_EQ(FetchPage(), "hello through the tunnel\n") << CoreLog();
  EXPECT_GT(StopTraffic(), 0) << "no download went through";

  auto down = Curl(kGuardianSocket, "POST", "/v1/down");
  ASSERT_EQ(down.first, 200) << down.second << GuardianLog();
  StopAndCompare(before);
}

// A second link that never reaches the server: the recovery gives up after its twentieth
// attempt, and only then is one incident recorded; nothing is tried after it, and the
// barrier keeps everything inside the tunnel throughout.
TEST_F(UnderlayRecoveryTest, ARecoveryThatNeverSucceedsEndsAfterTwentyAttemptsWithOneIncident) {
  const std::string before = Tables();
  ASSERT_NO_FATAL_FAILURE(StartCapture(first_.client_end));
  ASSERT_NO_FATAL_FAILURE(StartCapture(second_.client_end));
  // The Core's attempts give up on the unreachable server after 4 s instead of 20.
  guardian_env_ = {"TRELM_HEALTH_TIMEOUT=4s"};
  StartGuardian();
  ASSERT_NO_FATAL_FAILURE(ProtectAndWatch());
  ASSERT_NO_FATAL_FAILURE(CutTheSecondLinkOffTheServer());
  ASSERT_NO_FATAL_FAILURE(MoveToTheSecondLink());

  // 71.3 s of back-off in all, beside twenty attempts of 4 s.
  std::vector<nlohmann::json> outcomes;
  ASSERT_TRUE(WaitUntil(
      [&] {
        outcomes = RecoveryOutcomes();
        return outcomes.size() >= 20;
      },
      300s))
      << GuardianLog() << CoreLog();
  const std::string id = outcomes.front().value("recovery_id", "");
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    SCOPED_TRACE(outcomes[i].dump());
    EXPECT_EQ(outcomes[i].value("recovery_id", ""), id);
    EXPECT_EQ(outcomes[i].value("attempt", 0), static_cast<std::int64_t>(i + 1));
    EXPECT_EQ(outcomes[i].value("state", ""), "failed");
  }
  const std::string stage = outcomes.back().value("stage", "");
  const std::string code = outcomes.back().value("error_code", "");
  const std::string stored = "guardian_report_stored signature=recovery:" + stage + ":" + code + " file=";
  ASSERT_TRUE(WaitUntil([&] { return GuardianLog().find(stored) != std::string::npos; }, 20s)) << GuardianLog();
  // Longer than the last back-off: no twenty-first attempt, and no other recovery incident.
  std::this_thread::sleep_for(6s);
  EXPECT_EQ(RecoveryOutcomes().size(), 20u) << GuardianLog();
  const std::string log = InsideOutput({"cat", "/var/lib/trelm/guardian.log"});
  std::size_t incidents = 0;
  for (auto at = log.find("guardian_report_stored signature=recovery:"); at != std::string::npos;
       at = log.find("guardian_report_stored signature=recovery:", at + 1)) {
    ++incidents;
    EXPECT_GT(at, log.find("\"attempt\":20,")) << "an incident before the last attempt ended";
  }
  EXPECT_EQ(incidents, 1u) << log;
  const nlohmann::json current = CurrentRecovery();
  EXPECT_EQ(current.value("recovery_id", ""), id) << current.dump();
  EXPECT_EQ(current.value("state", ""), "failed") << current.dump();
  EXPECT_EQ(current.value("attempt", 0), 20) << current.dump();

  ASSERT_NO_FATAL_FAILURE(ReconnectTheSecondLinkToTheServer());
  auto down = Curl(kGuardianSocket, "POST", "/v1/down");
  ASSERT_EQ(down.first, 200) << down.second << GuardianLog();
  StopAndCompare(before);
}

// The recoveries the burst cancels end in the Core too, so the last one runs soon after.
TEST_F(UnderlayRecoveryTest, ABurstOfUnderlayChangesRunsOneRecoveryAtATimeWhileStatusAnswers) {
  const std::string before = Tables();
  ASSERT_NO_FATAL_FAILURE(StartCapture(first_.client_end));
  ASSERT_NO_FATAL_FAILURE(StartCapture(second_.client_end));
  StartGuardian();
  ASSERT_NO_FATAL_FAILURE(ProtectAndWatch());
  const std::int64_t rss_before = GuardianRSSKiB();
  const guardianapi::Client client = TypedClient();

  constexpr int kSenders = 8;
  constexpr int kEach = 1250;
  std::atomic<int> refused{0};
  std::atomic<int> senders_left{kSenders};
  std::vector<std::thread> senders;
  for (int t = 0; t < kSenders; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto asked = client.RequestRecovery(
            base::Context::Background(),
            {.Reason = "underlay_changed", .Generation = "flap-" + std::to_string(t) + "-" + std::to_string(i)});
        if (!asked) ++refused;
      }
      --senders_left;
    });
  }
  std::vector<std::chrono::nanoseconds> answers;
  int unanswered = 0;
  while (senders_left > 0) {
    const auto asked = std::chrono::steady_clock::now();
    auto status = client.GetStatus(base::Context::Background());
    answers.push_back(std::chrono::steady_clock::now() - asked);
    if (!status) ++unanswered;
    std::this_thread::sleep_for(5ms);
  }
  for (auto& sender : senders) sender.join();
  EXPECT_EQ(refused, 0);
  EXPECT_EQ(unanswered, 0);
  ASSERT_FALSE(answers.empty());
  std::ranges::sort(answers);
  const auto ms = [](std::chrono::nanoseconds d) { return std::chrono::duration<double, std::milli>(d).count(); };
  const std::chrono::nanoseconds typical = answers[answers.size() / 2];
  std::printf("status answers during the burst: %zu, median %.1f ms, 95th percentile %.1f ms, slowest %.1f ms\n",
              answers.size(), ms(typical), ms(answers[answers.size() * 95 / 100]), ms(answers.back()));
  // On a machine shared with other builds and tests one answer can wait for a CPU for longer
  // than 50 ms (205 ms at a load of 30 on 8 cores); a status that waited on the recoveries
  // would be slow throughout, and for up to an attempt's seconds.
  EXPECT_LT(typical, 50ms);
  EXPECT_LT(answers.back(), 1s);

  nlohmann::json settled;
  const auto burst_ended = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitUntil(
      [&] {
        settled = CurrentRecovery();
        return settled.value("state", "") == "succeeded";
      },
      60s))
      << settled.dump() << GuardianLog();
  std::printf("the last recovery succeeded %.1f s after the burst\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - burst_ended).count());
  EXPECT_THAT(settled.value("generation", ""), testing::StartsWith("flap-")) << settled.dump();
  const auto shown = nlohmann::json::parse(InsideOutput({TRELM_EXE_PATH, "status", "--json"}), nullptr, false);
  ASSERT_TRUE(shown.is_object());
  EXPECT_EQ(shown["recovery"].value("recovery_id", ""), settled.value("recovery_id", "")) << shown.dump();
  EXPECT_EQ(shown.value("protection_state", ""), "protected") << shown.dump();

  // Each attempt's request to the Core is followed by its outcome before the next one starts.
  const std::string log = InsideOutput({"cat", "/var/lib/trelm/guardian.log"});
  int running = 0;
  int attempts = 0;
  for (std::string_view line : base::Split(log, "\n")) {
    if (line.find("guardian_path_recovery_requested ") != std::string_view::npos) {
      ++attempts;
      EXPECT_EQ(++running, 1) << "two attempts at once, at: " << line;
    } else if (line.find("network_recovery {") != std::string_view::npos && running > 0) {
      --running;
    }
  }
  EXPECT_GT(attempts, 0);
  const std::int64_t rss_after = GuardianRSSKiB();
  ASSERT_GT(rss_before, 0);
  EXPECT_LT(rss_after - rss_before, 32 * 1024) << "KiB grown over the burst";

  auto down = Curl(kGuardianSocket, "POST", "/v1/down");
  ASSERT_EQ(down.first, 200) << down.second << GuardianLog();
  StopAndCompare(before);
}

}  // namespace
}  // namespace trelm::e2e
