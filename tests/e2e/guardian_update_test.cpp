// The Guardian's update hand-over on the unified layout of a Mac, in the client namespace's own
// folders: an update that commits, through POST /v1/update or through `sudo trelm update`; one
// whose new Core never becomes healthy and rolls back by itself behind the barrier; one that
// ends in needs-attention; the Guardian killed at each step of the hand-over and converging
// after its restart; and a Guardian that starts while an interrupted update's journal waits
// for the user, which holds the machine behind its barrier, refuses to turn protection on,
// and turns it off when asked. A capture on the client's physical veth runs for the whole of
// each test and the routing tables end as they began.
#include <signal.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <random>
#include <sstream>
#include <chrono>
#include <utility>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <thread>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/json_writer.h"
#include "base/dir.h"
#include "base/file.h"
#include "guardian/store/store.h"
#include "guardian/update/macos_preparer.h"
#include "guardian/update/test_package.h"
#include "guardian_daemon_fixture.h"
#include "install/unified_install.h"
#include "new_version_build.h"
#include "trelm_app_bundle.h"
#include "private_mounts.h"
#include "release/release.h"
#include "runtimedir/runtimedir.h"
#include "traffic_throughout.h"
#include "update_attention.h"
#include "wait_until.h"

namespace trelm {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;

constexpr const char* kTx = e2e::kUpdateTx;
constexpr char kLauncher[] = "/usr/local/bin/trelm";
constexpr char kRuntimeLink[] = "/Library/Application Support/trelm/runtime/current";

class GuardianUpdateTest : public e2e::GuardianDaemonFixture {
 protected:
  // The proxy server relays UDP too, to an echo server beside the web server, and the web
  // server has a file to download.
  void SetUp() override {
    proxy_udp_ = true;
    GuardianDaemonFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_NE(peers_->Serve(e2e::UDPEchoServer(web_ip_)), nullptr);
    ASSERT_TRUE(base::WriteFileAtomic(dir_.Join("www/download.bin"), std::string(1 << 20, 'd'), {.mode = 0644}));
  }
  // Downloads, UDP probes and DNS queries by name from now until `trelm down`; each has gone
  // through the tunnel before this returns.
  void StartTraffic() {
    auto started = traffic_.Start(Inside(e2e::TrafficThroughout::Argv(
        {.web_name = "web.test", .web_port = e2e::kWebPort, .path = "/download.bin", .web_ip = web_ip_})));
    ASSERT_TRUE(started) << started.error().message();
    ASSERT_TRUE(traffic_.EachGoesThrough(30s)) << traffic_.Summary() << "\n" << LaunchdLog();
    traffic_.Mark();
  }
  // What the traffic met while the update ran, and each kind going through the tunnel again.
  void ExpectTrafficGoesThroughAgain() {
    std::printf("traffic while the update ran: %s\n", traffic_.Summary().c_str());
    traffic_.Mark();
    EXPECT_TRUE(traffic_.EachGoesThrough(30s)) << traffic_.Summary() << "\n" << LaunchdLog();
  }
  // The system folders of the installed layout, empty and the namespace's own, and root's
  // configuration.
  void PrepareTheMac() {
    for (const char* folder : {"/Applications", "/Library", "/usr/local/bin"}) {
      auto mounted = pid_ns_->MountTmpfs(folder, 0755);
      ASSERT_TRUE(mounted) << mounted.error().message();
    }
    ASSERT_TRUE(InsideSucceeds({"mkdir", "-p", "/Library/LaunchDaemons"}));
    ASSERT_TRUE(InsideSucceeds({"cp", config_, "/etc/trelm/config.yaml"}));
  }
  // The unified install of this build as v0.5.21.
  void InstallTheApp() {
    const std::string bundle = dir_.Join("source/Trelm.app");
    e2e::BuildTrelmApp({.path = bundle, .version = "v0.5.21", .menu_starts = dir_.Join("menu-starts")});
    e2e::InMountsOf(pid_ns_->init(), [&] {
      auto installed = install::UnifiedInstall({.BundlePath = bundle});
      ASSERT_TRUE(installed) << installed.error().message();
    });
  }
  // The capture started, the Mac prepared, this build installed as v0.5.21 and protection
  // turned on by `trelm up` through the launcher.
  void ProtectAnInstalledMac() {
    ASSERT_NO_FATAL_FAILURE(StartCapture());
    ASSERT_NO_FATAL_FAILURE(PrepareTheMac());
    ASSERT_NO_FATAL_FAILURE(InstallTheApp());
    auto up = RunInside({kLauncher, "up"}, 100s);
    ASSERT_TRUE(up && up->Success()) << (up ? up->output : up.error().message()) << LaunchdLog();
  }
  // A v0.5.22 package whose main program is `cli`, with `padding` as one more file of the
  // bundle when given, signed as a release is unless `sign` is false.
  static std::string PackageOf(const std::string& cli, const std::string& padding = "", bool sign = true) {
    const std::string bridge = base::ReadFile(TRELM_BRIDGE_PATH).value_or("");
    base::json::Object assets = base::json::Map();
    assets.Add("trelm-bridge", base::Sha256Hex(bridge)).Add("trelm-cli", base::Sha256Hex(cli));
    base::json::Object release;
    release.Add("schema_version", 1).Add("version", "v0.5.22").Add("platform", "darwin/amd64").Add("assets", assets);
    const std::string prefix = "trelm-macos-amd64/Trelm.app/Contents/";
    std::vector<guardian::testing::tarEntrySpec> entries = {
        {prefix + "Info.plist",
         "<?xml version=\"1.0\"?>\n<plist version=\"1.0\">\n<dict>\n  <key>CFBundleIdentifier</key>\n"
         "  <string>com.orvane.trelm.menu</string>\n  <key>CFBundleShortVersionString</key>\n"
         "  <string>v0.5.22</string>\n</dict>\n</plist>\n"},
        {prefix + "MacOS/TrelmMenu", "#!/bin/sh\n"},
        {prefix + "Resources/release.json", base::json::Encode(release).value()},
        {prefix + "Resources/trelm-bridge", bridge},
        {prefix + "Resources/trelm-cli", cli},
    };
    if (!padding.empty()) entries.push_back({prefix + "Resources/padding.bin", padding});
    return guardian::testing::GzipTar(sign ? guardian::testing::Signed(std::move(entries)) : entries);
  }
  // That package staged as the update command stages it: "package.tgz", 0600, in a 0700
  // folder named by the transaction in the Guardian's staging folder. Returns the request's
  // body.
  std::string StagePackage(const std::string& cli, const std::string& padding = "") {
    const std::string package = PackageOf(cli, padding);
    const std::string folder = guardian::DefaultPaths().Staging + "/" + kTx;
    e2e::InMountsOf(pid_ns_->init(), [&] {
      ASSERT_TRUE(base::MkdirAll(folder, 0700));
      for (const std::string& private_folder : {std::string("/var/lib/trelm/update"), guardian::DefaultPaths().Staging,
                                                folder}) {
        ASSERT_EQ(::chmod(private_folder.c_str(), 0700), 0) << private_folder;
      }
      ASSERT_TRUE(base::WriteFileAtomic(folder + "/package.tgz", package, {.mode = 0600}));
    });
    base::json::Object body;
    body.Add("transaction_id", kTx)
        .Add("from_version", "v0.5.21")
        .Add("to_version", "v0.5.22")
        .Add("asset_sha256", base::Sha256Hex(package))
        .Add("package_path", folder + "/package.tgz");
    return base::json::Encode(body).value();
  }
  // The digests of the launcher and of every file of the bundle, and where the runtime link
  // points: what an update replaces.
  std::string Installed() {
    return InsideOutput({"sh", "-c",
                         std::string("readlink '") + kRuntimeLink + "'; sha256sum " + kLauncher +
                             "; find /Applications/Trelm.app -type f -exec sha256sum {} + | sort"});
  }
  std::string LaunchdLog() { return InsideOutput({"cat", "/var/log/trelm-guard.err.log"}); }
  // The status, or an empty object while no Guardian answers.
  nlohmann::json StatusWhileRestarting() {
    auto [code, body] = Curl("root", "GET", "/v1/status", "", 5s);
    auto parsed = code == 200 ? nlohmann::json::parse(body, nullptr, false) : nlohmann::json::object();
    return parsed.is_discarded() ? nlohmann::json::object() : parsed;
  }
  // The launchd job's PID of the Guardian, 0 while none runs.
  std::int64_t GuardianJobPID() {
    auto printed = RunInside({TRELM_MACOS_STANDIN_PATH, "launchctl", "print", "system/com.orvane.trelm.guard"});
    if (!printed || !printed->Success()) return 0;
    const auto at = printed->output.find("\tpid = ");
    return at == std::string::npos ? 0 : std::atoll(printed->output.c_str() + at + 7);
  }
  bool Fetches() {
    auto page = RunInside({"curl", "-sS", "--max-time", "20", "http://web.test:" + std::to_string(e2e::kWebPort) + "/"});
    return page && page->Success() && page->output == "hello through the tunnel\n";
  }
  // No side entry, staging or snapshot of the update is left.
  void ExpectNothingOfTheUpdateLeft() {
    EXPECT_EQ(InsideOutput({"sh", "-c", "ls -A /var/lib/trelm/update/staging /var/lib/trelm/update/snapshots "
                                        "/usr/local/bin /Applications"}),
              "/Applications:\nTrelm.app\n\n/usr/local/bin:\ntrelm\n\n/var/lib/trelm/update/snapshots:\n\n"
              "/var/lib/trelm/update/staging:\n")
        << "no side entry, staging or snapshot is left";
  }
  // `trelm down` turns protection off and gives the tables of `before` back, and the capture of
  // the whole test holds nothing but the proxy server's traffic.
  void ExpectDownGivesTheTablesBackWithNothingLeaked(const std::string& before) {
    traffic_.Stop();
    auto down = RunInside({kLauncher, "down"}, 100s);
    ASSERT_TRUE(down) << down.error().message();
    EXPECT_TRUE(down->Success()) << down->output << LaunchdLog();
    EXPECT_EQ(Tables(), before) << LaunchdLog();
    ASSERT_TRUE(capture_->Stop()) << capture_->Messages();
    EXPECT_THAT(capture_->Leaks({server_ip_}), testing::IsEmpty()) << LaunchdLog();
  }

