// The Guardian's underlay observer under a real `trelm guardian` protecting a client that has
// two physical links into the server namespace: the default route moved from the first link's
// gateway to the second's, and the first link taken down, leads to one path-recovery request
// of the Core per quiet window, and the tunnel carries again. A capture on each physical veth
// for the whole test sees nothing but the proxy server, and the routing tables and rules are
// given back byte for byte once protection is off and the first link is back.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/dir.h"
#include "base/file.h"
#include "base/process.h"
#include "base/strings.h"
#include "trelm_test_paths.h"
#include "two_uplink_fixture.h"
#include "wait_until.h"

namespace trelm {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;

class UnderlayObserverTest : public e2e::TwoUplinkFixture {};

TEST_F(UnderlayObserverTest, AGatewayChangeIsRecoveredOncePerQuietWindowWithoutLeaking) {
  const std::string before = Tables();
  ASSERT_NO_FATAL_FAILURE(StartCapture(first_.client_end));
  ASSERT_NO_FATAL_FAILURE(StartCapture(second_.client_end));
  StartGuardian();
  auto up = Curl(kGuardianSocket, "POST", "/v1/up");
  ASSERT_EQ(up.first, 200) << up.second << GuardianLog() << CoreLog();
  ASSERT_TRUE(e2e::WaitUntil(
      [&] { return GuardianLog().find("guardian_network_observer_watching generation=") !=
                   std::string::npos; },
      10s))
      << GuardianLog();
  FollowResolverFile();
  ASSERT_EQ(FetchPage(), "hello through the tunnel\n") << CoreLog();
  EXPECT_TRUE(Requested().empty()) << "the starting network is not reported";

  // The default route moves to the second link's gateway and the first link goes down, with a
  // few more route changes on the new link in the same second: one request.
  ASSERT_TRUE(client_->Exec({"ip", "route", "replace", "default", "via", second_.gateway, "dev",
                             second_.client_end}));
  ASSERT_TRUE(client_->Exec({"ip", "link", "set", first_.client_end, "down"}));
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(client_->Exec({"ip", "route", "add", "192.0.2.0/24", "via", second_.gateway}));
    ASSERT_TRUE(client_->Exec({"ip", "route", "del", "192.0.2.0/24"}));
  }
  WaitForRecovery(1);
  if (HasFatalFailure()) return;
  EXPECT_EQ(FetchPage(), "hello through the tunnel\n") << CoreLog();
  const std::string first_generation = Requested().back();
  ExpectGuardianRecovered(first_generation);

  // A second address on the new link is a new network state: a second window, one request.
  const std::string other_ip = second_.client_ip.substr(0, second_.client_ip.size() - 1) + "3";
  ASSERT_TRUE(client_->Exec({"ip", "addr", "add", other_ip + "/24", "dev", second_.client_end}));
  WaitForRecovery(2);
  if (HasFatalFailure()) return;
  EXPECT_EQ(FetchPage(), "hello through the tunnel\n") << CoreLog();
  // Well past the quiet window of the last change, nothing more was asked.
  std::this_thread::sleep_for(2500ms);
  const auto requested = Requested();
  ASSERT_EQ(requested.size(), 2u) << GuardianLog();
  EXPECT_NE(requested[0], requested[1]);
  EXPECT_EQ(CoreRecovery().value("recovery_id", ""), "recovery-2") << CoreRecovery().dump();

  auto down = Curl(kGuardianSocket, "POST", "/v1/down");
  ASSERT_EQ(down.first, 200) << down.second << GuardianLog();
  const std::string guardian_pid(
      base::TrimSpace(InsideOutput({"pgrep", "-o", "-f", "^" TRELM_EXE_PATH " guardian"})));
  ASSERT_FALSE(guardian_pid.empty());
  ASSERT_TRUE(InsideSucceeds({"kill", "-TERM", guardian_pid}));
  EXPECT_EQ(guardian_->Wait().exit_code, 0) << GuardianLog();

