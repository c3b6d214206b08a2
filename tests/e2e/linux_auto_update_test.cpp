// The automatic update of a Linux Guardian service, through a driver that runs the Guardian's
// loop with the product's hooks for "linux" (TRELM_AUTO_UPDATE_INTERVAL=1s) against the tests'
// HTTPS release site: the loop starts `update --auto-run` detached, in a session of its own
// with its own log, and the run takes the release's Linux executable (never its macOS one),
// keeps a copy, swaps the executable in a private prefix, restarts the Guardian through a
// `systemctl` stand-in, which starts this build's real `trelm guardian` from the swapped
// executable, and records "installed"; a release whose Guardian never comes up is put back and
// recorded "rolled_back"; a run SIGKILLed inside its first step after the swap is resumed by
// the loop and converges.
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <map>
#include <filesystem>
#include <functional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "base/dir.h"
#include "base/file.h"
#include "base/process.h"
#include "base/strings.h"
#include "kill_in_open.h"
#include "new_version_build.h"
#include "private_mounts.h"
#include "support/netns.h"
#include "support/release_site.h"
#include "trelm_test_paths.h"
#include "wait_until.h"

namespace trelm::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

const std::string kDriver = TRELM_BINARY_DIR "/tests/e2e/autoupdate-driver";
const std::string kState = "/var/lib/trelm/auto-update.json";
const std::string kLog = "/var/log/trelm-auto-update.log";
const std::string kGuardianPid = "/var/run/trelm/guardian.pid";

// A process's command line, word by word.
std::vector<std::string> ArgumentsOf(pid_t pid) {
  std::vector<std::string> words;
  const std::string text = base::ReadFile("/proc/" + std::to_string(pid) + "/cmdline").value_or("");
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find('\0', at);
    words.push_back(text.substr(at, end - at));
    at = end == std::string::npos ? text.size() : end + 1;
  }
  return words;
}