  // The unified layout of v0.5.21 in the namespace's own folders, and the v0.5.22 update over
  // it left needing attention.
  void LeaveAnUpdateNeedingAttention() {
    for (const char* folder : {"/Applications", "/Library", "/usr/local/bin"}) {
      auto mounted = pid_ns_->MountTmpfs(folder, 0755);
      ASSERT_TRUE(mounted) << mounted.error().message();
    }
    e2e::InMountsOf(pid_ns_->init(), [&] {
      const std::string cli = "main program v0.5.21";
      const release::Info info{.SchemaVersion = release::SchemaVersion,
                               .Version = "v0.5.21",
                               .Platform = "darwin/amd64",
                               .Assets = {{"trelm-cli", base::Sha256Hex(cli)}}};
      ASSERT_TRUE(runtimedir::InstallVersion(guardian::kSystemRuntimeRoot, {.CLI = cli, .Info = info}));
      ASSERT_TRUE(runtimedir::SwitchCurrent(guardian::kSystemRuntimeRoot, "v0.5.21"));
      ASSERT_TRUE(base::WriteFileAtomic("/usr/local/bin/trelm", "launcher v0.5.21", {.mode = 0755}));
      ASSERT_TRUE(base::MkdirAll("/Applications/Trelm.app/Contents/MacOS", 0755));
      ASSERT_TRUE(base::WriteFileAtomic("/Applications/Trelm.app/Contents/Info.plist", "<plist/>", {.mode = 0644}));
      ASSERT_NO_FATAL_FAILURE(e2e::LeaveTheUpdateNeedingAttention(server_ip_));
    });
  }
  // Whether one of the statuses `trelm status --watch --json` printed has the update's barrier
  // standing and protection blocked behind it.
  static bool ShowedBarrierBlocking(const std::string& lines) {
    std::istringstream text(lines);
    for (std::string line; std::getline(text, line);) {
      const auto status = nlohmann::json::parse(line, nullptr, false);
      if (status.is_object() && status.value("phase", "") == "barrier_active" &&
          status.value("protection_state", "") == "blocked") {
        return true;
      }
    }
    return false;
  }
  bool WebAnswers() {
    auto page = RunInside({"curl", "-sS", "--max-time", "5", "http://" + web_ip_ + ":" + std::to_string(e2e::kWebPort) + "/"});
    return page && page->Success();
  }