  // The first link comes back before the captures end: a capture proves itself drained by a
  // frame it sends on its interface.
  ASSERT_TRUE(client_->Exec({"ip", "addr", "del", other_ip + "/24", "dev", second_.client_end}));
  ASSERT_TRUE(client_->Exec({"ip", "link", "set", first_.client_end, "up"}));
  for (auto& capture : captures_) EXPECT_TRUE(capture->Stop()) << capture->Messages();
  ASSERT_TRUE(client_->Exec({"ip", "route", "replace", "default", "via", first_.gateway, "dev",
                             first_.client_end}));
  EXPECT_EQ(Tables(), before) << GuardianLog() << CoreLog();
  // The second link's gateway is first resolved when the tunnel moves to it: its address
  // resolution carries nothing of the user's, every other packet not to the server is a leak.
  for (auto& capture : captures_) {
    EXPECT_THAT(capture->Packets("not arp and not host " + server_ip_), testing::IsEmpty())
        << GuardianLog() << CoreLog();
    EXPECT_THAT(capture->Packets("host " + server_ip_ + " and tcp port " + std::to_string(e2e::kSSPort)),
                testing::Not(testing::IsEmpty()))
        << "the tunnel ran over each link in turn";
  }
}

// The server answers nothing over the second link for a while after the default route moved
// to it: the Guardian's recovery fails while the Core cannot reach the server and is tried
// again under the same ID until the link carries, without a packet outside the tunnel.
TEST_F(UnderlayObserverTest, ARecoveryIsRetriedUntilTheNewLinkReachesTheServer) {
  const std::string before = Tables();
  ASSERT_NO_FATAL_FAILURE(StartCapture(first_.client_end));
  ASSERT_NO_FATAL_FAILURE(StartCapture(second_.client_end));
  StartGuardian();
  auto up = Curl(kGuardianSocket, "POST", "/v1/up");
  ASSERT_EQ(up.first, 200) << up.second << GuardianLog() << CoreLog();
  ASSERT_TRUE(e2e::WaitUntil(
      [&] { return GuardianLog().find("guardian_network_observer_watching generation=") != std::string::npos; },
      10s))
      << GuardianLog();
  FollowResolverFile();
  ASSERT_EQ(FetchPage(), "hello through the tunnel\n") << CoreLog();

  // Replies to the client's second address are dropped silently, so nothing but the client's
  // own tries to reach the server shows on the link.
  const std::vector<std::string> drop = {"ip", "route", "add", "blackhole", second_.client_ip + "/32"};
  ASSERT_TRUE(server_->Exec(drop));
  ASSERT_TRUE(client_->Exec({"ip", "route", "replace", "default", "via", second_.gateway, "dev",
                             second_.client_end}));
  ASSERT_TRUE(client_->Exec({"ip", "link", "set", first_.client_end, "down"}));
  std::vector<nlohmann::json> outcomes;
  ASSERT_TRUE(e2e::WaitUntil(
      [&] {
        outcomes = RecoveryOutcomes();
        return !outcomes.empty() && outcomes.back().value("state", "") == "failed";
      },
      90s))
      << GuardianLog() << CoreLog();
  const std::string id = outcomes.back().value("recovery_id", "");
  EXPECT_EQ(outcomes.back().value("reason", ""), "underlay_changed");
  EXPECT_NE(outcomes.back().value("error_code", ""), "") << outcomes.back().dump();
  ASSERT_TRUE(server_->Exec({"ip", "route", "del", "blackhole", second_.client_ip + "/32"}));
  ASSERT_TRUE(e2e::WaitUntil(
      [&] {
        outcomes = RecoveryOutcomes();
        return outcomes.back().value("state", "") == "succeeded";
      },
      90s))
      << GuardianLog() << CoreLog();
  // Every attempt was the same recovery's, numbered one after the other.
  std::int64_t attempt = 0;
  for (const auto& outcome : outcomes) {
    EXPECT_EQ(outcome.value("recovery_id", ""), id) << outcome.dump();
    EXPECT_EQ(outcome.value("attempt", 0), ++attempt) << outcome.dump();
  }
  EXPECT_GE(attempt, 2);
  auto current = Curl(kGuardianSocket, "GET", "/v1/recoveries/current", 10s);
  auto snapshot = nlohmann::json::parse(current.second, nullptr, false);
  ASSERT_TRUE(snapshot.is_object()) << current.second;
  EXPECT_EQ(snapshot.value("state", ""), "succeeded") << current.second;
  EXPECT_EQ(snapshot.value("recovery_id", ""), id) << current.second;
  EXPECT_EQ(Protection(), "protected") << GuardianLog();
  EXPECT_EQ(FetchPage(), "hello through the tunnel\n") << CoreLog();

  auto down = Curl(kGuardianSocket, "POST", "/v1/down");
  ASSERT_EQ(down.first, 200) << down.second << GuardianLog();
  StopAndCompare(before);
}