// The fields of /proc/<pid>/stat after the command's name: state, parent, group, session, ...
std::vector<std::string> StatFieldsOf(pid_t pid) {
  const std::string stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat").value_or("");
  const auto close = stat.rfind(')');
  std::vector<std::string> fields;
  if (close == std::string::npos) return fields;
  for (const auto field : base::Fields(std::string_view(stat).substr(close + 1))) fields.emplace_back(field);
  return fields;
}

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
    // v0.5.22 is this build as the new version, whose real Guardian comes up with protection
    // off; v0.5.23's Guardian answers but needs the user, so it never comes up.
    Release("v0.5.22", BuildAsTheNewVersion());
    Release("v0.5.23", "#!/bin/sh\nexec " + kDriver + " \"$@\" --report-version v0.5.23 --needs-attention\n");
    // The Guardian's uplink: its start-up recovery looks up the default route.
    auto uplink = ns_->Exec({"sh", "-c", "ip link add uplink0 type veth peer name uplink1 && "
                                         "ip addr add 10.250.0.1/24 dev uplink0 && ip link set uplink1 up && "
                                         "ip link set uplink0 up && ip route add default via 10.250.0.2"});
    ASSERT_TRUE(uplink) << uplink.error().message();
    ASSERT_TRUE(base::WriteFileAtomic(dir_.Join("resolv.conf"), "nameserver 10.250.0.2\n", {.mode = 0644}));
    ASSERT_TRUE(base::MkdirAll(dir_.Join("bin"), 0755));
    // The service manager's restart: the running Guardian stopped and gone, the executable
    // started again as the unit does, with the macOS stand-ins this build's Guardian runs on,
    // in a PID namespace of its own so that it never takes the Core of a test beside it for its
    // own. The driver's loop stands for the loop inside the Guardian, so the restart ends it
    // too: a loop left running on the old version would start the same update again.
    ASSERT_TRUE(base::WriteFileAtomic(
        dir_.Join("bin/systemctl"),
        "#!/bin/sh\n[ \"$1 $2\" = \"restart trelm.service\" ] || exit 1\n"
        "echo \"$*\" >> " + dir_.Join("systemctl.log") + "\n"
        "loop=$(cat " + LoopPidFile() + " 2>/dev/null) && kill -KILL \"$loop\" 2>/dev/null\n"
        "pid=$(cat " + kGuardianPid + " 2>/dev/null)\n"
        "if [ -n \"$pid\" ] && kill \"$pid\" 2>/dev/null; then\n"
        "  for i in $(seq 200); do grep -qv ') Z ' /proc/$pid/stat 2>/dev/null || break; sleep 0.05; done\n"
        "fi\n"
        "TRELM_MACOS_STANDIN=" TRELM_MACOS_STANDIN_PATH " TRELM_STANDIN_STATE_DIR=" + dir_.Join("standin") +
            " TRELM_STANDIN_RESOLV_CONF=" + dir_.Join("resolv.conf") +
            " setsid unshare --pid --fork --mount-proc --kill-child=TERM " + exe_ +
            " guardian --config /etc/trelm/config.yaml </dev/null >>" + dir_.Join("guardian.log") + " 2>&1 &\n"
            "for i in $(seq 200); do pid=$(pgrep -P $!) && break; sleep 0.02; done\n"
            "echo \"$pid\" > " + kGuardianPid + "\n",
        {.mode = 0755}));
  }

  void Release(const std::string& tag, const std::string& executable) {
    const std::string folder = dir_.Join(tag);
    ASSERT_TRUE(base::MkdirAll(folder, 0755));
    ASSERT_TRUE(base::WriteFileAtomic(folder + "/trelm", executable, {.mode = 0755}));
    auto made = base::RunProcess(base::Context::Background(),
                                 {.path = "tar", .args = {"-C", folder, "--use-compress-program=gzip -1", "-cf", folder + ".tar.gz", "trelm"}});
    ASSERT_TRUE(made && made->Success());
    releases_[tag] = executable;
    // Each release also carries a macOS executable, which a Linux host must never take.
    const std::string mac = folder + "-darwin";
    ASSERT_TRUE(base::MkdirAll(mac, 0755));
    ASSERT_TRUE(base::WriteFileAtomic(mac + "/trelm", "#!/bin/sh\necho the macOS build\nexit 1\n", {.mode = 0755}));
    auto packed = base::RunProcess(base::Context::Background(),
                                   {.path = "tar", .args = {"-C", mac, "--use-compress-program=gzip -1", "-cf", mac + ".tar.gz", "trelm"}});
    ASSERT_TRUE(packed && packed->Success());
    site_->Publish(tag, {{"darwin/amd64", "trelm-darwin-amd64.tar.gz", base::ReadFile(mac + ".tar.gz").value_or("")},
                         {"linux/amd64", "trelm-linux-amd64.tar.gz", base::ReadFile(folder + ".tar.gz").value_or("")}});
  }

  void Inside(const std::function<void()>& body) {
    InPrivateMounts({"/var/lib/trelm", "/var/log", "/var/run/trelm", "/etc/systemd/system", "/etc/trelm"}, [&] {
      ASSERT_TRUE(base::MkdirAll(dir_.Join("prefix/bin"), 0755));
      ASSERT_TRUE(base::WriteFileAtomic("/etc/trelm/config.yaml",
                                        "server: \"ss://YWVzLTI1Ni1nY206c2VjcmV0@10.250.0.2:8388\"\n"
                                        "singbox_bin: " TRELM_SINGBOX_STANDIN_PATH "\n",
                                        {.mode = 0600}));
      ASSERT_TRUE(base::WriteFileAtomic(exe_, base::ReadFile(kDriver).value_or(""), {.mode = 0755}));
      ASSERT_TRUE(base::WriteFileAtomic("/etc/systemd/system/trelm.service",
                                        "[Service]\nExecStart=" + exe_ + " guardian --config /etc/trelm/config.yaml\n",
                                        {.mode = 0644}));
      body();
      // The Guardian the stand-in started last.
      if (auto pid = base::ReadFile(kGuardianPid)) ::kill(std::stoi(*pid), SIGKILL);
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

  nlohmann::json RunLoopUntil(const std::string& latest, const std::string& result, std::chrono::seconds seen_ago = 48h) {
    EXPECT_TRUE(base::WriteFileAtomic(kState, StateText(latest, seen_ago)));
    site_->SetLatest(latest);
    auto restarted = ns_->Exec({dir_.Join("bin/systemctl"), "restart", "trelm.service"});
    EXPECT_TRUE(restarted) << restarted.error().message();
    auto loop = ns_->Start({.path = exe_,
                            .args = {"loop"},
                            .env_add = {"TRELM_AUTO_UPDATE_INTERVAL=1s", "PATH=" + dir_.Join("bin") + ":/usr/sbin:/usr/bin:/sbin:/bin"},
                            .stdout_to = base::Output::Discard(),
                            .stderr_to = base::Output::Discard()});
    EXPECT_TRUE(loop) << loop.error().message();
    if (loop) {
      EXPECT_TRUE(base::WriteFileAtomic(LoopPidFile(), std::to_string((*loop)->pid())));
    }
    nlohmann::json state;
    (void)WaitUntil(
        [&] {
          state = nlohmann::json::parse(base::ReadFile(kState).value_or("{}"), nullptr, false);
          return state.is_object() && state.value("last_result", "") == result;
        },
        60s);
    // The run removes its copy right after it records the outcome.
    (void)WaitUntil([&] { return !fs::exists(exe_ + ".rollback"); }, 5s);
    return state;
  }

  // The Guardian's status on its socket, or an empty object while none answers.
  static nlohmann::json GuardianStatus() {
    auto asked = base::RunProcess(base::Context::Background(),
                                  {.path = "curl", .args = {"-sS", "--max-time", "5", "--unix-socket",
                                                            "/var/run/trelm/guardian.sock", "http://local/v1/status"}});
    auto status = nlohmann::json::parse(asked && asked->Success() ? asked->output : "{}", nullptr, false);
    return status.is_object() ? status : nlohmann::json::object();
  }
  // The program the Guardian the stand-in started last runs.
  static std::string GuardianExecutable() {
    const std::string pid(base::TrimSpace(base::ReadFile(kGuardianPid).value_or("")));
    std::error_code gone;
    return fs::read_symlink("/proc/" + pid + "/exe", gone).string();
  }
  std::string GuardianLog() const { return base::ReadFile(dir_.Join("guardian.log")).value_or(""); }
  std::string LoopPidFile() const { return dir_.Join("loop.pid"); }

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
    EXPECT_THAT(log, HasSubstr("⏳ Downloading trelm-linux-amd64.tar.gz…\n"));
    EXPECT_THAT(log, HasSubstr("✅ SHA256 verified\n✅ Updated v0.5.21 → v0.5.22 (" + exe_ + ")\n"));
    EXPECT_THAT(site_->Requests(), testing::Contains("/releases/v0.5.22/trelm-linux-amd64.tar.gz"));
    EXPECT_THAT(site_->Requests(), testing::Not(testing::Contains("/releases/v0.5.22/trelm-darwin-amd64.tar.gz")));
    EXPECT_THAT(log, HasSubstr("✓ The trelm Guardian runs v0.5.22. Protection is off; trelm up turns it on with the "
                               "new version.\n"));
    EXPECT_EQ(base::ReadFile(dir_.Join("systemctl.log")).value_or(""), "restart trelm.service\nrestart trelm.service\n")
        << "the test's start of the Guardian and the run's restart";
    // The Guardian the run restarted is the release's own, from the swapped executable.
    EXPECT_EQ(GuardianExecutable(), exe_);
    const nlohmann::json status = GuardianStatus();
    EXPECT_EQ(status.value("guardian_version", ""), "v0.5.22") << status.dump() << GuardianLog();
    EXPECT_EQ(status.value("desired", ""), "off") << status.dump();
    EXPECT_EQ(status.value("protection_state", ""), "off") << status.dump() << GuardianLog();
    EXPECT_TRUE(status.contains("capabilities")) << status.dump();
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

// The run the loop started, SIGKILLed inside the first thing it does after the swap (it
// opens the executable's folder to flush the rename): the new executable in place, the copy
// kept, the attempt in flight under an updater that is gone, and the Guardian not restarted.
// The loop sees the updater gone and starts `--resume`, which brings the Guardian up on the
// new version and records "installed".
// The resume is the new executable's own `update --auto-run --resume`, which this build's trelm
// refuses (it runs the macOS branch), so the release hands that to the driver and starts its
// Guardian from this build as the new version.
TEST_F(LinuxAutoUpdateE2ETest, ARunKilledRightAfterTheSwapIsResumedAndConverges) {
  const std::string new_build = dir_.Join("new-build/trelm");
  ASSERT_TRUE(base::MkdirAll(dir_.Join("new-build"), 0755));
  ASSERT_TRUE(base::WriteFileAtomic(new_build, BuildAsTheNewVersion(), {.mode = 0755}));
  Release("v0.5.22", "#!/bin/sh\n[ \"$1\" = guardian ] && exec " + new_build + " \"$@\"\nexec " + kDriver +
                         " \"$@\" --report-version v0.5.22\n");
  Inside([&] {
    const std::string old = base::ReadFile(exe_).value_or("");
    struct {
      std::string copy;
      nlohmann::json in_flight;
      std::string log;
      std::string restarts;
      bool own_session = false;
      std::vector<std::string> parent;
    } at_the_kill;
    auto watch = KillInOpen::Watch(dir_.Join("prefix/bin"), [&](pid_t pid) {
      if (ArgumentsOf(pid) != std::vector<std::string>{exe_, "update", "--auto-run"}) return false;
      // Before the swap, the copy's own flush.
      if (base::ReadFile(exe_).value_or("") != releases_["v0.5.22"]) return false;
      const auto stat = StatFieldsOf(pid);
      at_the_kill.own_session = stat.size() > 3 && stat[3] == std::to_string(pid);
      if (stat.size() > 1) at_the_kill.parent = ArgumentsOf(std::stoi(stat[1]));
      at_the_kill.copy = base::ReadFile(exe_ + ".rollback").value_or("");
      at_the_kill.in_flight =
          nlohmann::json::parse(base::ReadFile(kState).value_or("{}"), nullptr, false).value("in_flight", nlohmann::json());
      at_the_kill.log = base::ReadFile(kLog).value_or("");
      at_the_kill.restarts = base::ReadFile(dir_.Join("systemctl.log")).value_or("");
      return true;
    });
    ASSERT_TRUE(watch) << watch.error().message();
    const auto state = RunLoopUntil("v0.5.22", "installed");
    const pid_t killed = (*watch)->Killed();
    watch->reset();
    ASSERT_GT(killed, 0) << "the run never reached the swap\n" << base::ReadFile(kLog).value_or("");

    EXPECT_TRUE(at_the_kill.own_session) << "the run leads a session of its own";
    EXPECT_EQ(at_the_kill.parent, (std::vector<std::string>{exe_, "loop"})) << "the loop started the run";
    EXPECT_EQ(at_the_kill.copy, old);
    EXPECT_EQ(at_the_kill.in_flight.value("from", ""), "v0.5.21") << at_the_kill.in_flight.dump();
    EXPECT_EQ(at_the_kill.in_flight.value("to", ""), "v0.5.22");
    EXPECT_EQ(at_the_kill.in_flight.value("rollback", ""), exe_ + ".rollback");
    EXPECT_EQ(at_the_kill.in_flight.value("pid", 0), killed);
    EXPECT_EQ(at_the_kill.restarts, "restart trelm.service\n") << "only the test's own start of the Guardian";
    EXPECT_THAT(at_the_kill.log, Not(HasSubstr("✅ Updated")));

    EXPECT_EQ(state.value("last_result", ""), "installed") << state.dump() << base::ReadFile(kLog).value_or("");
    EXPECT_FALSE(state.contains("in_flight"));
    EXPECT_EQ(base::ReadFile(exe_).value_or(""), releases_["v0.5.22"]);
    EXPECT_FALSE(fs::exists(exe_ + ".rollback"));
    const std::string log = base::ReadFile(kLog).value_or("");
    EXPECT_THAT(log, HasSubstr(" auto-update started by the trelm Guardian (v0.5.21) \n"));
    EXPECT_THAT(log, HasSubstr(" auto-update started by the trelm Guardian (v0.5.21) --resume\n"));
    EXPECT_THAT(log, HasSubstr("Finishing the interrupted update v0.5.21 → v0.5.22 (attempt 1; this trelm is v0.5.22).\n"));
    EXPECT_THAT(log, HasSubstr("✓ The trelm Guardian runs v0.5.22. Protection is off; trelm up turns it on with the "
                               "new version.\n"));
    EXPECT_THAT(log, Not(HasSubstr("✅ Updated"))) << "the killed run never got past the swap";
    EXPECT_EQ(base::ReadFile(dir_.Join("systemctl.log")).value_or(""), "restart trelm.service\nrestart trelm.service\n")
        << "the resume restarted the Guardian once";
    EXPECT_EQ(GuardianExecutable(), new_build);
    EXPECT_EQ(GuardianStatus().value("guardian_version", ""), "v0.5.22") << GuardianLog();
  });
}

}  // namespace
}  // namespace trelm::e2e