  e2e::TrafficThroughout traffic_;
};

// The new version's Core writes "tunnel_unreachable" and exits: the update puts v0.5.21 back
// (runtime link, launcher, bundle), starts its Core behind the barrier and reports the Core's
// own reason; the web stays reachable through the tunnel before and after, never around it.
TEST_F(GuardianUpdateTest, UpdateWhoseNewCoreFailsRollsBackBehindTheBarrier) {
  const std::string before = Tables();
  ASSERT_NO_FATAL_FAILURE(ProtectAnInstalledMac());
  FollowResolverFile();
  ASSERT_TRUE(Fetches()) << LaunchdLog();
  ASSERT_NO_FATAL_FAILURE(StartTraffic());
  const std::string installed = Installed();
  ASSERT_THAT(installed, testing::StartsWith("v0.5.21\n"));
  const std::int64_t old_core = CorePID();

  // The package carries 120 MiB that do not compress, so that the Guardian reads, unpacks and
  // stages it for a while before the hand-over; `trelm status` is asked over and over
  // meanwhile, until the barrier stands: protection changes wait for the mutation slot, but
  // status never does.
  std::string padding(120 << 20, '\0');
  std::mt19937_64 noise(7);
  for (std::size_t at = 0; at + 8 <= padding.size(); at += 8) {
    const std::uint64_t word = noise();
    std::memcpy(padding.data() + at, &word, 8);
  }
  const std::string request = StagePackage(base::ReadFile(TRELM_FAILING_CORE_PATH).value_or(""), padding);
  padding = {};
  const auto began = std::chrono::steady_clock::now();
  std::atomic<bool> answered = false;
  std::pair<int, std::string> reply;
  std::thread post([&] {
    reply = Curl("root", "POST", "/v1/update", request, 120s);
    answered = true;
  });
  // The Guardian's own answer is timed through the typed client, the command's as a whole
  // (on a loaded machine most of it is starting the program).
  const guardianapi::Client client = TypedClient();
  const auto since = [](std::chrono::steady_clock::time_point at) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - at);
  };
  int status_answers = 0;
  std::chrono::milliseconds slowest{0};
  std::chrono::milliseconds slowest_command{0};
  for (bool barrier = false; !answered && !barrier;) {
    auto asked = std::chrono::steady_clock::now();
    auto answer = client.GetStatus(base::Context::Background());
    slowest = std::max(slowest, since(asked));
    status_answers += answer ? 1 : 0;
    asked = std::chrono::steady_clock::now();
    auto shown = RunInside({kLauncher, "status", "--json"}, 10s);
    slowest_command = std::max(slowest_command, since(asked));
    barrier = shown && shown->output.find(R"("barrier_active")") != std::string::npos;
  }
  post.join();
  auto [code, body] = reply;
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
  std::printf("rolled-back update answered after %lld ms\n", static_cast<long long>(took.count()));
  const std::string prepared =
      InsideOutput({"sh", "-c", "grep -rh guardian_update_prepared /var/log /var/lib/trelm 2>/dev/null"});
  std::printf("the status answered %d times before the barrier, the slowest in %lld ms (trelm status: %lld ms); %s",
              status_answers, static_cast<long long>(slowest.count()),
              static_cast<long long>(slowest_command.count()), prepared.c_str());
  EXPECT_LT(slowest, 2000ms) << "the status while the package was prepared";
  EXPECT_THAT(prepared, HasSubstr("ok=true"));
  EXPECT_GT(status_answers, 1);
  ASSERT_EQ(code, 200) << body << LaunchdLog();
  auto result = nlohmann::json::parse(body, nullptr, false);
  EXPECT_EQ(result.value("phase", ""), "rolled_back") << body;
  EXPECT_EQ(result.value("rolled_back", false), true) << body;
  EXPECT_EQ(result.value("core_activated", true), false) << body;
  EXPECT_EQ(result.value("core_start_failure", ""), "tunnel_unreachable") << body << LaunchdLog();
  EXPECT_EQ(result.value("protection_state", ""), "protected") << body;

  const nlohmann::json status = Status();
  EXPECT_EQ(status.value("protection_state", ""), "protected") << status.dump();
  EXPECT_EQ(status.value("phase", ""), "rolled_back");
  EXPECT_EQ(status.value("last_error", ""), "new_core_health_failed");
  EXPECT_NE(status.value("core_pid", std::int64_t{0}), old_core);
  EXPECT_EQ(Installed(), installed) << "v0.5.21 everywhere again";
  EXPECT_THAT(InsideOutput({"cat", "/proc/" + std::to_string(status.value("core_pid", 0)) + "/cmdline"}),
              testing::StartsWith("/Library/Application Support/trelm/runtime/v0.5.21/trelm"));
  EXPECT_THAT(InsideOutput({"cat", "/var/lib/trelm/update/receipt.json"}), HasSubstr(R"("outcome":"rolled_back")"));
  EXPECT_FALSE(InsideSucceeds({"test", "-e", "/var/lib/trelm/update/transaction.json"}));
  ExpectNothingOfTheUpdateLeft();
  FollowResolverFile();
  EXPECT_TRUE(Fetches()) << LaunchdLog();
  ExpectTrafficGoesThroughAgain();

  ExpectDownGivesTheTablesBackWithNothingLeaked(before);
}

// v0.5.22 swapped in behind the barrier: the Guardian answers "committed", exits so that
// launchd starts the Guardian of the version `current` now names, and that one adopts the Core
// that outlived the old one; nothing of the update is left, and no packet leaves outside the
// tunnel.
TEST_F(GuardianUpdateTest, CommittedUpdateRestartsTheGuardianOnTheNewVersion) {
  const std::string before = Tables();
  ASSERT_NO_FATAL_FAILURE(ProtectAnInstalledMac());
  FollowResolverFile();
  ASSERT_TRUE(Fetches()) << LaunchdLog();
  ASSERT_NO_FATAL_FAILURE(StartTraffic());
  const std::int64_t old_guardian = GuardianJobPID();
  ASSERT_GT(old_guardian, 0);

  const std::string request = StagePackage(e2e::BuildAsTheNewVersion());
  const guardianapi::Client client = TypedClient();
  const auto generation = client.GetStatus(base::Context::Background());
  ASSERT_TRUE(generation) << generation.error().message();
  WatchedStates watched;
  std::thread watcher([&] { watched = WatchUntilProtectedAfterBlocked(client, generation->StatusGeneration, 90s); });
  auto [code, body] = Curl("root", "POST", "/v1/update", request, 120s);
  watcher.join();
  ASSERT_EQ(code, 200) << body << LaunchdLog();
  auto result = nlohmann::json::parse(body, nullptr, false);
  EXPECT_EQ(result.value("phase", ""), "committed") << body;
  EXPECT_EQ(result.value("core_activated", false), true) << body;
  EXPECT_EQ(result.value("rolled_back", true), false) << body;
  if (watched.protected_at > 0) {
    std::printf("protection held behind the barrier for %.3f s\n", watched.protected_at - watched.blocked_at);
  }
  EXPECT_THAT(watched.states, testing::Contains("blocked"));

  // The Guardian makes way; launchd starts v0.5.22's, which adopts the running Core.
  ASSERT_TRUE(e2e::WaitUntil([&] { return GuardianJobPID() > 0 && GuardianJobPID() != old_guardian; }, 30s))
      << LaunchdLog();
  ASSERT_TRUE(e2e::WaitUntil(
      [&] {
        const nlohmann::json status = StatusWhileRestarting();
        return status.value("guardian_version", "") == "v0.5.22" && status.value("protection_state", "") == "protected";
      },
      60s))
      << StatusWhileRestarting().dump() << LaunchdLog();
  const nlohmann::json status = Status();
  EXPECT_EQ(status.value("core_version", ""), "v0.5.22");
  EXPECT_EQ(status.value("runtime_version", ""), "v0.5.22");
  EXPECT_THAT(InsideOutput({"readlink", kRuntimeLink}), testing::StartsWith("v0.5.22"));
  EXPECT_THAT(InsideOutput({kLauncher, "--version"}), HasSubstr("v0.5.22"));
  EXPECT_THAT(InsideOutput({"cat", "/var/lib/trelm/update/receipt.json"}), HasSubstr(R"("outcome":"committed")"));
  EXPECT_FALSE(InsideSucceeds({"test", "-e", "/var/lib/trelm/update/transaction.json"}));
  ExpectNothingOfTheUpdateLeft();
  EXPECT_EQ(InsideOutput({"pgrep", "-c", "-f", "trelm run"}), "1\n") << "one Core";
  FollowResolverFile();
  EXPECT_TRUE(Fetches()) << LaunchdLog();
  ExpectTrafficGoesThroughAgain();

  ExpectDownGivesTheTablesBackWithNothingLeaked(before);
}

