// `sudo trelm update` on the unified layout against the tests' HTTPS release site, in a mount
// namespace holding a unified install of v0.5.21 with protection off and a user at the console:
// the verified macOS package of v0.5.22 installed directly (Trelm.app, the runtime's current
// version, the launcher) and the user's menu-bar agent started again from the new bundle, and
// a replayed older release, a forced reinstall of it, a damaged package or a package download
// that stalls mid-way installing nothing at all; with protection on, the package staged as the Guardian's checks
// expect and handed to it over its socket (a stand-in Guardian here, answering as this build's
// Guardian does and as one that committed).
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/dir.h"
#include "base/file.h"
#include "base/http.h"
#include "base/http_server.h"
#include "base/process.h"
#include "console_user.h"
#include "guardianapi/requests.h"
#include "install/unified_install.h"
#include "private_mounts.h"
#include "release/release.h"
#include "support/netns.h"
#include "support/release_site.h"
#include "trelm_app_bundle.h"
#include "trelm_test_paths.h"
#include "wait_until.h"

namespace trelm::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kApp = "/Applications/Trelm.app";
const std::string kPackageName = "trelm-macos-amd64.tar.gz";
const std::string kMenuStarts = kConsoleHome + "/menu-starts";
const std::string kMenuAgent = kConsoleHome + "/Library/LaunchAgents/com.orvane.trelm.menu.plist";
const std::string kMenuTarget = "gui/" + std::to_string(kConsoleUID) + "/com.orvane.trelm.menu";

// Every file under the roots with its mode and digest, and every link with its target.
std::map<std::string, std::string> Installed(const std::vector<std::string>& roots) {
  std::map<std::string, std::string> entries;
  for (const auto& root : roots) {
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      struct stat st{};
      ::lstat(entry.path().c_str(), &st);
      std::string shown = std::to_string(st.st_mode);
      if (S_ISREG(st.st_mode)) shown += " " + base::Sha256Hex(base::ReadFile(entry.path().string()).value_or("?"));
      if (S_ISLNK(st.st_mode)) shown += " -> " + fs::read_symlink(entry.path()).string();
      entries[entry.path().string()] = shown;
    }
  }
  return entries;
}

