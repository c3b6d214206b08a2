// The Guardian as launchd runs it: a real `trelm guardian` (root) in the client namespace, with a
// real Shadowsocks server, DNS server and web server on the other side of its only link. Local
// users drive it over its socket with curl and the typed client; it keeps the client protected
// across a Core killed mid-download and across its own kill and restart, leaves the Core running
// when it stops, and gives the routing tables back byte for byte when protection goes off. A
// packet capture on the client's physical veth for the whole test sees nothing but the proxy
// server.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <set>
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
#include "guardian_daemon_fixture.h"
#include "guardianapi/client.h"
#include "server_side.h"
#include "pid_namespace.h"
#include "support/netns.h"
#include "support/protection_proof.h"
#include "trelm_test_paths.h"
#include "wait_until.h"

namespace trelm {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;

using e2e::kOtherUser;
using e2e::kOwner;
using e2e::kSocket;
using e2e::kWebPort;

class GuardianDaemonTest : public e2e::GuardianDaemonFixture {};

TEST_F(GuardianDaemonTest, KeepsTheClientProtectedAcrossCoreCrashesAndItsOwnRestarts) {
  const std::string before = Tables();
  ASSERT_NO_FATAL_FAILURE(StartCapture());
  StartGuardian();

  // Every local user reads the status; the owner's private details only root and the owner.
  for (const std::string user : {"root", kOwner, kOtherUser}) {
    const auto status = Status(user);
    EXPECT_EQ(status.value("protection_state", ""), "off") << user << status.dump();
  }
  auto refused = Curl(kOtherUser, "POST", "/v1/up");
  EXPECT_EQ(refused.first, 403) << refused.second;

  // Ten long polls, all woken by one Up.
  auto client = TypedClient();
  auto first = client.GetStatus(base::Context::Background());
  ASSERT_TRUE(first) << first.error().message();
  std::vector<std::future<base::Result<guardianapi::Status>>> polls;
  for (int i = 0; i < 10; ++i) {
    polls.push_back(std::async(std::launch::async, [&client, g = first->StatusGeneration] {
      return client.StatusWatch(base::Context::Background(), g);
    }));
  }
  std::this_thread::sleep_for(200ms);
  auto up = Curl("root", "POST", "/v1/up");
  ASSERT_EQ(up.first, 200) << up.second << GuardianLog() << CoreLog();
  EXPECT_THAT(up.second, HasSubstr("\"protection_state\":\"protected\""));
  for (auto& poll : polls) {
    ASSERT_EQ(poll.wait_for(5s), std::future_status::ready);
    auto woken = poll.get();
    ASSERT_TRUE(woken) << woken.error().message();
    EXPECT_GT(woken->StatusGeneration, first->StatusGeneration);
  }

  // A page by name through the tunnel: the resolver now points at the Core.
  EXPECT_EQ(base::ReadFile(resolv_).value_or(""), "nameserver 127.0.0.1\n");
  FollowResolverFile();
  auto page = RunInside({"curl", "-sS", "--max-time", "20", "http://web.test:" + std::to_string(kWebPort) + "/"});
  ASSERT_TRUE(page && page->Success()) << (page ? page->output : page.error().message()) << CoreLog();
  EXPECT_EQ(page->output, "hello through the tunnel\n");
  for (const std::string user : {"root", kOwner}) {
    const auto status = Status(user);
    EXPECT_EQ(status["core"].value("server", ""), server_ip_) << user << status.dump();
  }
  const auto other_view = Status(kOtherUser);
  EXPECT_EQ(other_view.value("protection_state", ""), "protected");
  EXPECT_FALSE(other_view["core"].contains("server")) << other_view.dump();
  const auto typed = client.GetStatus(base::Context::Background());
  ASSERT_TRUE(typed);
  EXPECT_EQ(typed->ProtectionState, "protected");

  // The Core killed while a download runs: a status watcher sees the barrier hold the client
  // ("blocked") until a new Core protects it again.
  const std::int64_t first_core = CorePID();
  ASSERT_GT(first_core, 0);
  auto download = std::async(std::launch::async, [&] {
    return RunInside({"curl", "-sS", "-o", "/dev/null", "--limit-rate", "1M", "--max-time", "60",
                      "http://web.test:" + std::to_string(kWebPort) + "/big.bin"},
                     70s);
  });
  ASSERT_TRUE(e2e::WaitUntil([&] { return InsideSucceeds({"pgrep", "-f", "big.bin"}); }, 5s));
  std::this_thread::sleep_for(500ms);
  auto watched = std::async(std::launch::async, [&client, g = client.GetStatus(base::Context::Background())] {
    return WatchUntilProtectedAfterBlocked(client, g ? g->StatusGeneration : 0, 60s);
  });
  const double killed_at = testsupport::EpochSecondsNow();
  ASSERT_TRUE(InsideSucceeds({"kill", "-9", std::to_string(first_core)}));
  const auto [seen, blocked_at, protected_at] = watched.get();
  EXPECT_THAT(seen, testing::IsSupersetOf({"blocked", "protected"})) << GuardianLog();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), "protected") << base::JoinStrings(seen, " ");
  EXPECT_NE(CorePID(), first_core);
  // The download's connection died with the Core; it would only wait for its time limit.
  (void)InsideSucceeds({"pkill", "-f", "big.bin"});
  (void)download.get();
  const std::int64_t second_core = CorePID();

  // The Guardian killed and started again adopts the same Core.
  const std::string guardian_pid = GuardianPID();
  ASSERT_FALSE(guardian_pid.empty());
  ASSERT_TRUE(InsideSucceeds({"kill", "-9", guardian_pid}));
  guardian_->Wait();
  StartGuardian();
  ASSERT_TRUE(e2e::WaitUntil([&] { return Protection() == "protected"; }, 60s)) << GuardianLog();
  EXPECT_EQ(CorePID(), second_core);

  // SIGTERM: a long poll ends with the shutdown, and the Core stays.
  auto latest = client.GetStatus(base::Context::Background());
  ASSERT_TRUE(latest);
  auto pending = std::async(std::launch::async, [&client, g = latest->StatusGeneration] {
    return client.StatusWatch(base::Context::Background(), g);
  });
  std::this_thread::sleep_for(200ms);
  const auto stopping = std::chrono::steady_clock::now();
  ASSERT_TRUE(InsideSucceeds({"kill", "-TERM", GuardianPID()}));
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 10s);
  EXPECT_EQ(guardian_->Wait().exit_code, 0) << GuardianLog();
  EXPECT_TRUE(Alive(second_core)) << "the Core outlives the Guardian";
  EXPECT_FALSE(InsideSucceeds({"test", "-e", kSocket})) << "its socket is gone";

  // Down through a new Guardian restores the tables.
  StartGuardian();
  ASSERT_TRUE(e2e::WaitUntil([&] { return Protection() == "protected"; }, 60s)) << GuardianLog();
  EXPECT_EQ(CorePID(), second_core);
  auto down = Curl(kOwner, "POST", "/v1/down");
  ASSERT_EQ(down.first, 200) << down.second << GuardianLog();
  EXPECT_THAT(down.second, HasSubstr("\"protection_state\":\"off\""));
  EXPECT_TRUE(e2e::WaitUntil([&] { return !Alive(second_core); }, 20s));
  ASSERT_TRUE(InsideSucceeds({"kill", "-TERM", GuardianPID()}));
  EXPECT_EQ(guardian_->Wait().exit_code, 0) << GuardianLog();

  ASSERT_TRUE(capture_->Stop()) << capture_->Messages();
  EXPECT_EQ(Tables(), before) << GuardianLog() << CoreLog();
  // The killed Core's device stayed with the Guardian until the barrier was in: whatever the
  // dying download still sent fell into it, and nothing but the tunnel left.
  std::fprintf(stderr, "kill to blocked: %.0f ms\n", (blocked_at - killed_at) * 1000);
  EXPECT_THAT(capture_->Leaks({server_ip_}), testing::IsEmpty()) << GuardianLog() << CoreLog();
  EXPECT_THAT(capture_->Packets("host " + server_ip_ + " and tcp port " + std::to_string(e2e::kSSPort)), Not(testing::IsEmpty()));
}