// `sudo trelm update` with a local package while protection is on: the command stages it for
// the Guardian and posts the update; while the hand-over runs, `trelm status` shows the
// barrier standing and protection blocked, and the update commits; the Guardian comes back on
// v0.5.22 with nothing of the update left and no packet outside the tunnel.
TEST_F(GuardianUpdateTest, UpdateCommandHandsOverToTheGuardianBehindTheBarrier) {
  const std::string before = Tables();
  ASSERT_NO_FATAL_FAILURE(ProtectAnInstalledMac());
  FollowResolverFile();
  ASSERT_TRUE(Fetches()) << LaunchdLog();
  ASSERT_NO_FATAL_FAILURE(StartTraffic());
  const std::string package = dir_.Join("trelm-macos-amd64.tgz");
  ASSERT_TRUE(base::WriteFileAtomic(package, PackageOf(e2e::BuildAsTheNewVersion()), {.mode = 0644}));

  // Every status the Guardian publishes while the update runs, as `trelm status --watch --json`
  // prints it: the hand-over's few seconds behind the barrier are seen however slowly a new
  // command starts on a busy machine.
  e2e::LineLog watched;
  base::ProcessSpec watch_spec = Inside({kLauncher, "status", "--watch", "--json"});
  watch_spec.new_process_group = true;
  watch_spec.stdout_to = base::Output::Lines([&](std::string_view line) { watched.Add(line); });
  auto watch = base::Process::Start(base::Context::Background(), std::move(watch_spec));
  ASSERT_TRUE(watch) << watch.error().message();
  ASSERT_TRUE(watched.WaitFor(R"("protected")", 30s)) << watched.Text();
  auto update = RunInside({kLauncher, "update", "--package-file", package}, 180s);
  (void)(*watch)->Kill();
  (void)(*watch)->Wait();
  EXPECT_TRUE(ShowedBarrierBlocking(watched.Text())) << "trelm status showed the barrier standing while the update ran:\n"
                                                     << watched.Text();
  ASSERT_TRUE(update) << update.error().message();
  EXPECT_TRUE(update->Success()) << update->output << LaunchdLog();
  EXPECT_THAT(update->output, HasSubstr("1/4 prepared: the package is verified and staged\n2/4 updating: the network "
                                        "may pause briefly, and trelm reconnects by itself…\n3/4 reconnected "
                                        "(protection_state=protected)\n4/4 done ✅ trelm updated to v0.5.22\n"));

  ASSERT_TRUE(e2e::WaitUntil(
      [&] {
        const nlohmann::json status = StatusWhileRestarting();
        return status.value("guardian_version", "") == "v0.5.22" && status.value("core_version", "") == "v0.5.22" &&
               status.value("protection_state", "") == "protected";
      },
      60s))
      << StatusWhileRestarting().dump() << LaunchdLog();
  EXPECT_THAT(InsideOutput({"readlink", kRuntimeLink}), testing::StartsWith("v0.5.22"));
  EXPECT_THAT(InsideOutput({"cat", "/var/lib/trelm/update/receipt.json"}), HasSubstr(R"("outcome":"committed")"));
  EXPECT_FALSE(InsideSucceeds({"test", "-e", "/var/lib/trelm/update/transaction.json"}));
  ExpectNothingOfTheUpdateLeft();
  FollowResolverFile();
  EXPECT_TRUE(Fetches()) << LaunchdLog();
  ExpectTrafficGoesThroughAgain();

  ExpectDownGivesTheTablesBackWithNothingLeaked(before);
}

// `sudo trelm update` of a release whose new Core cannot start: the Guardian rolls it back
// behind the barrier, the command prints the rolled-back lines and ends with status 1, and
// v0.5.21 is everywhere again with nothing of the update left and no packet outside the tunnel.
TEST_F(GuardianUpdateTest, UpdateCommandReportsARollBackAndLeavesTheOldVersion) {
  const std::string before = Tables();
  ASSERT_NO_FATAL_FAILURE(ProtectAnInstalledMac());
  const std::string installed = Installed();
  ASSERT_THAT(installed, testing::StartsWith("v0.5.21\n"));
  const std::string package = dir_.Join("trelm-macos-amd64.tgz");
  ASSERT_TRUE(base::WriteFileAtomic(package, PackageOf(base::ReadFile(TRELM_FAILING_CORE_PATH).value_or("")),
                                    {.mode = 0644}));

  auto update = RunInside({kLauncher, "update", "--package-file", package}, 180s);
  ASSERT_TRUE(update) << update.error().message();
  EXPECT_EQ(update->exit_code, 1) << update->output;
  // Standard error's line may come between the lines of standard output, which is a pipe here.
  EXPECT_THAT(update->output, HasSubstr("2/4 updating: the network may pause briefly, and trelm reconnects by itself…\n"));
  EXPECT_THAT(update->output, HasSubstr("3/4 the new version failed its health check and was rolled back "
                                        "automatically\n4/4 done: still on v0.5.21, and protection never fell back "
                                        "to direct ✅\n"));
  EXPECT_THAT(update->output, HasSubstr("the update was rolled back automatically; still running v0.5.21"));

  EXPECT_EQ(Installed(), installed) << "v0.5.21 everywhere again";
  EXPECT_EQ(Status().value("protection_state", ""), "protected");
  EXPECT_THAT(InsideOutput({"cat", "/var/lib/trelm/update/receipt.json"}), HasSubstr(R"("outcome":"rolled_back")"));
  ExpectNothingOfTheUpdateLeft();
  FollowResolverFile();
  EXPECT_TRUE(Fetches()) << LaunchdLog();

  ExpectDownGivesTheTablesBackWithNothingLeaked(before);
}

// `sudo trelm update` whose new Core fails, while someone replaced the new bundle under
// /Applications: the rollback refuses to put the old bundle over what it did not install, so
// the update ends in needs-attention behind the barrier, which `trelm status` shows; once the
// Guardian has started again, `trelm up` is refused with "update_needs_attention" and `trelm
// down` still turns protection off and gives the tables back.
TEST_F(GuardianUpdateTest, UpdateCommandLeavesWhatOnlyTheUserCanSettleBehindTheBarrier) {
  const std::string before = Tables();
  ASSERT_NO_FATAL_FAILURE(ProtectAnInstalledMac());
  const std::string package = dir_.Join("trelm-macos-amd64.tgz");
  ASSERT_TRUE(base::WriteFileAtomic(package, PackageOf(base::ReadFile(TRELM_FAILING_CORE_PATH).value_or("")),
                                    {.mode = 0644}));
  const std::string root = fmt::format("/proc/{}/root", pid_ns_->init());
  const std::string app = root + "/Applications/Trelm.app";
  struct stat installed {};
  ASSERT_EQ(::stat(app.c_str(), &installed), 0);

  std::atomic<bool> finished = false;
  base::Result<base::ProcessResult> update = base::Fail(base::Error("not run"));
  std::thread command([&] {
    update = RunInside({kLauncher, "update", "--package-file", package}, 180s);
    finished = true;
  });
  // The new bundle, once the hand-over has put it in place, swapped for one of somebody else's.
  bool substituted = false;
  while (!finished && !substituted) {
    struct stat now {};
    if (::stat(app.c_str(), &now) == 0 && now.st_ino != installed.st_ino) {
      std::filesystem::rename(app, root + "/Applications/.Trelm.app.elsewhere");
      substituted = base::MkdirAll(app + "/Contents", 0755) &&
                    base::WriteFileAtomic(app + "/Contents/Info.plist", "<plist>someone else's</plist>", {.mode = 0644});
    }
    std::this_thread::sleep_for(1ms);
  }
  command.join();
  ASSERT_TRUE(substituted) << "the new bundle was never put in place" << LaunchdLog();
  ASSERT_TRUE(update) << update.error().message();
  EXPECT_FALSE(update->Success()) << update->output;
  EXPECT_THAT(update->output, HasSubstr("update_restore_failed"));

  auto shown = RunInside({kLauncher, "status", "--json"}, 10s);
  ASSERT_TRUE(shown) << shown.error().message();
  EXPECT_THAT(shown->output, HasSubstr(R"("needs_attention")"));
  EXPECT_THAT(shown->output, HasSubstr(R"("blocked")"));
  EXPECT_FALSE(WebAnswers()) << "nothing gets past the barrier";

  // A Guardian started again holds the update for the user.
  const std::int64_t first = GuardianJobPID();
  ASSERT_TRUE(InsideSucceeds({"kill", "-9", std::to_string(first)}));
  ASSERT_TRUE(e2e::WaitUntil(
      [&] {
        return GuardianJobPID() != first && StatusWhileRestarting().value("last_error", "") == "update_restore_failed";
      },
      60s))
      << StatusWhileRestarting().dump() << LaunchdLog();
  auto again = RunInside({"runuser", "-u", e2e::kOwner, "--", kLauncher, "up"}, 60s);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_FALSE(again->Success()) << again->output;
  EXPECT_THAT(again->output, HasSubstr("update_needs_attention"));
  EXPECT_EQ(Status().value("protection_state", ""), "blocked");

  auto down = RunInside({"runuser", "-u", e2e::kOwner, "--", kLauncher, "down"}, 100s);
  ASSERT_TRUE(down) << down.error().message();
  EXPECT_TRUE(down->Success()) << down->output << LaunchdLog();
  EXPECT_EQ(Tables(), before) << LaunchdLog();
  ASSERT_TRUE(capture_->Stop()) << capture_->Messages();
  EXPECT_THAT(capture_->Leaks({server_ip_}), testing::IsEmpty()) << LaunchdLog();
}