class UnifiedUpdateE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::SkipUnlessRoot();
    if (IsSkipped()) return;
    auto ns = testsupport::NetNamespace::Create();
    ASSERT_TRUE(ns) << ns.error().message();
    ns_ = std::move(*ns);
    auto site = testsupport::ReleaseSite::Start(*ns_);
    if (!site && site.error().message() == "nginx is not installed") GTEST_SKIP() << "nginx is not installed";
    ASSERT_TRUE(site) << site.error().message();
    site_ = std::move(*site);
    for (const std::string version : {"v0.5.21", "v0.5.22", "v0.5.20"}) {
      const std::string bundle = dir_.Join(version + "/trelm-macos-amd64/Trelm.app");
      BuildTrelmApp({.path = bundle, .version = version, .menu_starts = kMenuStarts});
      // Signed as a release is: the update refuses an unsigned bundle.
      auto signed_bundle = base::RunProcess(base::Context::Background(),
                                            {.path = TRELM_MACOS_STANDIN_PATH, .args = {"codesign", "--sign", "-", bundle}});
      ASSERT_TRUE(signed_bundle && signed_bundle->Success());
    }
    // Each release also carries the single executable of the legacy layout.
    ASSERT_TRUE(base::MkdirAll(dir_.Join("legacy"), 0755));
    ASSERT_TRUE(base::WriteFileAtomic(dir_.Join("legacy/trelm"), "#!/bin/sh\necho legacy\n", {.mode = 0755}));
    const std::string legacy = Archive(dir_.Join("legacy"), "trelm", dir_.Join("legacy.tar.gz"));
    for (const std::string version : {"v0.5.22", "v0.5.20"}) {
      packages_[version] = Archive(dir_.Join(version), "trelm-macos-amd64", dir_.Join(version + ".tar.gz"));
      site_->Publish(version, {{"darwin/amd64", "trelm-darwin-amd64.tar.gz", legacy}},
                     {{"darwin/amd64", kPackageName, packages_[version]}});
    }
    site_->SetLatest("v0.5.22");
  }

  static std::string Archive(const std::string& folder, const std::string& entry, const std::string& to) {
    auto made = base::RunProcess(base::Context::Background(), {.path = "tar", .args = {"-C", folder, "--use-compress-program=gzip -1", "-cf", to, entry}});
    EXPECT_TRUE(made && made->Success());
    return base::ReadFile(to).value_or("");
  }

  // The unified install of v0.5.21 with the console user's menu-bar agent loaded and running
  // in the user's GUI domain; the agent is booted out at the end.
  void Inside(const std::function<void()>& body) {
    InPrivateMounts({"/Applications", "/Library", "/usr/local/bin", "/Users", "/var/log", "/var/lib/trelm",
                     "/var/run/trelm", "/var/run/macos-standin"},
                    [&] {
      ASSERT_NO_FATAL_FAILURE(AddTheConsoleUser(accounts_));
      ASSERT_NO_FATAL_FAILURE(LogInAtTheConsole());
      ASSERT_TRUE(base::WriteFileAtomic(kMenuStarts, "", {.mode = 0666}));
      fs::create_directories("/Library/LaunchDaemons");
      auto installed = install::UnifiedInstall({.BundlePath = dir_.Join("v0.5.21/trelm-macos-amd64/Trelm.app"),
                                                .ConsoleHome = kConsoleHome,
                                                .ConsoleUID = static_cast<int>(kConsoleUID),
                                                .ConsoleGID = static_cast<int>(kConsoleUID)});
      ASSERT_TRUE(installed) << installed.error().message();
      const auto loaded = Launchctl({"asuser", std::to_string(kConsoleUID), "launchctl", "bootstrap",
                                     "gui/" + std::to_string(kConsoleUID), kMenuAgent});
      ASSERT_EQ(loaded.exit_code, 0) << loaded.error_output;
      body();
      (void)Launchctl({"bootout", kMenuTarget});
    });
  }

  static base::ProcessResult Launchctl(std::vector<std::string> args) {
    args.insert(args.begin(), "launchctl");
    return RunProgram({.path = TRELM_MACOS_STANDIN_PATH, .args = std::move(args)});
  }
  // Each start of the menu stand-in: its PID and its bundle's version.
  static std::vector<std::pair<long, std::string>> MenuStarts() {
    std::vector<std::pair<long, std::string>> starts;
    std::istringstream lines(base::ReadFile(kMenuStarts).value_or(""));
    long pid = 0;
    std::string version;
    while (lines >> pid >> version) starts.emplace_back(pid, version);
    return starts;
  }
  // The PID launchd's record gives the running agent, 0 when none runs.
  static long MenuAgentPID() {
    const auto printed = Launchctl({"print", kMenuTarget});
    const auto at = printed.output.find("\tpid = ");
    return printed.exit_code != 0 || at == std::string::npos ? 0 : std::atol(printed.output.c_str() + at + 7);
  }
  static bool Runs(long pid) { return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) == 0 && !IsZombie(pid); }
  static bool IsZombie(long pid) {
    const auto stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat").value_or("");
    return stat.find(") Z") != std::string::npos;
  }

  base::ProcessResult Update(std::vector<std::string> flags = {}) {
    flags.insert(flags.begin(), "update");
    // Downloading, verifying and installing a full package: a busy machine takes well over the
    // default limit of a namespace command.
    auto ran = ns_->Run(
        {.path = TRELM_TESTKEY_EXE_PATH, .args = std::move(flags), .env_add = {"TRELM_MACOS_STANDIN=" TRELM_MACOS_STANDIN_PATH}},
        std::chrono::seconds(180));
    EXPECT_TRUE(ran) << ran.error().message();
    return ran ? *ran : base::ProcessResult{};
  }

  static std::string CurrentRuntime() {
    return fs::read_symlink(std::string(install::kRuntimeRoot) + "/current").string();
  }

  std::vector<std::string> Roots() const { return {"/Applications", "/Library", "/usr/local/bin", "/var/lib/trelm"}; }

  std::unique_ptr<testsupport::NetNamespace> ns_;
  std::unique_ptr<testsupport::ReleaseSite> site_;
  base::TempDir dir_;
  base::TempDir accounts_;
  std::map<std::string, std::string> packages_;
};

