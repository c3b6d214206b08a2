// The automatic update of a Linux Guardian service, through a driver that runs the Guardian's
// loop with the product's hooks for "linux" (TRELM_AUTO_UPDATE_INTERVAL=1s) against the tests'
// HTTPS release site: the loop starts `update --auto-run` detached with its own log, the run
// keeps a copy, swaps the executable in a private prefix and restarts the Guardian through a
// `systemctl` stand-in, and records "installed"; a release whose Guardian never comes up is put
// back and recorded "rolled_back"; a run killed right after the swap is resumed by the loop and
// converges.
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <map>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "base/dir.h"
#include "base/file.h"
#include "base/process.h"
#include "private_mounts.h"
#include "support/netns.h"
#include "support/release_site.h"
#include "trelm_test_paths.h"

namespace trelm::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

const std::string kDriver = TRELM_BINARY_DIR "/tests/e2e/autoupdate-driver";
const std::string kState = "/var/lib/trelm/auto-update.json";
const std::string kLog = "/var/log/trelm-auto-update.log";

class LinuxAutoUpdateE2ETest : public ::testing::Test {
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
    // v0.5.22's Guardian protects on its version; v0.5.23's runs but needs the user.
    Release("v0.5.22", "#!/bin/sh\nexec " + kDriver + " \"$@\" --report-version v0.5.22\n");
    Release("v0.5.23", "#!/bin/sh\nexec " + kDriver + " \"$@\" --report-version v0.5.23 --needs-attention\n");
    ASSERT_TRUE(base::MkdirAll(dir_.Join("bin"), 0755));
    // The service manager's restart: the running Guardian stopped, the executable started again.
    ASSERT_TRUE(base::WriteFileAtomic(dir_.Join("bin/systemctl"),
                                      "#!/bin/sh\n[ \"$1 $2\" = \"restart trelm.service\" ] || exit 1\n"
                                      "echo \"$*\" >> " + dir_.Join("systemctl.log") + "\n"
                                      "if [ -f /var/run/trelm/guardian.pid ]; then kill \"$(cat /var/run/trelm/guardian.pid)\" "
                                      "2>/dev/null; sleep 0.2; fi\n"
                                      "setsid " + exe_ + " guardian --config /etc/trelm/config.yaml </dev/null >/dev/null 2>&1 &\n"
                                      "echo $! > /var/run/trelm/guardian.pid\n",
                                      {.mode = 0755}));
  }

  void Release(const std::string& tag, const std::string& executable) {
    const std::string folder = dir_.Join(tag);
    ASSERT_TRUE(base::MkdirAll(folder, 0755));
    ASSERT_TRUE(base::WriteFileAtomic(folder + "/trelm", executable, {.mode = 0755}));
    auto made = base::RunProcess(base::Context::Background(),
                                 {.path = "tar", .args = {"-C", folder, "-czf", folder + ".tar.gz", "trelm"}});
    ASSERT_TRUE(made && made->Success());
    releases_[tag] = executable;
    site_->Publish(tag, {{"linux/amd64", "trelm-linux-amd64.tar.gz", base::ReadFile(folder + ".tar.gz").value_or("")}});
  }

  void Inside(const std::function<void()>& body) {
    InPrivateMounts({"/var/lib/trelm", "/var/log", "/var/run/trelm", "/etc/systemd/system"}, [&] {
      ASSERT_TRUE(base::MkdirAll(dir_.Join("prefix/bin"), 0755));
      ASSERT_TRUE(base::WriteFileAtomic(exe_, base::ReadFile(kDriver).value_or(""), {.mode = 0755}));
      ASSERT_TRUE(base::WriteFileAtomic("/etc/systemd/system/trelm.service",
                                        "[Service]\nExecStart=" + exe_ + " guardian --config /etc/trelm/config.yaml\n",
                                        {.mode = 0644}));
      body();
      // The Guardian the stand-in started last.
      if (auto pid = base::ReadFile("/var/run/trelm/guardian.pid")) ::kill(std::stoi(*pid), SIGKILL);
    });
  }

  // The loop of a Guardian that first saw `latest` two days ago, run until the state records
  // `result` or a minute passes.
  static std::string Ago(std::chrono::seconds age) {
    const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() - age);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&t));
    return stamp;
  }

  static std::string StateText(const std::string& latest, std::chrono::seconds seen_ago, const std::string& in_flight = "") {
    return fmt::format(R"({{"latest":"{}","latest_seen_at":"{}","last_at":"0001-01-01T00:00:00Z"{}}})", latest,
                       Ago(seen_ago), in_flight);
  }

  nlohmann::json RunLoopUntil(const std::string& latest, const std::string& result,
                              std::chrono::seconds seen_ago = 48h, const std::function<void()>& once_running = {}) {
    EXPECT_TRUE(base::WriteFileAtomic(kState, StateText(latest, seen_ago)));
    site_->SetLatest(latest);
    auto restarted = base::RunProcess(base::Context::Background(), {.path = dir_.Join("bin/systemctl"), .args = {"restart", "trelm.service"}});
    EXPECT_TRUE(restarted && restarted->Success());
    auto loop = ns_->Start({.path = exe_,
                            .args = {"loop"},
                            .env_add = {"TRELM_AUTO_UPDATE_INTERVAL=1s", "PATH=" + dir_.Join("bin") + ":/usr/sbin:/usr/bin:/sbin:/bin"},
                            .stdout_to = base::Output::Discard(),
                            .stderr_to = base::Output::Discard()});
    EXPECT_TRUE(loop) << loop.error().message();
    if (once_running) {
      std::this_thread::sleep_for(500ms);
      once_running();
    }
    nlohmann::json state;
    for (int i = 0; i < 600; ++i) {
      state = nlohmann::json::parse(base::ReadFile(kState).value_or("{}"), nullptr, false);
      if (state.is_object() && state.value("last_result", "") == result) break;
      std::this_thread::sleep_for(100ms);
    }
    // The run removes its copy right after it records the outcome.
    for (int i = 0; i < 50 && fs::exists(exe_ + ".rollback"); ++i) std::this_thread::sleep_for(100ms);
    return state;
  }

  std::unique_ptr<testsupport::NetNamespace> ns_;
  std::unique_ptr<testsupport::ReleaseSite> site_;
  base::TempDir dir_;
  // The service's executable, in a prefix of the test's own.
  std::string exe_ = dir_.Join("prefix/bin/trelm");
  std::map<std::string, std::string> releases_;
};