// The Guardian stopped (SIGSTOP) as soon as the hand-over reaches a step, the disk recorded as
// it then is, and the Guardian SIGKILLed: launchd starts the Guardian of whatever version
// `current` names then, and its start-up recovery rolls the update back, or finishes it once
// the journal said "committed" (and, when that Guardian is another version's, it makes way for
// the settled one's). Everything converges on one version with one Core, the journal closed
// with a receipt, and no packet outside the tunnel across the kill, the restart and the
// recovery.
enum class Step {
  kJournal,
  kBarrierIntent,
  kOldCoreStopped,
  kLauncherSwapped,
  kRuntimeSwitched,
  kNewCoreStarted,
  kRuntimeRestored,
};

// Where the Guardian is killed, whether the new version's Core fails (so that the hand-over
// reaches its rollback), and the version everything settles on.
struct KillPoint {
  std::string name;
  Step step = Step::kJournal;
  std::string phase;
  bool failing_core = false;
  std::string settles_on = "v0.5.21";
};

void PrintTo(const KillPoint& point, std::ostream* out) { *out << point.name; }

// Where a link points; empty when it cannot be read.
std::string LinkOf(const std::string& path) {
  std::error_code failed;
  std::string target = std::filesystem::read_symlink(path, failed).string();
  return failed ? "" : target;
}

// The PID in this test's own namespace of the process that is `inside` in the namespace of
// `init`; 0 when there is none.
pid_t HostPID(pid_t init, std::int64_t inside) {
  const std::string ns = LinkOf(fmt::format("/proc/{}/ns/pid", init));
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (ns.empty() || LinkOf(fmt::format("/proc/{}/ns/pid", name)) != ns) continue;
    const std::string status = base::ReadFile(fmt::format("/proc/{}/status", name)).value_or("");
    const auto at = status.find("\nNSpid:");
    if (at == std::string::npos) continue;
    const std::string line = status.substr(at + 8, status.find('\n', at + 1) - at - 8);
    if (line.substr(line.find_last_of(" \t") + 1) == std::to_string(inside)) return std::stoi(name);
  }
  return 0;
}

// Running, and not yet a zombie.
bool HostAlive(pid_t pid) {
  const std::string stat = base::ReadFile(fmt::format("/proc/{}/stat", pid)).value_or("");
  const auto end = stat.rfind(')');
  return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] != 'Z';
}

// A child of `parent` running the new version's program.
bool NewCoreRunning(pid_t parent) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string status = base::ReadFile(fmt::format("/proc/{}/status", name)).value_or("");
    if (status.find(fmt::format("\nPPid:\t{}\n", parent)) == std::string::npos) continue;
    // The Core, not the check that the new program runs ("--version").
    const std::string cmdline = base::ReadFile(fmt::format("/proc/{}/cmdline", name)).value_or("");
    if (cmdline.find("/v0.5.22/trelm") != std::string::npos && cmdline.find(std::string("\0run\0", 5)) != std::string::npos) {
      return true;
    }
  }
  return false;
}

class GuardianKilledDuringUpdateTest : public GuardianUpdateTest, public testing::WithParamInterface<KillPoint> {
 protected:
  std::string Root() const { return fmt::format("/proc/{}/root", pid_ns_->init()); }
  std::string Journal() { return base::ReadFile(Root() + "/var/lib/trelm/update/transaction.json").value_or(""); }
  std::string JournalPhase() {
    const std::string text = Journal();
    const auto at = text.find("\"phase\":\"");
    return at == std::string::npos ? "" : text.substr(at + 9, text.find('"', at + 9) - at - 9);
  }
  std::string RuntimeLink() { return LinkOf(Root() + kRuntimeLink); }
  ino_t LauncherInode() {
    struct stat st {};
    return ::stat((Root() + kLauncher).c_str(), &st) == 0 ? st.st_ino : 0;
  }
};

