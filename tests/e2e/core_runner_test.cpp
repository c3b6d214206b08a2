// The Guardian's Core runner against the real `trelm run`: each runner is a process of its own
// (a new Guardian each time), inside the client namespace and a PID namespace of the test's own,
// so that the process-table scan sees only this test's Cores. The client's Shadowsocks tunnel
// leads to a server namespace that also answers the Core's default health probe (1.1.1.1:443).
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "base/dir.h"
#include "base/file.h"
#include "base/process.h"
#include "base/strings.h"
#include "e2e/server_side.h"
#include "pid_namespace.h"
#include "support/netns.h"
#include "trelm_test_paths.h"

namespace trelm {
namespace {

using namespace std::chrono_literals;
using e2e::LineLog;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;
using testsupport::NetNamespace;

constexpr char kSecret[] = "core-runner-secret";
constexpr int kWebPort = 8080;
constexpr char kRecord[] = "/var/lib/trelm/core-process.json";

class CoreRunnerTest : public testing::Test {
 protected:
  void SetUp() override {
    testsupport::SkipUnlessRoot();
    if (IsSkipped()) return;
    auto server = NetNamespace::Create();
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
    auto client = e2e::MakeCoreClientNamespace();
    ASSERT_TRUE(client) << client.error().message();
    client_ = std::move(*client);
    const std::string subnet = "10.234." + std::to_string(::getpid() % 250 + 1) + ".";
    client_ip_ = subnet + "1";
    server_ip_ = subnet + "2";
    const std::string tag = std::to_string(::getpid() % 100000);
    ASSERT_TRUE(client_->AddVeth({.name = "grc" + tag, .address = client_ip_ + "/24"},
                                 {.name = "grs" + tag, .address = server_ip_ + "/24"}, server_.get()));
    ASSERT_TRUE(client_->Exec({"ip", "route", "add", "default", "via", server_ip_, "dev", "grc" + tag}));
    // The Core's default tunnel probe target lives in the server namespace.
    ASSERT_TRUE(server_->Exec({"ip", "addr", "add", "1.1.1.1/32", "dev", "lo"}));
    ASSERT_TRUE(e2e::MakeProbeCertificate(dir_));
    ASSERT_TRUE(base::MkdirAll(dir_.Join("www"), 0755));
    ASSERT_TRUE(base::WriteFileAtomic(dir_.Join("www/index.html"), "hello\n"));
    peers_ = std::make_unique<e2e::Peers>(*server_);
    peers_->Serve(e2e::ShadowsocksServer(server_ip_, e2e::kSSPort, kSecret));
    peers_->Serve(e2e::ProbeServer(dir_, "1.1.1.1:443"));
    peers_->Serve({"python3", "-m", "http.server", std::to_string(kWebPort), "--bind", server_ip_, "--directory",
                   dir_.Join("www")});
    peers_->Serve({"dnsmasq", "-k", "--no-resolv", "--no-hosts", "--bind-interfaces",
                   "--listen-address=" + server_ip_, "--pid-file="});
    // The health gate's live probe target is the web server, which a test may ask for at once.
    ASSERT_TRUE(e2e::WaitAccepting(*client_, server_ip_, e2e::kSSPort));
    ASSERT_TRUE(e2e::WaitAccepting(*client_, "1.1.1.1", 443));
    ASSERT_TRUE(e2e::WaitAccepting(*client_, server_ip_, kWebPort)) << "the web server";
    config_ = dir_.Join("config.yaml");
    ASSERT_TRUE(base::WriteFileAtomic(
        config_, "server: \"" + e2e::ShadowsocksLink(e2e::kSSMethod, kSecret, server_ip_, e2e::kSSPort) +
                     "\"\nglobal: true\nsingbox_bin: " TRELM_SINGBOX_STANDIN_PATH "\ndns:\n  china: \"" +
                     server_ip_ + ":53\"\n"));
    StartPIDNamespace();
  }

  void TearDown() override {
    // Ending the namespace's first process ends every Core and proxy core left inside.
    pid_ns_.reset();
  }

  // A reaping init as the first process of a PID namespace inside the client namespace.
  void StartPIDNamespace() {
    auto pid_ns = e2e::PidNamespace::Start(*client_);
    ASSERT_TRUE(pid_ns) << pid_ns.error().message();
    pid_ns_ = std::move(*pid_ns);
  }

  base::ProcessSpec Inside(std::vector<std::string> argv) const {
    base::ProcessSpec spec = pid_ns_->Enter(std::move(argv));
    spec.env_add = {"TRELM_MACOS_STANDIN=" TRELM_MACOS_STANDIN_PATH,
                    // An inherited hand-off never reaches the Core.
                    "TRELM_GUARDIAN_BYPASS_HANDOFF=192.0.2.99/32"};
    return spec;
  }