// SIGTERM while a recovery keeps failing: the retry wait (or the attempt in flight) is cut
// short, no further attempt runs and the Guardian is gone within two seconds; a new Guardian
// then turns protection off and nothing leaked on either link.
TEST_F(UnderlayObserverTest, SigtermWhileARecoveryIsRetriedEndsItAtOnce) {
  const std::string before = Tables();
  ASSERT_NO_FATAL_FAILURE(StartCapture(first_.client_end));
  ASSERT_NO_FATAL_FAILURE(StartCapture(second_.client_end));
  StartGuardian();
  auto up = Curl(kGuardianSocket, "POST", "/v1/up");
  ASSERT_EQ(up.first, 200) << up.second << GuardianLog() << CoreLog();
  ASSERT_TRUE(e2e::WaitUntil(
      [&] { return GuardianLog().find("guardian_network_observer_watching generation=") != std::string::npos; },
      10s))
      << GuardianLog();
  ASSERT_TRUE(server_->Exec({"ip", "route", "add", "blackhole", second_.client_ip + "/32"}));
  ASSERT_TRUE(client_->Exec({"ip", "route", "replace", "default", "via", second_.gateway, "dev",
                             second_.client_end}));
  ASSERT_TRUE(client_->Exec({"ip", "link", "set", first_.client_end, "down"}));
  std::vector<nlohmann::json> outcomes;
  ASSERT_TRUE(e2e::WaitUntil(
      [&] {
        outcomes = RecoveryOutcomes();
        return !outcomes.empty() && outcomes.back().value("state", "") == "failed";
      },
      90s))
      << GuardianLog() << CoreLog();
  const std::size_t seen = outcomes.size();
  const std::string guardian_pid(
      base::TrimSpace(InsideOutput({"pgrep", "-o", "-f", "^" TRELM_EXE_PATH " guardian"})));
  ASSERT_FALSE(guardian_pid.empty());
  const auto signalled = std::chrono::steady_clock::now();
  ASSERT_TRUE(InsideSucceeds({"kill", "-TERM", guardian_pid}));
  EXPECT_EQ(guardian_->Wait().exit_code, 0) << GuardianLog();
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, 2s) << GuardianLog();
  // At most the attempt that was running when the signal came ends, cancelled.
  outcomes = RecoveryOutcomes();
  ASSERT_LE(outcomes.size(), seen + 1) << GuardianLog();
  if (outcomes.size() == seen + 1) {
    EXPECT_EQ(outcomes.back().value("error_code", ""), "recovery_canceled") << outcomes.back().dump();
  }

  ASSERT_TRUE(server_->Exec({"ip", "route", "del", "blackhole", second_.client_ip + "/32"}));
  StartGuardian();
  auto down = Curl(kGuardianSocket, "POST", "/v1/down");
  ASSERT_EQ(down.first, 200) << down.second << GuardianLog();
  StopAndCompare(before);
}