TEST_P(GuardianKilledDuringUpdateTest, ConvergesOnOneVersion) {
  const KillPoint point = GetParam();
  const std::string before = Tables();
  ASSERT_NO_FATAL_FAILURE(ProtectAnInstalledMac());
  const pid_t guardian = HostPID(pid_ns_->init(), GuardianJobPID());
  const pid_t old_core = HostPID(pid_ns_->init(), CorePID());
  ASSERT_GT(guardian, 0);
  ASSERT_GT(old_core, 0);
  FollowResolverFile();
  ASSERT_NO_FATAL_FAILURE(StartTraffic());
  const std::string installed = Installed();
  const ino_t launcher = LauncherInode();

  const auto reached = [&] {
    switch (point.step) {
      case Step::kJournal: return JournalPhase() == point.phase;
      case Step::kBarrierIntent:
        return JournalPhase() == point.phase && Journal().find(R"("barrier_install_intent":true)") != std::string::npos;
      case Step::kOldCoreStopped: return !HostAlive(old_core);
      case Step::kLauncherSwapped: return LauncherInode() != launcher;
      case Step::kRuntimeSwitched: return RuntimeLink().starts_with("v0.5.22");
      case Step::kNewCoreStarted: return NewCoreRunning(guardian);
      case Step::kRuntimeRestored: return JournalPhase() == point.phase && RuntimeLink().starts_with("v0.5.21");
    }
    return false;
  };
  const std::string request =
      StagePackage(point.failing_core ? base::ReadFile(TRELM_FAILING_CORE_PATH).value_or("") : e2e::BuildAsTheNewVersion());
  // Woken by the renames of the journal, of `current` and of the launcher, and at least every
  // millisecond for the processes.
  const int renames = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(renames, 0);
  for (const std::string folder : {"/var/lib/trelm/update", "/Library/Application Support/trelm/runtime", "/usr/local/bin"}) {
    ASSERT_GE(::inotify_add_watch(renames, (Root() + folder).c_str(), IN_MOVED_TO | IN_CREATE), 0) << folder;
  }
  // Joined however the test ends: the request ends with the Guardian's kill, or with the update.
  std::jthread post([&, request] { (void)Curl("root", "POST", "/v1/update", request, 240s); });
  bool stopped = false;
  // A hand-over may spend its whole minute on a new Core that never proves itself before it
  // rolls back, longer still when the disk is slow to sync; the kill point lies past that.
  const auto deadline = std::chrono::steady_clock::now() + 180s;
  while (!stopped && std::chrono::steady_clock::now() < deadline) {
    if (reached()) {
      stopped = ::kill(guardian, SIGSTOP) == 0;
      continue;
    }
    pollfd woken{.fd = renames, .events = POLLIN, .revents = 0};
    (void)::poll(&woken, 1, 1);
    char events[4096];
    while (::read(renames, events, sizeof events) > 0) {
    }
  }
  ::close(renames);
  const std::string held = fmt::format("journal {}, runtime {}, launcher {}, old Core {}, new Core {}",
                                       JournalPhase(), RuntimeLink(),
                                       LauncherInode() == launcher ? "as installed" : "replaced",
                                       HostAlive(old_core) ? "running" : "gone",
                                       NewCoreRunning(guardian) ? "running" : "none");
  std::printf("stopped at %s: %s\n", point.name.c_str(), held.c_str());
  ASSERT_TRUE(stopped) << "the hand-over never reached " << point.name << LaunchdLog();
  EXPECT_TRUE(reached()) << held;
  ASSERT_EQ(::kill(guardian, SIGKILL), 0);
  post.join();

  ASSERT_TRUE(e2e::WaitUntil(
      [&] {
        const nlohmann::json status = StatusWhileRestarting();
        return status.value("guardian_version", "") == point.settles_on &&
               status.value("protection_state", "") == "protected" &&
               !InsideSucceeds({"test", "-e", "/var/lib/trelm/update/transaction.json"});
      },
      90s))
      << held << "\n" << StatusWhileRestarting().dump() << LaunchdLog();
  const nlohmann::json status = Status();
  EXPECT_EQ(status.value("core_version", ""), point.settles_on);
  EXPECT_THAT(InsideOutput({"readlink", kRuntimeLink}), testing::StartsWith(point.settles_on));
  EXPECT_THAT(InsideOutput({"cat", "/proc/" + std::to_string(status.value("core_pid", 0)) + "/cmdline"}),
              testing::StartsWith(fmt::format("/Library/Application Support/trelm/runtime/{}/trelm", point.settles_on)));
  if (point.settles_on == "v0.5.21") {
    EXPECT_EQ(Installed(), installed) << "v0.5.21 everywhere again";
  }
  // A journal killed before the barrier's intent was written is removed without a receipt.
  const std::string receipt = InsideOutput({"sh", "-c", "cat /var/lib/trelm/update/receipt.json 2>/dev/null || true"});
  if (point.step != Step::kJournal || point.phase != "prepared" || !receipt.empty()) {
    EXPECT_THAT(receipt, HasSubstr(point.settles_on == "v0.5.21" ? R"("outcome":"rolled_back")"
                                                                 : R"("outcome":"committed")"));
  }
  EXPECT_EQ(InsideOutput({"pgrep", "-c", "-f", "trelm run"}), "1\n") << "one Core";
  ExpectNothingOfTheUpdateLeft();
  FollowResolverFile();
  EXPECT_TRUE(Fetches()) << LaunchdLog();
  ExpectTrafficGoesThroughAgain();

  ExpectDownGivesTheTablesBackWithNothingLeaked(before);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, GuardianKilledDuringUpdateTest,
    testing::Values(KillPoint{.name = "prepared", .phase = "prepared"},
                    KillPoint{.name = "prepared_with_intent", .step = Step::kBarrierIntent, .phase = "prepared"},
                    KillPoint{.name = "barrier_active", .phase = "barrier_active"},
                    KillPoint{.name = "old_core_stopped", .step = Step::kOldCoreStopped},
                    KillPoint{.name = "activating", .phase = "activating"},
                    KillPoint{.name = "launcher_swapped", .step = Step::kLauncherSwapped},
                    KillPoint{.name = "runtime_switched", .step = Step::kRuntimeSwitched},
                    KillPoint{.name = "new_core_started", .step = Step::kNewCoreStarted},
                    KillPoint{.name = "committed", .phase = "committed", .settles_on = "v0.5.22"},
                    // The failing package's program answers its version but fails in every
                    // other role, so a Guardian that launchd starts from its runtime could not
                    // recover anything: the rollback is stopped once `current` names the old
                    // version again. A new version's Guardian that rolls back is the case of
                    // runtime_switched; a program that does not even answer its version is
                    // refused before activation, and the launcher runs the old version for it.
                    KillPoint{.name = "rolling_back",
                              .step = Step::kRuntimeRestored,
                              .phase = "rolling_back",
                              .failing_core = true},
                    KillPoint{.name = "rolled_back", .phase = "rolled_back", .failing_core = true}),
    [](const testing::TestParamInfo<KillPoint>& point) { return point.param.name; });

// The preparer's steps one by one on the unified install of this build as v0.5.21, with this
// build as v0.5.22 for the package: the new version lies beside the old until it is activated,
// the launcher then runs it, the restore brings the old one back, and the commit leaves only
// the two versions.
TEST_F(GuardianUpdateTest, EachStepOfARealPackageOnTheUnifiedInstall) {
  ASSERT_NO_FATAL_FAILURE(PrepareTheMac());
  ASSERT_NO_FATAL_FAILURE(InstallTheApp());
  const std::string installed = Installed();
  const std::string package = PackageOf(e2e::BuildAsTheNewVersion());
  const guardian::Paths paths = guardian::DefaultPaths();
  const std::string snapshot = paths.Snapshots + "/" + kTx;
  const std::string descriptor = paths.Staging + "/" + kTx + "/guardian-recovery.json";
  const auto listing = [&] {
    return InsideOutput({"sh", "-c",
                         "ls -A /usr/local/bin /Applications '/Library/Application Support/trelm/runtime' " +
                             paths.Snapshots + " " + paths.Staging});
  };
  std::unique_ptr<guardian::PreparedUpdate> prepared;
  const auto step = [&](const std::function<void()>& body) { e2e::InMountsOf(pid_ns_->init(), body); };
  guardian::testing::AnswerCodesignWithTheStandin();
  step([&] {
    ASSERT_TRUE(base::MkdirAll(paths.Staging + "/" + kTx, 0700));
    ASSERT_TRUE(base::MkdirAll(paths.Snapshots, 0700));
    const guardianapi::UpdateRequest request{.TransactionID = kTx,
                                             .FromVersion = "v0.5.21",
                                             .ToVersion = "v0.5.22",
                                             .AssetSHA256 = base::Sha256Hex(package),
                                             .PackagePath = paths.Staging + "/" + kTx + "/package.tgz"};
    auto made = guardian::macOSUpdatePreparer().Prepare(base::Context::Background(), request, package, paths);
    ASSERT_TRUE(made) << made.error().message();
    prepared = std::move(*made);
  });
  ASSERT_NE(prepared, nullptr);
  EXPECT_EQ(InsideOutput({"readlink", kRuntimeLink}), "v0.5.21\n");
  EXPECT_THAT(InsideOutput({kLauncher, "--version"}), HasSubstr("v0.5.21"));
  EXPECT_TRUE(InsideSucceeds({"cmp", "-s", kLauncher, std::string("/usr/local/bin/.trelm-update-") + kTx}))
      << "this build's launcher staged beside the installed one";
  EXPECT_TRUE(InsideSucceeds({"test", "-d", std::string("/Applications/.Trelm.app.update-") + kTx}));
  EXPECT_TRUE(InsideSucceeds({"cmp", "-s", kLauncher, snapshot + "/trelm"}));
  EXPECT_TRUE(InsideSucceeds({"test", "-f", snapshot + "/Trelm.app/Contents/Info.plist"}));
  EXPECT_FALSE(InsideSucceeds({"test", "-e", descriptor})) << "no descriptor before the barrier is bound";

  step([&] { ASSERT_TRUE(prepared->BindBarrierContext({.Gateway = server_ip_, .ServerBypass = {server_ip_ + "/32"}})); });
  EXPECT_EQ(InsideOutput({"stat", "-c", "%a %U", descriptor}), "600 root\n");

  step([&] { ASSERT_TRUE(prepared->Activate()); });
  EXPECT_THAT(InsideOutput({"readlink", kRuntimeLink}), testing::StartsWith("v0.5.22"));
  EXPECT_THAT(InsideOutput({kLauncher, "--version"}), HasSubstr("v0.5.22"));
  EXPECT_THAT(InsideOutput({"cat", "/Applications/Trelm.app/Contents/Info.plist"}), HasSubstr("v0.5.22"));

  step([&] { ASSERT_TRUE(prepared->Restore()); });
  EXPECT_THAT(InsideOutput({kLauncher, "--version"}), HasSubstr("v0.5.21"));
  EXPECT_EQ(Installed(), installed) << "v0.5.21 everywhere again";

  step([&] { ASSERT_TRUE(prepared->Commit()); });
  EXPECT_EQ(Installed(), installed);
  EXPECT_EQ(listing(), "/Applications:\nTrelm.app\n\n/Library/Application Support/trelm/runtime:\ncurrent\nv0.5.21\n"
                       "v0.5.22\n\n/usr/local/bin:\ntrelm\n\n" + paths.Snapshots + ":\n\n" + paths.Staging + ":\n");
}