  // A command inside the PID namespace, its output.
  std::string InsideOutput(std::vector<std::string> argv) {
    auto ran = base::RunProcess(base::Context::Background(), Inside(std::move(argv)).Combined());
    return ran ? ran->output : "";
  }
  bool InsideSucceeds(std::vector<std::string> argv) {
    auto ran = base::RunProcess(base::Context::Background(), Inside(std::move(argv)).Combined());
    return ran && ran->Success();
  }

  // A new Guardian running one action of the driver; its lines go to `log`.
  std::unique_ptr<base::Process> Driver(const std::string& action, LineLog& log, std::vector<std::string> keys = {},
                                        const std::string& dns = "127.0.0.1:53") {
    std::vector<std::string> argv = {TRELM_CORE_RUNNER_DRIVER_PATH, action, TRELM_EXE_PATH, config_, dns};
    argv.insert(argv.end(), keys.begin(), keys.end());
    base::ProcessSpec spec = Inside(std::move(argv));
    spec.stdout_to = base::Output::Lines([&log](std::string_view l) { log.Add(l); });
    spec.stderr_to = base::Output::Lines([&log](std::string_view l) { log.Add(l); });
    auto started = base::Process::Start(base::Context::Background(), std::move(spec));
    EXPECT_TRUE(started) << started.error().message();
    return started ? std::move(*started) : nullptr;
  }

  // Runs the driver to its end (within `limit`) and returns its lines.
  std::string RunDriver(const std::string& action, std::vector<std::string> keys = {},
                        std::chrono::seconds limit = 60s, const std::string& dns = "127.0.0.1:53") {
    LineLog log;
    auto driver = Driver(action, log, std::move(keys), dns);
    if (!driver) return "";
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), limit);
    auto ended = driver->Wait(ctx);
    cancel();
    EXPECT_TRUE(ended) << action << " did not end: " << log.Text();
    return log.Text();
  }

  // The PID of the "started pid=N" line.
  static std::string StartedPID(const std::string& lines) {
    const auto at = lines.find("started pid=");
    if (at == std::string::npos) return "";
    const auto begin = at + 12;
    return lines.substr(begin, lines.find(' ', begin) - begin);
  }

  // The Core serves its control socket once its start sequence is through.
  bool WaitServing(std::chrono::seconds limit = 45s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (InsideSucceeds({"test", "-S", "/var/run/trelm/core.sock"})) return true;
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }

  // Gone, or a zombie its reaper has not reaped yet: one read of its state, since the reaper
  // may take it between two.
  bool ProcessGone(const std::string& pid) {
    auto stat = base::RunProcess(base::Context::Background(),
                                 Inside({"cat", "/proc/" + pid + "/stat"}).Combined());
    if (!stat || !stat->Success()) return true;
    return stat->output.find(") Z ") != std::string::npos;
  }

