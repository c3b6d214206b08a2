// The Guardian taking over a Core it did not prove itself: one launched by a Guardian killed
// right after its launch marker, and one that a launchd service of the layout before the
// Guardian runs. A real `trelm guardian` in the client namespace, a real Shadowsocks server, and
// a capture on the client's physical veth for the whole test.
#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/process.h"
#include "guardian_daemon_fixture.h"
#include "server_side.h"
#include "support/protection_proof.h"
#include "trelm_test_paths.h"
#include "wait_until.h"

namespace trelm {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;

using e2e::kWebPort;

class GuardianTakeoverTest : public e2e::GuardianDaemonFixture {};

// A Guardian killed between its launch marker and the record of the Core it launched leaves
// only that marker: "launching" when it died before it wrote the child's PID, "spawned" when it
// died before it proved the child's identity. The record is put back to each of those states
// while the Core runs (the start times are those a real launch leaves: the marker before the
// Core, the PID record after it). The next Guardian claims that Core and protects with it, and
// `trelm down` stops it through the Guardian, without a forced teardown, leaving the tables as
// they were and nothing outside the tunnel on the capture.
TEST_F(GuardianTakeoverTest, ACoreLaunchedByAGuardianKilledAfterItsLaunchMarkerIsStoppedByDown) {
  const std::string before = Tables();
  ASSERT_NO_FATAL_FAILURE(StartCapture());
  ASSERT_TRUE(InsideSucceeds({"cp", config_, "/etc/trelm/config.yaml"}));
  StartGuardian();
  const std::int64_t launched_before = static_cast<std::int64_t>(testsupport::EpochSecondsNow()) - 1;
  auto up = Curl("root", "POST", "/v1/up");
  ASSERT_EQ(up.first, 200) << up.second << GuardianLog() << CoreLog();
  const std::int64_t core = CorePID();
  ASSERT_GT(core, 0);

  struct Left {
    std::string state;
    std::string record;
    std::int64_t written_at;
  };
  for (const Left& left :
       {Left{"launching", R"({"pid":0,"executable":"","generation":"","state":"launching"})", launched_before},
        Left{"spawned", fmt::format(R"({{"pid":{},"executable":"","generation":"","state":"spawned"}})", core),
             static_cast<std::int64_t>(testsupport::EpochSecondsNow())}}) {
    SCOPED_TRACE(left.state);
    ASSERT_TRUE(InsideSucceeds({"kill", "-9", GuardianPID()}));
    guardian_->Wait();
    ASSERT_TRUE(Alive(core)) << "the Core outlives its Guardian";
    ASSERT_TRUE(InsideSucceeds({"sh", "-c",
                                "printf '%s' '" + left.record + "' > /var/lib/trelm/core-process.json && touch -d @" +
                                    std::to_string(left.written_at) + " /var/lib/trelm/core-process.json"}));
    StartGuardian();
    ASSERT_TRUE(e2e::WaitUntil([&] { return Protection() == "protected"; }, 60s)) << Status().dump() << GuardianLog();
    EXPECT_EQ(CorePID(), core) << "the launched Core is claimed, not replaced";
    EXPECT_THAT(GuardianLog(), HasSubstr("guardian_launched_core_claimed pid=" + std::to_string(core)));
    EXPECT_THAT(InsideOutput({"cat", "/var/lib/trelm/core-process.json"}), HasSubstr("\"state\":\"owned\""));
  }

  FollowResolverFile();
  auto page = RunInside({"curl", "-sS", "--max-time", "20", "http://web.test:" + std::to_string(kWebPort) + "/"});
  ASSERT_TRUE(page && page->Success()) << (page ? page->output : page.error().message()) << CoreLog();
  EXPECT_EQ(page->output, "hello through the tunnel\n");

  auto down = RunInside({TRELM_EXE_PATH, "down"}, 100s);
  ASSERT_TRUE(down) << down.error().message();
  EXPECT_TRUE(down->Success()) << down->output;
  EXPECT_THAT(down->output, HasSubstr("✓ Guardian trelm stopped, network restored\n")) << GuardianLog();
  EXPECT_TRUE(e2e::WaitUntil([&] { return !Alive(core); }, 20s)) << "down stopped the claimed Core";
  EXPECT_FALSE(GuardianPID().empty()) << "the Guardian turned protection off itself, nobody forced it";
  EXPECT_EQ(Tables(), before) << GuardianLog() << CoreLog();
  ASSERT_TRUE(InsideSucceeds({"kill", "-TERM", GuardianPID()}));
  EXPECT_EQ(guardian_->Wait().exit_code, 0) << GuardianLog();

  ASSERT_TRUE(capture_->Stop()) << capture_->Messages();
  EXPECT_THAT(capture_->Leaks({server_ip_}), testing::IsEmpty()) << GuardianLog() << CoreLog();
  EXPECT_THAT(capture_->Packets("host " + server_ip_ + " and tcp port " + std::to_string(e2e::kSSPort)),
              Not(testing::IsEmpty()));
}

// A Core service of the layout before the Guardian protects the client when `trelm up` runs:
// up hands protection to the Guardian behind the migration barrier, which stops the legacy
// service, starts its own Core, and removes the legacy unit. The capture on the physical veth,
// from before the legacy Core started until after down, sees nothing but the proxy server.
TEST_F(GuardianTakeoverTest, UpMigratesALegacyCoreServiceBehindTheBarrier) {
  const std::string before = Tables();
  ASSERT_NO_FATAL_FAILURE(StartCapture());
  for (const char* folder : {"/Library/LaunchDaemons", "/usr/local/bin"}) {
    auto mounted = pid_ns_->MountTmpfs(folder, 0755);
    ASSERT_TRUE(mounted) << mounted.error().message();
  }
  ASSERT_TRUE(InsideSucceeds({"ln", "-s", TRELM_EXE_PATH, "/usr/local/bin/trelm"}));
  ASSERT_TRUE(InsideSucceeds({"cp", config_, "/etc/trelm/config.yaml"}));
  constexpr char kLegacyPlist[] = "/Library/LaunchDaemons/com.orvane.trelm.plist";
  const std::string plist = dir_.Join("legacy.plist");
  ASSERT_TRUE(base::WriteFileAtomic(
      plist,
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
      "  <key>Label</key>\n  <string>com.orvane.trelm</string>\n"
      "  <key>ProgramArguments</key>\n  <array>\n    <string>/usr/local/bin/trelm</string>\n"
      "    <string>run</string>\n    <string>-c</string>\n    <string>/etc/trelm/config.yaml</string>\n"
      "    <string>--listen-dns</string>\n    <string>127.0.0.1:53</string>\n"
      "  </array>\n  <key>KeepAlive</key>\n  <true/>\n"
      "  <key>StandardErrorPath</key>\n  <string>/var/log/trelm-legacy.log</string>\n</dict>\n</plist>\n",
      {.mode = 0644}));
  ASSERT_TRUE(InsideSucceeds({"cp", plist, kLegacyPlist}));
  const auto launchctl = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {TRELM_MACOS_STANDIN_PATH, "launchctl"});
    return RunInside(std::move(args));
  };
  auto loaded = launchctl({"bootstrap", "system", kLegacyPlist});
  ASSERT_TRUE(loaded && loaded->Success()) << (loaded ? loaded->output : loaded.error().message());
  const auto legacy_runtime = [&] {
    return InsideOutput({"curl", "-sS", "--max-time", "3", "--unix-socket", "/var/run/trelm/core.sock",
                         "http://local/v0/runtime"});
  };
  ASSERT_TRUE(e2e::WaitUntil(
      [&] {
        const std::string runtime = legacy_runtime();
        return runtime.find("\"tunnel_healthy\":true") != std::string::npos &&
               runtime.find("\"routes_installed\":true") != std::string::npos &&
               runtime.find("\"dns_listening\":true") != std::string::npos;
      },
      60s))
      << legacy_runtime() << InsideOutput({"cat", "/var/log/trelm-legacy.log"});
  const auto legacy_pid = nlohmann::json::parse(legacy_runtime(), nullptr, false).value("pid", std::int64_t{0});
  ASSERT_GT(legacy_pid, 0);
  auto through_legacy =
      RunInside({"curl", "-sS", "--max-time", "20", "http://" + web_ip_ + ":" + std::to_string(kWebPort) + "/"});
  ASSERT_TRUE(through_legacy && through_legacy->Success());

  auto up = RunInside({TRELM_EXE_PATH, "up"}, 100s);
  ASSERT_TRUE(up) << up.error().message();
  const auto launchd_log = [&] { return InsideOutput({"cat", "/var/log/trelm-guard.err.log"}); };
  ASSERT_TRUE(up->Success()) << up->output << launchd_log();
  EXPECT_EQ(Protection(), "protected") << launchd_log();
  const std::int64_t core = CorePID();
  EXPECT_GT(core, 0);
  EXPECT_NE(core, legacy_pid);
  EXPECT_FALSE(Alive(legacy_pid)) << "the legacy Core was stopped";
  auto legacy_after = launchctl({"print", "system/com.orvane.trelm"});
  ASSERT_TRUE(legacy_after);
  EXPECT_FALSE(legacy_after->Success()) << "the legacy label is no longer loaded: " << legacy_after->output;
  EXPECT_FALSE(InsideSucceeds({"test", "-e", kLegacyPlist})) << "the legacy unit is removed";
  EXPECT_THAT(launchd_log(), Not(HasSubstr("legacy Core lifecycle unavailable")));

  // By name, through the Guardian's Core and its DNS.
  FollowResolverFile();
  auto page = RunInside({"curl", "-sS", "--max-time", "20", "http://web.test:" + std::to_string(kWebPort) + "/"});
  ASSERT_TRUE(page && page->Success()) << (page ? page->output : page.error().message()) << CoreLog();
  EXPECT_EQ(page->output, "hello through the tunnel\n");

  auto down = RunInside({TRELM_EXE_PATH, "down"}, 100s);
  ASSERT_TRUE(down) << down.error().message();
  EXPECT_TRUE(down->Success()) << down->output;
  EXPECT_THAT(down->output, HasSubstr("✓ Guardian trelm stopped, network restored\n")) << launchd_log();
  EXPECT_EQ(Tables(), before) << launchd_log();
  (void)launchctl({"bootout", "system/com.orvane.trelm.guard"});

  ASSERT_TRUE(capture_->Stop()) << capture_->Messages();
  EXPECT_THAT(capture_->Leaks({server_ip_}), testing::IsEmpty()) << launchd_log();
  EXPECT_THAT(capture_->Packets("host " + server_ip_ + " and tcp port " + std::to_string(e2e::kSSPort)),
              Not(testing::IsEmpty()));
}

}  // namespace
}  // namespace trelm