TEST_F(UnifiedUpdateE2ETest, ProtectionOffTakesTheDirectRouteToTheNewRelease) {
  Inside([&] {
    ASSERT_EQ(CurrentRuntime(), "v0.5.21");
    ASSERT_TRUE(WaitUntil([] { return MenuStarts().size() == 1; }, std::chrono::seconds(10)));
    const auto [old_menu, old_version] = MenuStarts()[0];
    ASSERT_EQ(old_version, "v0.5.21");
    ASSERT_EQ(MenuAgentPID(), old_menu);
    const auto ran = Update();
    ASSERT_EQ(ran.exit_code, 0) << ran.output << ran.error_output;
    EXPECT_THAT(ran.output, HasSubstr("Latest version: v0.5.22 (verified)\n⏳ Downloading the full macOS package " +
                                      kPackageName + "…\n"));
    EXPECT_THAT(ran.output, HasSubstr("1/2 verifying and installing the new version…\n"));
    EXPECT_THAT(ran.output, HasSubstr("2/2 done ✅ trelm updated to v0.5.22 (protection was off, so the network was "
                                      "unaffected)\n"));
    EXPECT_THAT(ran.error_output, HasSubstr("⏳ downloaded ")) << "progress on standard error";
    EXPECT_EQ(CurrentRuntime(), "v0.5.22");
    auto info = release::Load(kApp + "/Contents/Resources/release.json");
    ASSERT_TRUE(info) << info.error().message();
    EXPECT_EQ(info->Version, "v0.5.22");
    EXPECT_EQ(base::ReadFile("/usr/local/bin/trelm").value_or(""), base::ReadFile(TRELM_BRIDGE_PATH).value_or("?"));
    for (const auto& entry : fs::directory_iterator("/var/lib/trelm")) {
      EXPECT_FALSE(entry.path().filename().string().starts_with(".trelm-update-app-")) << entry.path();
    }

    // The console user's menu runs again, from the new bundle, as that user.
    EXPECT_THAT(ran.output, Not(HasSubstr("the menu bar could not be reloaded")));
    EXPECT_FALSE(Runs(old_menu)) << "the old menu was ended\n" << ran.output;
    const long menu = MenuAgentPID();
    const auto starts = MenuStarts();
    ASSERT_GE(starts.size(), 2u) << base::ReadFile(kMenuStarts).value_or("");
    EXPECT_EQ(starts.back(), std::make_pair(menu, std::string("v0.5.22")));
    for (std::size_t i = 1; i < starts.size(); ++i) EXPECT_EQ(starts[i].second, "v0.5.22") << "start " << i;
    EXPECT_THAT(base::ReadFile("/proc/" + std::to_string(menu) + "/status").value_or(""),
                HasSubstr("\nUid:\t" + std::to_string(kConsoleUID) + "\t"));
  });
}

// The Guardian's "/v1/update-check" (of a Guardian of the test-key build, which trusts this
// site) says what `trelm update --check --json` says, for a newer latest release and for an
// older one.
TEST_F(UnifiedUpdateE2ETest, TheGuardiansUpdateCheckAgreesWithTheCommand) {
  Inside([&] {
    // A server the Guardian never dials: protection stays off.
    const std::string config = dir_.Join("config.yaml");
    ASSERT_TRUE(base::WriteFileAtomic(config, "server: \"ss://YWVzLTI1Ni1nY206c2VjcmV0@127.0.0.1:8388#test\"\n"));
    for (const std::string latest : {"v0.5.22", "v0.5.20"}) {
      SCOPED_TRACE(latest);
      site_->SetLatest(latest);
      const std::string want = R"({"current":"v0.5.21","latest":")" + latest + R"(","available":)" +
                               (latest == "v0.5.22" ? "true" : "false") + R"(,"verified":true})";
      const auto command = Update({"--check", "--json"});
      EXPECT_EQ(command.exit_code, 0) << command.error_output;
      EXPECT_THAT(command.output, testing::EndsWith(want + "\n"));

      // Each Guardian keeps its answer for an hour: a new one for each latest release.
      auto guardian = ns_->Start({.path = TRELM_TESTKEY_EXE_PATH,
                                  .args = {"guardian", "--config", config, "--log-file", "/var/lib/trelm/guardian.log"},
                                  .env_add = {"TRELM_MACOS_STANDIN=" TRELM_MACOS_STANDIN_PATH}});
      ASSERT_TRUE(guardian) << guardian.error().message();
      std::string answer;
      const bool answered = WaitUntil(
          [&] {
            auto asked = ns_->Run({.path = "curl",
                                   .args = {"-sS", "--max-time", "25", "--unix-socket", "/var/run/trelm/guardian.sock",
                                            "http://local/v1/update-check"}},
                                   std::chrono::seconds(30));
            answer = asked ? asked->output + asked->error_output : asked.error().message();
            return asked && asked->Success() && !asked->output.empty();
          },
          std::chrono::seconds(40));
      EXPECT_TRUE(answered) << base::ReadFile("/var/lib/trelm/guardian.log").value_or("") << answer;
      EXPECT_EQ(answer, want + "\n");
      (void)(*guardian)->Signal(SIGTERM);
      (void)(*guardian)->Wait();
      (void)::unlink("/var/run/trelm/guardian.sock");
    }
  });
}