// The kill switch through Core crashes under load: downloads by name and by address, TCP, UDP
// and ICMP probes once a millisecond and DNS queries by name and by address run flat out while
// the Core is killed twenty times, then once more after the Guardian itself was killed and
// adopted the running Core, then once while the Guardian's new Core is still starting behind
// the barrier. The capture on the physical veth, from before up to after down, sees nothing
// but the proxy server in every round; down gives the tables back and leaves no utun device.
TEST_F(GuardianDaemonTest, CoreKillsUnderFullLoadLeaveNothingOutsideTheTunnel) {
  const std::string before = Tables();
  ASSERT_NO_FATAL_FAILURE(StartCapture());
  StartGuardian();
  auto up = Curl("root", "POST", "/v1/up");
  ASSERT_EQ(up.first, 200) << up.second << GuardianLog() << CoreLog();
  FollowResolverFile();

  const std::string web = std::to_string(kWebPort);
  const std::vector<std::vector<std::string>> loads = {
      {"bash", "-c", "while :; do curl -s -o /dev/null --max-time 5 http://web.test:" + web + "/big.bin; done"},
      {"bash", "-c", "while :; do curl -s -o /dev/null --max-time 5 http://" + web_ip_ + ":" + web + "/big.bin; done"},
      {TRELM_LEAK_PROBE_PATH, web_ip_},
      {"bash", "-c",
       "while :; do dig +tries=1 +time=1 web.test; dig +tries=1 +time=1 -x " + web_ip_ +
           "; dig +tries=1 +time=1 @1.1.1.1 web.test; getent hosts web.test; done >/dev/null 2>&1"},
  };
  std::vector<std::unique_ptr<base::Process>> running;
  for (const auto& argv : loads) {
    base::ProcessSpec spec = Inside(argv);
    spec.new_process_group = true;
    spec.stdout_to = base::Output::Discard();
    spec.stderr_to = base::Output::Discard();
    auto started = base::Process::Start(base::Context::Background(), std::move(spec));
    ASSERT_TRUE(started) << started.error().message();
    running.push_back(std::move(*started));
  }
  auto client = TypedClient();
  // One kill of the Core and the Guardian's way back: the times from the kill to "blocked"
  // (the barrier is in) and to "protected" (a new Core took over).
  const auto kill_core = [&](const std::string& round, const std::function<void(std::int64_t)>& meanwhile) {
    const std::int64_t core = CorePID();
    ASSERT_GT(core, 0) << GuardianLog();
    auto generation = client.GetStatus(base::Context::Background());
    ASSERT_TRUE(generation) << generation.error().message();
    auto watched = std::async(std::launch::async, [&client, g = generation->StatusGeneration] {
      return WatchUntilProtectedAfterBlocked(client, g, 90s);
    });
    const double killed_at = testsupport::EpochSecondsNow();
    ASSERT_TRUE(InsideSucceeds({"kill", "-9", std::to_string(core)}));
    meanwhile(core);
    const auto seen = watched.get();
    ASSERT_FALSE(seen.states.empty()) << round;
    ASSERT_EQ(seen.states.back(), "protected") << round << ": " << base::JoinStrings(seen.states, " ") << GuardianLog();
    std::fprintf(stderr, "%s: kill to blocked %.0f ms, kill to protected %.0f ms\n", round.c_str(),
                 (seen.blocked_at - killed_at) * 1000, (seen.protected_at - killed_at) * 1000);
    EXPECT_NE(CorePID(), core) << round;
  };
  const auto nothing = [](std::int64_t) {};
  for (int round = 1; round <= 20; ++round) {
    ASSERT_NO_FATAL_FAILURE(kill_core("round " + std::to_string(round), nothing));
  }

  // The Guardian killed and started again adopts the Core and holds its device before the
  // Core is killed.
  const std::int64_t adopted = CorePID();
  ASSERT_TRUE(InsideSucceeds({"kill", "-9", GuardianPID()}));
  guardian_->Wait();
  StartGuardian();
  ASSERT_TRUE(e2e::WaitUntil([&] { return Protection() == "protected"; }, 60s)) << GuardianLog();
  ASSERT_EQ(CorePID(), adopted);
  ASSERT_THAT(GuardianLog(), HasSubstr("guardian_core_device_held pid=" + std::to_string(adopted) + " "));
  ASSERT_NO_FATAL_FAILURE(kill_core("after adoption", nothing));

  // The Core the Guardian starts behind the barrier killed before it is healthy: the barrier
  // stays, and the next Up brings protection back.
  // Only the Guardian's child is the Core: a command the Core forks carries the Core's command
  // line until it execs, and may be gone before the kill.
  const auto kill_starting = [&](std::int64_t killed) {
    std::string starting;
    ASSERT_TRUE(e2e::WaitUntil(
        [&] {
          starting = std::string(base::TrimSpace(
              InsideOutput({"pgrep", "-n", "-P", GuardianPID(), "-f", "^" TRELM_EXE_PATH " run "})));
          // The output includes pgrep's complaints, which name no process.
          const bool a_pid =
              !starting.empty() && std::ranges::all_of(starting, [](char c) { return c >= '0' && c <= '9'; });
          return a_pid && starting != std::to_string(killed);
        },
        20s));
    ASSERT_TRUE(InsideSucceeds({"kill", "-9", starting})) << starting << GuardianLog() << CoreLog();
    EXPECT_TRUE(e2e::WaitUntil([&] { return GuardianLog().find("code=core_restart_failed") != std::string::npos; }, 60s))
        << GuardianLog();
    auto again = Curl("root", "POST", "/v1/up");
    EXPECT_EQ(again.first, 200) << again.second << GuardianLog();
  };
  ASSERT_NO_FATAL_FAILURE(kill_core("killed during its start", kill_starting));

  for (auto& load : running) (void)load->Kill();
  for (auto& load : running) load->Wait();
  auto down = Curl("root", "POST", "/v1/down");
  ASSERT_EQ(down.first, 200) << down.second << GuardianLog();
  ASSERT_TRUE(InsideSucceeds({"kill", "-TERM", GuardianPID()}));
  EXPECT_EQ(guardian_->Wait().exit_code, 0) << GuardianLog();
  // Read once it has ended (a record tcpdump is still writing reads as a cut file), the capture
  // covers every round.
  ASSERT_TRUE(capture_->Stop()) << capture_->Messages();
  EXPECT_EQ(Tables(), before) << GuardianLog() << CoreLog();
  EXPECT_THAT(client_->Exec({"ip", "-o", "link", "show"}).value_or("ip failed"), Not(HasSubstr("utun")));
  EXPECT_THAT(capture_->Leaks({server_ip_}), testing::IsEmpty()) << GuardianLog() << CoreLog();
  EXPECT_THAT(capture_->Packets("host " + server_ip_ + " and tcp port " + std::to_string(e2e::kSSPort)),
              Not(testing::IsEmpty()));
}

}  // namespace
}  // namespace trelm