// `trelm reconnect` as the owner: while protection is off the recovery is recorded as ignored
// and the command fails; after the gateway changed it asks the Guardian's path recovery, which
// the Core carries out, follows it to its end and prints its two lines; the page loads through the tunnel after it,
// nothing leaks on either link and the tables come back byte for byte.
TEST_F(UnderlayObserverTest, ReconnectAfterTheGatewayChangedRecoversThePathAsTheOwner) {
  const std::string before = Tables();
  ASSERT_NO_FATAL_FAILURE(StartCapture(first_.client_end));
  ASSERT_NO_FATAL_FAILURE(StartCapture(second_.client_end));
  StartGuardian();
  const auto reconnect = [&] {
    auto ran = RunInside({"runuser", "-u", kOwner, "--", TRELM_EXE_PATH, "reconnect"}, 100s);
    EXPECT_TRUE(ran) << ran.error().message();
    return ran ? *ran : base::ProcessResult{};
  };
  const auto off = reconnect();
  EXPECT_FALSE(off.Success()) << off.output;
  EXPECT_THAT(off.output, HasSubstr("recovery was not started: off")) << GuardianLog();

  auto up = Curl(kGuardianSocket, "POST", "/v1/up");
  ASSERT_EQ(up.first, 200) << up.second << GuardianLog() << CoreLog();
  FollowResolverFile();
  ASSERT_EQ(FetchPage(), "hello through the tunnel\n") << CoreLog();

  ASSERT_TRUE(client_->Exec({"ip", "route", "replace", "default", "via", second_.gateway, "dev",
                             second_.client_end}));
  ASSERT_TRUE(client_->Exec({"ip", "link", "set", first_.client_end, "down"}));
  // The observer's own recovery has done the Core's part; the one asked by hand may still
  // wait behind the rest of it.
  WaitForRecovery(1);
  if (HasFatalFailure()) return;
  const auto recovered = reconnect();
  EXPECT_EQ(recovered.exit_code, 0) << recovered.output << GuardianLog() << CoreLog();
  // The owner cannot write the automatic diagnostics archive, and is told so.
  EXPECT_EQ(recovered.output,
            "• Protection  Reconnecting\n✓ Protection  Reconnected\n"
            "(diagnostics archive skipped: it needs sudo trelm reconnect)\n")
      << GuardianLog();
  EXPECT_THAT(GuardianLog(), HasSubstr("guardian_path_recovery_requested reason=manual"));
  auto current = Curl(kGuardianSocket, "GET", "/v1/recoveries/current", 10s);
  ASSERT_EQ(current.first, 200) << current.second;
  auto snapshot = nlohmann::json::parse(current.second, nullptr, false);
  ASSERT_TRUE(snapshot.is_object()) << current.second;
  EXPECT_EQ(snapshot.value("state", ""), "succeeded") << current.second;
  EXPECT_EQ(snapshot.value("reason", ""), "manual") << current.second;
  EXPECT_THAT(GuardianLog(), HasSubstr("network_recovery {\"recovery_id\":\"" +
                                       snapshot.value("recovery_id", "") +
                                       "\",\"generation\":\"\",\"reason\":\"manual\",\"state\":\"succeeded\""));
  EXPECT_EQ(FetchPage(), "hello through the tunnel\n") << CoreLog();

  auto down = Curl(kGuardianSocket, "POST", "/v1/down");
  ASSERT_EQ(down.first, 200) << down.second << GuardianLog();
  StopAndCompare(before);
  EXPECT_THAT(captures_[1]->Packets("host " + server_ip_ + " and tcp port " +
                                    std::to_string(e2e::kSSPort)),
              testing::Not(testing::IsEmpty()))
      << "the tunnel ran over the second link after the reconnect";
}

}  // namespace
}  // namespace trelm