TEST_F(GuardianUpdateTest, StartsBlockedRefusesUpAndTurnsOff) {
  const std::string before = Tables();
  ASSERT_NO_FATAL_FAILURE(StartCapture());
  ASSERT_NO_FATAL_FAILURE(LeaveAnUpdateNeedingAttention());
  ASSERT_TRUE(InsideSucceeds({"cp", config_, "/etc/trelm/config.yaml"}));
  ASSERT_NO_FATAL_FAILURE(StartGuardian());

  ASSERT_TRUE(e2e::WaitUntil([&] { return Status().value("last_error", "") == "update_restore_failed"; }, 60s))
      << GuardianLog();
  nlohmann::json status = Status();
  EXPECT_EQ(status.value("protection_state", ""), "blocked") << status.dump();
  EXPECT_EQ(status.value("desired", ""), "on");
  EXPECT_NE(Tables(), before) << "the barrier stands";
  EXPECT_FALSE(WebAnswers()) << "nothing gets past the barrier";

  // The owner's commands: root's would install and start a Guardian of their own first.
  auto up = RunInside({"runuser", "-u", e2e::kOwner, "--", TRELM_EXE_PATH, "up"}, 60s);
  ASSERT_TRUE(up) << up.error().message();
  EXPECT_FALSE(up->Success()) << up->output;
  EXPECT_THAT(up->output, HasSubstr("update_needs_attention"));
  EXPECT_EQ(Status().value("protection_state", ""), "blocked");

  auto down = RunInside({"runuser", "-u", e2e::kOwner, "--", TRELM_EXE_PATH, "down"}, 60s);
  ASSERT_TRUE(down) << down.error().message();
  EXPECT_TRUE(down->Success()) << down->output << GuardianLog();
  // Off, and still showing the update only the user can settle.
  status = Status();
  EXPECT_EQ(status.value("desired", ""), "off") << status.dump();
  EXPECT_EQ(status.value("protection_state", ""), "needs_attention") << status.dump();
  EXPECT_EQ(status.value("last_error", ""), "update_restore_failed") << status.dump();
  EXPECT_EQ(Tables(), before) << GuardianLog();

  ASSERT_TRUE(capture_->Stop()) << capture_->Messages();
  EXPECT_THAT(capture_->Leaks({server_ip_}), testing::IsEmpty()) << GuardianLog();
}

// A damaged journal holds the Mac behind the barrier; `trelm down` frees it for good: the
// recovery passes stop, the status stays off, no blocking route is left, names resolve and
// pages load, and a Guardian started again with protection off keeps it so.
TEST_F(GuardianUpdateTest, ADamagedJournalIsTurnedOffForGood) {
  const std::string before = Tables();
  ASSERT_NO_FATAL_FAILURE(ProtectAnInstalledMac());
  ASSERT_TRUE(InsideSucceeds({"sh", "-c", "printf 'not json' > /var/lib/trelm/update/transaction.json"}));
  const auto kill_guardian = [&] {
    const pid_t guardian = HostPID(pid_ns_->init(), GuardianJobPID());
    ASSERT_GT(guardian, 0);
    ASSERT_EQ(::kill(guardian, SIGKILL), 0);
    ASSERT_TRUE(e2e::WaitUntil([&] { return HostPID(pid_ns_->init(), GuardianJobPID()) != guardian; }, 30s));
  };
  ASSERT_NO_FATAL_FAILURE(kill_guardian());
  ASSERT_TRUE(e2e::WaitUntil(
      [&] {
        const nlohmann::json status = StatusWhileRestarting();
        return status.value("last_error", "") == "update_journal_malformed" &&
               status.value("protection_state", "") == "blocked";
      },
      60s))
      << StatusWhileRestarting().dump() << LaunchdLog();
  EXPECT_NE(Tables(), before) << "the barrier stands";

  auto down = RunInside({kLauncher, "down"}, 100s);
  ASSERT_TRUE(down) << down.error().message();
  EXPECT_TRUE(down->Success()) << down->output << LaunchdLog();
  EXPECT_THAT(down->output, HasSubstr("network restored")) << down->output;
  // Long enough for several retries of a recovery pass that would have put the barrier back.
  const auto stays_off = [&](std::string_view when) {
    for (int round = 0; round < 20; ++round) {
      const nlohmann::json status = Status();
      ASSERT_EQ(status.value("protection_state", ""), "off") << when << " " << status.dump() << LaunchdLog();
      ASSERT_EQ(status.value("desired", ""), "off") << when << " " << status.dump();
      ASSERT_EQ(Tables(), before) << when << ": every table as before up, no blocking route\n" << LaunchdLog();
      std::this_thread::sleep_for(500ms);
    }
  };
  ASSERT_NO_FATAL_FAILURE(stays_off("after down"));
  ASSERT_TRUE(capture_->Stop()) << capture_->Messages();
  EXPECT_THAT(capture_->Leaks({server_ip_}), testing::IsEmpty()) << LaunchdLog();
  FollowResolverFile();
  EXPECT_TRUE(Fetches()) << "a fetch by name, direct now\n" << LaunchdLog();

  ASSERT_NO_FATAL_FAILURE(kill_guardian());
  ASSERT_TRUE(e2e::WaitUntil(
      [&] { return StatusWhileRestarting().value("last_error", "") == "update_journal_malformed"; }, 60s))
      << StatusWhileRestarting().dump() << LaunchdLog();
  ASSERT_NO_FATAL_FAILURE(stays_off("after a restart with protection off"));
  FollowResolverFile();
  EXPECT_TRUE(Fetches()) << "a fetch by name after the restart\n" << LaunchdLog();
}