TEST_F(UnifiedUpdateE2ETest, AnOlderReleaseOrADamagedPackageInstallsNothing) {
  Inside([&] {
    const auto before = Installed(Roots());
    site_->SetLatest("v0.5.20");
    const auto plain = Update();
    EXPECT_EQ(plain.exit_code, 0) << plain.error_output;
    EXPECT_THAT(plain.output, HasSubstr("✅ Already up to date, nothing to do.\n"));
    const auto forced = Update({"--force"});
    EXPECT_EQ(forced.exit_code, 1);
    EXPECT_THAT(forced.error_output,
                HasSubstr("the latest release v0.5.20 is older than this trelm v0.5.21; trelm does not downgrade itself"));
    EXPECT_EQ(Installed(Roots()), before);

    site_->SetLatest("v0.5.22");
    std::string damaged = packages_["v0.5.22"];
    damaged[damaged.size() / 2] ^= 0x01;
    site_->Put("v0.5.22/" + kPackageName, damaged);
    const auto refused = Update();
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_THAT(refused.error_output,
                HasSubstr("the full macOS package failed verification (aborted; nothing was replaced): "));
    EXPECT_EQ(Installed(Roots()), before);
  });
}

// The package's reply announces its whole length, delivers half and then nothing while the
// connection stays open: the transfer's own stall guard ends the run after its 60 s with the
// stall message, and not one file under the installed folders or the state folder is new,
// gone or changed (no staging, no work folder, no side entry).
TEST_F(UnifiedUpdateE2ETest, ADownloadThatStallsMidwayEndsByItsGuardAndInstallsNothing) {
  Inside([&] {
    const auto before = Installed(Roots());
    ASSERT_TRUE(site_->StallAfter("v0.5.22/" + kPackageName, packages_["v0.5.22"].size() / 2));
    const auto started = std::chrono::steady_clock::now();
    const auto stalled = Update();
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(stalled.exit_code, 1) << stalled.output << stalled.error_output;
    EXPECT_THAT(stalled.output, HasSubstr("⏳ Downloading the full macOS package " + kPackageName + "…\n"));
    EXPECT_THAT(stalled.error_output,
                HasSubstr("download stalled: no data received for a while — check the network and try again"));
    EXPECT_THAT(stalled.error_output, HasSubstr("(50%)\n")) << "half of the package came, once announced";
    EXPECT_THAT(stalled.error_output, Not(HasSubstr("(100%)")));
    EXPECT_GE(took, std::chrono::seconds(60)) << "nothing but the 60 s guard ends a connection that stays open";
    EXPECT_EQ(Installed(Roots()), before);
    EXPECT_EQ(CurrentRuntime(), "v0.5.21");
  });
}

// A Guardian on its socket that protects with Core v0.5.21 and answers an update with
// `answer`, after checking the staged package where the request points.
struct standInGuardian {
  std::unique_ptr<base::http::Server> server;
  std::vector<nlohmann::json> requests;
  std::vector<std::string> problems;