  // No process of the namespace is a zombie, within 10 s.
  bool NothingLeftExiting() {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (InsideOutput({"ps", "-eo", "stat="}).find('Z') != std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  // A stop reports a Core gone once it has begun to exit (the runner counts an exiting
  // process as gone); the kernel finishes its exit a moment later, later still under load.
  bool ProcessEnds(const std::string& pid) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!ProcessGone(pid)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  std::string CoreLog() { return InsideOutput({"cat", "/var/lib/trelm/trelm.log"}); }

  base::TempDir dir_;
  std::unique_ptr<NetNamespace> server_;
  std::unique_ptr<NetNamespace> client_;
  std::unique_ptr<e2e::Peers> peers_;
  std::unique_ptr<e2e::PidNamespace> pid_ns_;
  std::string client_ip_;
  std::string server_ip_;
  std::string config_;
};

TEST_F(CoreRunnerTest, AStartedCoreIsAdoptedWatchedAndStoppedByLaterGuardians) {
  LineLog first;
  auto starter = Driver("start", first, {"handoff=10.7.0.9/32"});
  ASSERT_TRUE(starter);
  ASSERT_TRUE(first.WaitFor("started pid=", 20s)) << first.Text();
  const std::string pid = StartedPID(first.Text());
  ASSERT_FALSE(pid.empty());

  // The child as the runner made it: argv, environment, standard input and output.
  std::string argv = InsideOutput({"cat", "/proc/" + pid + "/cmdline"});
  std::replace(argv.begin(), argv.end(), '\0', ' ');
  EXPECT_EQ(argv, std::string(TRELM_EXE_PATH) + " run -c " + config_ +
                      " --listen-dns 127.0.0.1:53 --start-failure-file /var/lib/trelm/core-start-failure.json ");
  std::string env = InsideOutput({"cat", "/proc/" + pid + "/environ"});
  std::replace(env.begin(), env.end(), '\0', '\n');
  EXPECT_THAT(env, HasSubstr("\nTRELM_GUARDIAN_BYPASS_HANDOFF=10.7.0.9/32\n"));
  EXPECT_THAT(env, Not(HasSubstr("192.0.2.99")));
  EXPECT_EQ(base::TrimSpace(InsideOutput({"readlink", "/proc/" + pid + "/fd/0"})), "/dev/null");
  EXPECT_EQ(base::TrimSpace(InsideOutput({"readlink", "/proc/" + pid + "/fd/1"})), "/var/lib/trelm/trelm.log");
  EXPECT_EQ(base::TrimSpace(InsideOutput({"readlink", "/proc/" + pid + "/fd/2"})), "/var/lib/trelm/trelm.log");
  EXPECT_EQ(base::TrimSpace(InsideOutput({"stat", "-c", "%a", "/var/lib/trelm/trelm.log"})), "600");
  const std::string fdinfo = InsideOutput({"cat", "/proc/" + pid + "/fdinfo/1"});
  const auto flags_at = fdinfo.find("flags:");
  ASSERT_NE(flags_at, std::string::npos) << fdinfo;
  EXPECT_NE(std::stoul(fdinfo.substr(flags_at + 6), nullptr, 8) & O_APPEND, 0u) << "the log is appended to";
  ASSERT_TRUE(WaitServing()) << CoreLog();
  EXPECT_THAT(InsideOutput({"cat", kRecord}), HasSubstr("\"pid\":" + pid + ",\"executable\":\"" TRELM_EXE_PATH));

  // Later Guardians find it through the record.
  LineLog watcher;
  auto watch = Driver("adopt-watch", watcher);
  ASSERT_TRUE(watch);
  ASSERT_TRUE(watcher.WaitFor("adopted pid=" + pid, 20s)) << watcher.Text();
  const std::string forced = RunDriver("adopt-force");
  EXPECT_THAT(forced, HasSubstr("force stop failed: force-killing Core PID " + pid +
                                ": this process has no handle for it, and the system says it is still there"));
  EXPECT_FALSE(ProcessGone(pid)) << "no signal was sent";

  const std::string stopped = RunDriver("adopt-stop");
  EXPECT_THAT(stopped, HasSubstr("adopted pid=" + pid));
  ASSERT_THAT(stopped, HasSubstr("stopped in ")) << stopped << CoreLog();
  const int took = std::stoi(stopped.substr(stopped.find("stopped in ") + 11));
  EXPECT_LT(took, 20000);
  RecordProperty("cooperative_stop_ms", took);
  EXPECT_TRUE(ProcessEnds(pid));
  EXPECT_FALSE(InsideSucceeds({"test", "-e", kRecord}));

  // The starter reaps its child and delivers the exit once; the watcher sees it go too.
  ASSERT_TRUE(first.WaitFor("exit: ", 10s)) << first.Text();
  EXPECT_THAT(first.Text(), HasSubstr("exit: ok")) << CoreLog();
  ASSERT_TRUE(watcher.WaitFor("exit: ", 10s)) << watcher.Text();
  EXPECT_THAT(watcher.Text(), HasSubstr("exit: process is not running"));
  EXPECT_EQ(starter->Wait().exit_code, 0);
  EXPECT_EQ(watch->Wait().exit_code, 0);
  EXPECT_THAT(first.Text() + watcher.Text(), Not(HasSubstr("exit delivered again")));
  EXPECT_THAT(RunDriver("adopt-watch"), HasSubstr("no core"));
}

TEST_F(CoreRunnerTest, AHungCoreIsEscalatedToSigkillByTheOrphanStopAndByStop) {
  for (const std::string action : {"orphan-stop", "adopt-stop"}) {
    SCOPED_TRACE(action);
    const std::string started = RunDriver("start-detach");
    const std::string pid = StartedPID(started);
    ASSERT_FALSE(pid.empty()) << started;
    ASSERT_TRUE(WaitServing()) << CoreLog();
    // Stopped, the Core answers neither the shutdown request nor SIGTERM; only SIGKILL ends it.
    ASSERT_TRUE(InsideSucceeds({"kill", "-STOP", pid}));
    const std::string lines = RunDriver(action, {"stop_timeout=1000"});
    if (action == "orphan-stop") {
      EXPECT_THAT(lines, HasSubstr("orphan stopped=1")) << lines;
      EXPECT_THAT(lines, HasSubstr(": ok")) << lines;
    } else {
      EXPECT_THAT(lines, HasSubstr("stopped in ")) << lines;
    }
    EXPECT_TRUE(ProcessEnds(pid));
    // The namespace's init reaps what the kill ended: the next round's start scans the
    // processes, and an exiting one, which no machine's init leaves for long, is one it
    // cannot read.
    EXPECT_TRUE(NothingLeftExiting());
    EXPECT_FALSE(InsideSucceeds({"test", "-e", kRecord}));
    // What ended it was SIGKILL: a Core that got to act on SIGTERM would have logged its restore.
    EXPECT_THAT(CoreLog(), Not(HasSubstr("terminated signal received"))) << CoreLog();
    // The socket a killed Core leaves does not stop the next one.
    InsideSucceeds({"rm", "-f", "/var/run/trelm/core.sock", "/var/lib/trelm/trelm.log"});
  }
}

TEST_F(CoreRunnerTest, AStartIsRefusedWhileAnUnrecordedRootCoreRuns) {
  LineLog stray_log;
  base::ProcessSpec spec = Inside({TRELM_EXE_PATH, "run", "-c", config_});
  spec.stdout_to = base::Output::Discard();
  spec.stderr_to = base::Output::Lines([&](std::string_view l) { stray_log.Add(l); });
  auto stray = base::Process::Start(base::Context::Background(), std::move(spec));
  ASSERT_TRUE(stray) << stray.error().message();
  for (int i = 0; i < 100 && !InsideSucceeds({"pgrep", "-x", "trelm"}); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(InsideSucceeds({"pgrep", "-x", "trelm"}));
  // The oldest: until they exec, the Core's own children are named trelm too.
  const std::string stray_pid(base::TrimSpace(InsideOutput({"pgrep", "-o", "-x", "trelm"})));
  const auto other_cores = [&] {
    return std::string(base::TrimSpace(InsideOutput(
        {"bash", "-c", "for p in $(pgrep -x trelm); do parent=$(ps -o ppid= -p $p) || continue; [ $p = " + stray_pid +
                           " ] || [ $parent = " + stray_pid + " ] || echo $p; done"})));
  };

  const std::string refused = RunDriver("start");
  // The stray comes first; a child it has forked and not yet exec'd carries its arguments and
  // may be listed after it.
  const std::string uncertain = "start failed: Core process ownership is uncertain: no Core process record on disk, "
                                "but Core appears to be running (PID " + stray_pid;
  EXPECT_THAT(refused, testing::AnyOf(HasSubstr(uncertain + "); trelm up"), HasSubstr(uncertain + ", "))) << refused;
  EXPECT_THAT(refused, HasSubstr("[uncertain]"));
  EXPECT_FALSE(InsideSucceeds({"test", "-e", kRecord})) << "nothing was written";
  EXPECT_EQ(other_cores(), "") << "nothing was started";
}

TEST_F(CoreRunnerTest, TheHealthGateProvesACoreWithoutADNSListenerThroughItsSOCKSPort) {
  // A Shadowsocks client answers a SOCKS request before its server has reached the target, so
  // a silent target is seen only through a transport that dials the target itself: the proxy
  // core's hysteria2 stand-in connects directly.
  config_ = dir_.Join("direct.yaml");
  ASSERT_TRUE(base::WriteFileAtomic(config_, "server: \"hysteria2://pw@" + server_ip_ +
                                                 ":8443?sni=probe.test\"\nglobal: true\nsingbox_bin: "
                                                 TRELM_SINGBOX_STANDIN_PATH "\ndns:\n  china: \"" + server_ip_ +
                                                 ":53\"\n"));
  const std::string live = server_ip_ + ":" + std::to_string(kWebPort);
  const std::string dead = server_ip_ + ":9";
  const std::string lines = RunDriver("start-health", {"probe=" + live, "dead=" + dead}, 90s, "");
  EXPECT_THAT(lines, HasSubstr("started pid=")) << lines;
  EXPECT_THAT(lines, HasSubstr("health probe=" + live + " dns_inside_tun=1: ok socks=127.0.0.1:")) << lines << CoreLog();
  EXPECT_THAT(lines, HasSubstr("health probe=" + live +
                               " dns_inside_tun=0: core health check timed out after 2s: core DNS listener is not ready"))
      << lines;
  EXPECT_THAT(lines, HasSubstr("health probe=" + dead +
                               " dns_inside_tun=1: core health check timed out after 2s: probe Core transport "
                               "through loopback SOCKS: "))
      << lines;
  EXPECT_THAT(lines, HasSubstr("\nstopped\n")) << lines;
}

}  // namespace
}  // namespace trelm