// `trelm update --package-file` checks what it is handed as an update from the release site is
// checked: a bundle without a code signature, and programs that are text whose digests the
// release record names, are refused with the reason and nothing installed changes.
TEST_F(GuardianUpdateTest, ALocalPackageThatIsNotAReleaseReplacesNothing) {
  ASSERT_NO_FATAL_FAILURE(PrepareTheMac());
  ASSERT_NO_FATAL_FAILURE(InstallTheApp());
  const auto tree = [&] {
    return InsideOutput({"sh", "-c",
                         "cd / && find '/Library/Application Support/trelm' /Applications /usr/local/bin "
                         "/Library/LaunchDaemons -exec stat -c '%n %a %u %F' {} + | sort && "
                         "find '/Library/Application Support/trelm' /Applications /usr/local/bin /Library/LaunchDaemons "
                         "-type f -exec sha256sum {} + | sort; readlink '" + std::string(kRuntimeLink) + "'"});
  };
  const std::string before = tree();
  ASSERT_THAT(before, HasSubstr("/usr/local/bin/trelm"));
  struct Case {
    std::string name;
    std::string package;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"programs that are 14 bytes of text", PackageOf("echo trelm-cli"),
       "the package's trelm-cli is not a program, so nothing was replaced"},
      {"a bundle without a code signature", PackageOf(e2e::BuildAsTheNewVersion(), "", false),
       "the new Trelm.app failed its signature check, so nothing was replaced: the bundle carries no code signature "
       "(no Contents/_CodeSignature/CodeResources)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = dir_.Join("local-package.tgz");
    ASSERT_TRUE(base::WriteFileAtomic(file, c.package, {.mode = 0644}));
    auto update = RunInside({kLauncher, "update", "--package-file", file}, 120s);
    ASSERT_TRUE(update) << update.error().message();
    EXPECT_FALSE(update->Success()) << update->output;
    EXPECT_THAT(update->output, HasSubstr(c.refusal));
    EXPECT_THAT(update->output, testing::Not(HasSubstr("updated to"))) << update->output;
    EXPECT_EQ(tree(), before) << "nothing installed changed";
    auto version = RunInside({kLauncher, "--version"}, 30s);
    ASSERT_TRUE(version && version->Success()) << (version ? version->output : version.error().message());
    EXPECT_EQ(version->output, "trelm version v0.5.21\n");
  }
}

// A new version whose program exits at once in every role is refused before anything points
// at it: the Guardian starts the staged program as root and it does not answer its version.
// The Mac stays protected on the running version, nothing is replaced, and the command says
// what it means and what to do.
TEST_F(GuardianUpdateTest, ANewVersionThatCannotRunIsRefusedBeforeTheHandOver) {
  const std::string before = Tables();
  ASSERT_NO_FATAL_FAILURE(ProtectAnInstalledMac());
  ASSERT_NO_FATAL_FAILURE(StartTraffic());
  const std::string installed = Installed();
  const std::string file = dir_.Join("broken-package.tgz");
  ASSERT_TRUE(base::WriteFileAtomic(file, PackageOf(base::ReadFile("/bin/false").value_or("")), {.mode = 0644}));

  auto update = RunInside({kLauncher, "update", "--package-file", file}, 240s);
  ASSERT_TRUE(update) << update.error().message();
  EXPECT_FALSE(update->Success()) << update->output;
  EXPECT_THAT(update->output, HasSubstr("update_package_not_runnable")) << update->output << LaunchdLog();
  EXPECT_THAT(update->output, HasSubstr("Guardian refused the update before switching anything"));
  EXPECT_THAT(LaunchdLog(), testing::Not(HasSubstr("\"phase\":\"activating\""))) << "never activated";
  const nlohmann::json status = Status();
  EXPECT_EQ(status.value("protection_state", ""), "protected") << status.dump();
  EXPECT_EQ(status.value("core_version", ""), "v0.5.21");
  EXPECT_EQ(Installed(), installed) << "nothing replaced";
  EXPECT_FALSE(InsideSucceeds({"test", "-e", "/var/lib/trelm/update/transaction.json"})) << "no journal left";
  EXPECT_EQ(InsideOutput({"ls", "/Library/Application Support/trelm/runtime"}), "current\nv0.5.21\n")
      << "the refused version is not kept";
  auto version = RunInside({kLauncher, "--version"}, 30s);
  ASSERT_TRUE(version && version->Success());
  EXPECT_EQ(version->output, "trelm version v0.5.21\n");
  ExpectTrafficGoesThroughAgain();
  ExpectDownGivesTheTablesBackWithNothingLeaked(before);
}

// The direct install of `trelm update --package-file` (protection off) SIGKILLed at moments
// spread over its whole run, each time run again to the end: every rerun installs the new
// version, and no temporary folder or file of any run is left behind.
TEST_F(GuardianUpdateTest, AKilledDirectUpdateLeavesNothingOfItselfAfterTheRerun) {
  ASSERT_NO_FATAL_FAILURE(PrepareTheMac());
  ASSERT_NO_FATAL_FAILURE(InstallTheApp());
  const std::string file = dir_.Join("package.tgz");
  ASSERT_TRUE(base::WriteFileAtomic(file, PackageOf(e2e::BuildAsTheNewVersion()), {.mode = 0644}));
  const std::string folders =
      "ls -A /var/lib/trelm /Applications /Library/LaunchDaemons /usr/local/bin '/Library/Application Support/trelm/runtime'";
  const auto has_leftover = [](const std::string& listing) {
    for (const char* name : {".trelm-update-app-", ".trelm-app-stage-", ".com.orvane.trelm.guard.plist-", ".tmp"}) {
      if (listing.find(name) != std::string::npos) return true;
    }
    return false;
  };
  constexpr int kRounds = 16;
  int killed = 0;
  int left_by_a_kill = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    std::atomic<bool> done{false};
    base::ProcessSpec spec = Inside({kLauncher, "update", "--package-file", file});
    auto started = base::Process::Start(base::Context::Background(), std::move(spec));
    ASSERT_TRUE(started) << started.error().message();
    const pid_t wrapper = (*started)->pid();
    std::this_thread::sleep_for(std::chrono::milliseconds(30 + 40 * round));
    // nsenter forks the program into the namespace: its first child is the update.
    if (const pid_t child = e2e::FirstChild(wrapper); child > 0 && ::kill(child, SIGKILL) == 0) ++killed;
    (void)(*started)->Wait();
    if (has_leftover(InsideOutput({"sh", "-c", folders}))) ++left_by_a_kill;

    auto rerun = RunInside({kLauncher, "update", "--package-file", file}, 120s);
    ASSERT_TRUE(rerun) << rerun.error().message();
    ASSERT_TRUE(rerun->Success()) << rerun->output;
    EXPECT_THAT(rerun->output, HasSubstr("trelm updated to v0.5.22"));
    const std::string listing = InsideOutput({"sh", "-c", folders});
    EXPECT_FALSE(has_leftover(listing)) << listing;
    auto version = RunInside({kLauncher, "--version"}, 30s);
    ASSERT_TRUE(version && version->Success());
    EXPECT_EQ(version->output, "trelm version v0.5.22\n");
  }
  std::printf("direct updates killed: %d of %d (the rest had ended); a kill left temporary entries %d times, "
              "and the rerun removed them every time\n", killed, kRounds, left_by_a_kill);
  EXPECT_GT(killed, kRounds / 2) << "the kills fall inside the runs";
}

}  // namespace
}  // namespace trelm
