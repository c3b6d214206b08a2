// The Guardian's underlay observer under a real `trelm guardian` protecting a client that has
// two physical links into the server namespace: the default route moved from the first link's
// gateway to the second's, and the first link taken down, leads to one path-recovery request
// of the Core per quiet window, and the tunnel carries again. A capture on each physical veth
// for the whole test sees nothing but the proxy server, and the routing tables and rules are
// given back byte for byte once protection is off and the first link is back.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/dir.h"
#include "base/file.h"
#include "base/process.h"
#include "base/http_server_testing.h"
#include "base/strings.h"
#include "base/time_text.h"
#include "trelm_test_paths.h"
#include "two_uplink_fixture.h"
#include "wait_until.h"

namespace trelm {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;

class UnderlayObserverTest : public e2e::TwoUplinkFixture {};

// From the end of a retry's wait to the Core's start of the attempt: taking the mutation slot
// and one request on the Core's socket, on a loaded machine.
constexpr std::chrono::milliseconds kStartAtMost = 1s;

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
  ASSERT_NO_FATAL_FAILURE(StartTraffic());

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
  EXPECT_GT(StopTraffic(), 0) << "no download went through";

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

// The second link has no route to the server after the default route moved to it: each of the
// Core's attempts to bring its transports back over that link fails, and the Guardian tries
// the recovery again under the same ID, 100, 200 ... ms after the attempt before ended, until
// the link reaches the server; nothing leaves outside the tunnel meanwhile. The log's stamps
// have whole seconds: an attempt's end is its outcome line's "duration_ms" after the
// recovery's start, and the next attempt's start is the Core's record of the recovery it was
// asked for.
TEST_F(UnderlayObserverTest, ARecoveryIsRetriedWithBackoffUntilTheNewLinkReachesTheServer) {
  const std::string before = Tables();
  ASSERT_NO_FATAL_FAILURE(StartCapture(first_.client_end));
  ASSERT_NO_FATAL_FAILURE(StartCapture(second_.client_end));
  StartGuardian();
  ASSERT_NO_FATAL_FAILURE(ProtectAndWatch());
  ASSERT_NO_FATAL_FAILURE(StartTraffic());

  // Each of the Core's recoveries lasts seconds: polling its record catches every one.
  std::mutex started_mu;
  std::map<std::string, base::TimePoint> core_started;
  std::atomic<bool> polling{true};
  std::thread poller([&] {
    while (polling) {
      const nlohmann::json record = CoreRecovery();
      auto started = base::ParseRFC3339(record.value("started_at", ""));
      if (started && record.value("reason", "") == "underlay_changed") {
        std::lock_guard lock(started_mu);
        core_started.emplace(record.value("recovery_id", ""), started->time);
      }
      std::this_thread::sleep_for(50ms);
    }
  });
  ASSERT_NO_FATAL_FAILURE(CutTheSecondLinkOffTheServer());
  ASSERT_NO_FATAL_FAILURE(MoveToTheSecondLink());
  std::vector<nlohmann::json> outcomes;
  const bool failed_twice = e2e::WaitUntil(
      [&] {
        outcomes = RecoveryOutcomes();
        return outcomes.size() >= 2;
      },
      150s);
  ASSERT_NO_FATAL_FAILURE(ReconnectTheSecondLinkToTheServer());
  const bool succeeded = failed_twice && e2e::WaitUntil(
                                             [&] {
                                               outcomes = RecoveryOutcomes();
                                               return outcomes.back().value("state", "") == "succeeded";
                                             },
                                             90s);
  polling = false;
  poller.join();
  ASSERT_TRUE(failed_twice && succeeded) << GuardianLog() << CoreLog();

  const nlohmann::json current = CurrentRecovery();
  EXPECT_EQ(current.value("state", ""), "succeeded") << current.dump();
  auto recovery_started = base::ParseRFC3339(current.value("started_at", ""));
  ASSERT_TRUE(recovery_started) << current.dump();
  const std::string id = current.value("recovery_id", "");
  constexpr std::chrono::milliseconds kBackoff[] = {100ms, 200ms, 400ms, 800ms, 1600ms, 3200ms};
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    const nlohmann::json& outcome = outcomes[i];
    SCOPED_TRACE(outcome.dump());
    EXPECT_EQ(outcome.value("recovery_id", ""), id);
    EXPECT_EQ(outcome.value("reason", ""), "underlay_changed");
    EXPECT_EQ(outcome.value("attempt", 0), static_cast<std::int64_t>(i + 1));
    if (i + 1 == outcomes.size()) break;
    EXPECT_EQ(outcome.value("state", ""), "failed");
    EXPECT_EQ(outcome.value("error_code", ""), "transport_unavailable");
    // From the end of this attempt to the Core's start of the next one.
    const base::TimePoint ended =
        recovery_started->time + std::chrono::milliseconds(outcome.value("duration_ms", std::int64_t{0}));
    std::optional<base::TimePoint> next;
    for (const auto& [core_id, at] : core_started) {
      if (at >= ended && (!next || at < *next)) next = at;
    }
    ASSERT_TRUE(next) << "the Core was not asked again: " << CoreLog();
    const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(*next - ended);
    const auto backoff = kBackoff[std::min(i, std::size(kBackoff) - 1)];
    std::printf("attempt %zu began %lld ms after attempt %zu ended (back-off %lld ms)\n", i + 2,
                static_cast<long long>(gap.count()), i + 1, static_cast<long long>(backoff.count()));
    EXPECT_GE(gap, backoff);
    EXPECT_LT(gap, backoff + kStartAtMost);
  }
  EXPECT_EQ(Protection(), "protected") << GuardianLog();
  EXPECT_EQ(FetchPage(), "hello through the tunnel\n") << CoreLog();
  EXPECT_FALSE(RecoveryIncidentStored()) << "a recovery that was retried and succeeded is no incident";
  EXPECT_GT(StopTraffic(), 0) << "no download went through";