  explicit standInGuardian(base::http::Response answer) {
    auto listening = base::http::Server::ListenUnix("/var/run/trelm/guardian.sock");
    EXPECT_TRUE(listening) << listening.error().message();
    if (!listening) return;
    server = std::move(*listening);
    server->Serve(base::Context::Background(), [this, answer](const base::Context&, const base::http::Request& r) {
      if (r.path == "/v1/status") {
        return base::http::JsonResponse(200, R"({"desired":"on","protection_state":"protected","core_version":"v0.5.21","guardian_version":"v0.5.21"})");
      }
      if (r.path != "/v1/update" || r.method != "POST") return base::http::NotFoundResponse();
      const auto request = nlohmann::json::parse(r.body, nullptr, false);
      requests.push_back(request);
      Inspect(request);
      return answer;
    });
  }

  void Inspect(const nlohmann::json& request) {
    const std::string path = request.value("package_path", "");
    const std::string folder = fs::path(path).parent_path().string();
    struct stat st{};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_mode & 07777) != 0700) {
      problems.push_back("the staging folder is not a 0700 folder");
    }
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 07777) != 0600 || st.st_uid != 0) {
      problems.push_back("the package is not a regular 0600 file of root's");
    }
    if (base::Sha256Hex(base::ReadFile(path).value_or("")) != request.value("asset_sha256", "")) {
      problems.push_back("the package is not what the request names");
    }
    if (!folder.starts_with("/var/lib/trelm/update/staging/update-")) problems.push_back("staged elsewhere: " + folder);
  }
};

TEST_F(UnifiedUpdateE2ETest, ProtectionOnStagesThePackageAndHandsItToTheGuardian) {
  Inside([&] {
    const auto before = Installed({"/Applications", "/Library", "/usr/local/bin"});
    {
      // This build's Guardian refuses the hand-over: the staging stays for it, nothing is installed.
      standInGuardian guardian(base::http::JsonResponse(
          500, R"({"error":"update hand-over is not available in this build","code":"update_unavailable"})"));
      const auto refused = Update();
      EXPECT_EQ(refused.exit_code, 1);
      EXPECT_THAT(refused.output, HasSubstr("1/4 prepared: the package is verified and staged\n2/4 updating: the "
                                            "network may pause briefly, and trelm reconnects by itself…\n"));
      EXPECT_THAT(refused.output, HasSubstr("! the update was not finalized: /var/lib/trelm/update/staging/update-"));
      EXPECT_THAT(refused.error_output, HasSubstr("the update failed: "));
      EXPECT_THAT(refused.error_output, HasSubstr("; run trelm status and trelm doctor to check the state of your "
                                                  "protection"));
      ASSERT_EQ(guardian.requests.size(), 1u);
      EXPECT_EQ(guardian.requests[0].value("from_version", ""), "v0.5.21");
      EXPECT_EQ(guardian.requests[0].value("to_version", ""), "v0.5.22");
      EXPECT_FALSE(guardian.requests[0].contains("app_path"));
      EXPECT_THAT(guardian.problems, ::testing::IsEmpty());
      EXPECT_TRUE(fs::exists(guardian.requests[0].value("package_path", "")));
      EXPECT_EQ(Installed({"/Applications", "/Library", "/usr/local/bin"}), before);
    }
    (void)::unlink("/var/run/trelm/guardian.sock");
    {
      standInGuardian guardian(base::http::JsonResponse(
          200, R"({"from_version":"v0.5.21","to_version":"v0.5.22","phase":"committed","core_activated":true,"rolled_back":false,"protection_state":"protected"})"));
      const auto committed = Update();
      EXPECT_EQ(committed.exit_code, 0) << committed.error_output;
      EXPECT_THAT(committed.output, HasSubstr("3/4 reconnected (protection_state=protected)\n4/4 done ✅ trelm updated "
                                              "to v0.5.22\n"));
      ASSERT_EQ(guardian.requests.size(), 1u);
      EXPECT_THAT(guardian.problems, ::testing::IsEmpty());
      EXPECT_FALSE(fs::exists(fs::path(guardian.requests[0].value("package_path", "")).parent_path()))
          << "a settled update's staging is removed";
    }
  });
}

}  // namespace
}  // namespace trelm::e2e