TEST_F(LinuxAutoUpdateE2ETest, TheLoopStartsTheRunWhichInstallsAndRestartsTheGuardian) {
  Inside([&] {
    const auto state = RunLoopUntil("v0.5.22", "installed");
    EXPECT_EQ(state.value("last_result", ""), "installed") << state.dump() << base::ReadFile(kLog).value_or("");
    EXPECT_EQ(state.value("last_version", ""), "v0.5.22");
    EXPECT_FALSE(state.contains("in_flight"));
    EXPECT_EQ(base::ReadFile(exe_).value_or(""), releases_["v0.5.22"]);
    EXPECT_FALSE(fs::exists(exe_ + ".rollback")) << "the copy goes once the outcome is recorded";
    struct stat st{};
    ASSERT_EQ(::stat(kLog.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string log = base::ReadFile(kLog).value_or("");
    EXPECT_THAT(log, HasSubstr(" auto-update started by the trelm Guardian (v0.5.21) \n"));
    EXPECT_THAT(log, HasSubstr("✅ Updated v0.5.21 → v0.5.22 (" + exe_ + ")\n"));
    EXPECT_THAT(log, HasSubstr("✓ The trelm Guardian and the core run v0.5.22; protection stayed on."));
    EXPECT_THAT(base::ReadFile(dir_.Join("systemctl.log")).value_or(""), HasSubstr("restart trelm.service"));
  });
}

TEST_F(LinuxAutoUpdateE2ETest, AReleaseWhoseGuardianNeverComesUpIsPutBack) {
  Inside([&] {
    const std::string before = base::ReadFile(exe_).value_or("");
    const auto state = RunLoopUntil("v0.5.23", "rolled_back");
    EXPECT_EQ(state.value("last_result", ""), "rolled_back") << state.dump() << base::ReadFile(kLog).value_or("");
    EXPECT_EQ(state.value("failed_version", ""), "v0.5.23");
    EXPECT_FALSE(state.contains("in_flight"));
    EXPECT_EQ(base::ReadFile(exe_).value_or(""), before);
    EXPECT_THAT(base::ReadFile(kLog).value_or(""), HasSubstr("Putting v0.5.21 back: v0.5.23 did not come back up.\n"));
  });
}

TEST_F(LinuxAutoUpdateE2ETest, ARunKilledRightAfterTheSwapIsResumedAndConverges) {
  Inside([&] {
    // The loop of the old Guardian runs; then what a run SIGKILLed right after the swap leaves:
    // the copy kept, the new executable in place, the attempt in flight under a dead updater.
    // The latest was seen just now, so no new attempt starts beside it.
    const auto state = RunLoopUntil("v0.5.22", "installed", 0s, [&] {
      ASSERT_TRUE(base::WriteFileAtomic(exe_ + ".rollback", base::ReadFile(exe_).value_or(""), {.mode = 0755}));
      ASSERT_TRUE(base::WriteFileAtomic(exe_, releases_["v0.5.22"], {.mode = 0755}));
      ASSERT_TRUE(base::WriteFileAtomic(
          kState, StateText("v0.5.22", 0s,
                            fmt::format(R"(,"in_flight":{{"from":"v0.5.21","to":"v0.5.22","rollback":"{}.rollback",)"
                                        R"("pid":999999,"at":"{}"}})",
                                        exe_, Ago(5min)))));
    });
    EXPECT_EQ(state.value("last_result", ""), "installed") << state.dump() << base::ReadFile(kLog).value_or("");
    EXPECT_FALSE(state.contains("in_flight"));
    EXPECT_EQ(base::ReadFile(exe_).value_or(""), releases_["v0.5.22"]);
    EXPECT_FALSE(fs::exists(exe_ + ".rollback"));
    const std::string log = base::ReadFile(kLog).value_or("");
    EXPECT_THAT(log, HasSubstr(" --resume\n"));
    EXPECT_THAT(log, HasSubstr("Finishing the interrupted update v0.5.21 → v0.5.22 (attempt 1; this trelm is v0.5.22).\n"));
  });
}

}  // namespace
}  // namespace trelm::e2e