  auto down = Curl(kGuardianSocket, "POST", "/v1/down");
  ASSERT_EQ(down.first, 200) << down.second << GuardianLog();
  StopAndCompare(before);
}

// SIGTERM while a recovery keeps failing: the retry wait (or the attempt in flight) is cut
// short, no further attempt runs, a request answered during the shutdown is refused as
// "guardian is shutting down", and the Guardian is gone within two seconds; a new Guardian
// takes requests again, then turns protection off, and nothing leaked on either link.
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
  // A request whose last byte is held back: the Guardian lets a request in flight finish
  // while it shuts down, so this one is answered after the shutdown has begun. Its "100
  // Continue" proves the Guardian has read the head: bytes still unread when the signal comes
  // are a connection without a request, which a shutdown closes.
  const std::string socket = GuardianSocketFromHere();
  constexpr std::string_view kManual = R"({"reason":"manual"})";
  base::http::RawConnection held(socket);
  ASSERT_TRUE(held.connected()) << socket;
  ASSERT_TRUE(held.Send(fmt::format("POST /v1/recoveries HTTP/1.1\r\nHost: local\r\nContent-Type: "
                                    "application/json\r\nExpect: 100-continue\r\nContent-Length: {}\r\n\r\n",
                                    kManual.size())));
  bool closed_early = false;
  ASSERT_EQ(held.Read("\r\n\r\n", closed_early), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(held.Send(kManual.substr(0, kManual.size() - 1)));
  const auto signalled = std::chrono::steady_clock::now();
  ASSERT_TRUE(InsideSucceeds({"kill", "-TERM", guardian_pid}));
  // Once the listener refuses new connections the shutdown is under way.
  ASSERT_TRUE(e2e::WaitUntil([&] { return !base::http::RawConnection(socket).connected(); }, 2s));
  ASSERT_TRUE(held.Send(kManual.substr(kManual.size() - 1)));
  bool closed = false;
  const std::string refused = held.Read("guardian is shutting down\"}", closed);
  EXPECT_THAT(refused, testing::StartsWith("HTTP/1.1 503 ")) << refused;
  EXPECT_THAT(refused, HasSubstr("\r\n\r\n{\"error\":\"guardian is shutting down\"}")) << refused;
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
  // The next start takes requests again.
  const auto [accepted, snapshot] = PostAs("root", "/v1/recoveries", std::string(kManual));
  EXPECT_EQ(accepted, 202) << snapshot;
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
