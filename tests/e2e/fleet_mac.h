// Another Mac beside the fleet fixture's own: a real `trelm guardian` with its real Core in a
// client namespace of its own (its configuration, fleet folder, state and run folders and
// socket private), on a link of its own to the first fleet server, which forwards on to the
// second. Its stand-in answers the computer name it is given.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/file.h"
#include "base/process.h"
#include "base/strings.h"
#include "coreapi/client.h"
#include "guardian_daemon_fixture.h"
#include "pid_namespace.h"
#include "server_side.h"
#include "support/netns.h"
#include "support/protection_proof.h"
#include "trelm_test_paths.h"
#include "wait_until.h"

namespace trelm::e2e {

class FleetMac {
 public:
  struct Setup {
    std::string name;           // folder and link names: one lower-case letter
    std::string subnet;         // the link's /24, "a.b.c."; the Mac is .1, the server .2
    std::string computer_name;  // what scutil --get ComputerName answers
    std::string nameserver;
    std::vector<std::string> env;
  };

  // Everything up to a running Guardian; `folder` is the Mac's own, `write_config` writes its
  // first configuration at the path it is given.
  void Start(const Setup& setup, testsupport::NetNamespace& server, const std::string& folder,
             const std::function<void(const std::string&)>& write_config) {
    ASSERT_NO_FATAL_FAILURE(Prepare(setup, server, folder));
    config_ = folder_ + "/config.yaml";
    write_config(config_);
    StartGuardian();
  }

  // A Mac on which trelm is not set up yet: its link, namespaces and capture, with no
  // configuration and no Guardian.
  void Prepare(const Setup& setup, testsupport::NetNamespace& server, const std::string& folder) {
    setup_ = setup;
    folder_ = folder;
    ASSERT_TRUE(base::MkdirAll(folder_ + "/standin", 0755));
    ASSERT_EQ(::chmod(folder_.c_str(), 0755), 0);
    ASSERT_TRUE(base::WriteFileAtomic(folder_ + "/standin/scutil-computer-name.txt", setup.computer_name + "\n",
                                      {.mode = 0644}));
    ASSERT_TRUE(base::WriteFileAtomic(resolv(), "nameserver " + setup.nameserver + "\n", {.mode = 0644}));
    auto net = MakeCoreClientNamespace();
    ASSERT_TRUE(net) << net.error().message();
    net_ = std::move(*net);
    const std::string tag = std::to_string(::getpid() % 100000);
    physical_ = "fm" + setup.name + tag;
    ASSERT_TRUE(net_->AddVeth({.name = physical_, .address = setup.subnet + "1/24"},
                              {.name = "fs" + setup.name + tag, .address = setup.subnet + "2/24"}, &server));
    ASSERT_TRUE(net_->Exec({"ip", "route", "add", "default", "via", setup.subnet + "2", "dev", physical_}));
    auto pid = PidNamespace::Start(*net_);
    ASSERT_TRUE(pid) << pid.error().message();
    pid_ = std::move(*pid);
    ASSERT_TRUE(pid_->MountTmpfs("/var/log"));
    ASSERT_TRUE(pid_->BindResolverFile(resolv()));
    tables_before_ = testsupport::RoutingTables(*net_);
    auto capture = testsupport::PhysicalCapture::Start(*net_, physical_, folder_ + "/physical.pcap");
    ASSERT_TRUE(capture) << capture.error().message();
    capture_ = std::move(*capture);
  }
  const PidNamespace& pid() const { return *pid_; }

  const std::string& config() const { return config_; }
  std::string SharedPolicyPath() const { return folder_ + "/fleet/shared-policy.json"; }

  base::ProcessSpec Inside(std::vector<std::string> argv) const {
    base::ProcessSpec spec = pid_->Enter(std::move(argv));
    spec.env_add = {"TRELM_MACOS_STANDIN=" TRELM_MACOS_STANDIN_PATH, "TRELM_STANDIN_STATE_DIR=" + folder_ + "/standin",
                    "TRELM_STANDIN_RESOLV_CONF=" + resolv(), "TRELM_CORE_OUTLIVES_GUARDIAN=1"};
    spec.env_add.insert(spec.env_add.end(), setup_.env.begin(), setup_.env.end());
    return spec;
  }
  std::string InsideOutput(std::vector<std::string> argv) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30s);
    auto ran = base::RunProcess(ctx, Inside(std::move(argv)).Combined());
    cancel();
    return ran ? ran->output : "";
  }

  std::pair<int, std::string> Curl(const std::string& user, const std::string& method, const std::string& target,
                                   const std::string& body = "", std::chrono::seconds limit = 120s) {
    std::vector<std::string> argv = {"runuser", "-u", user, "--", "curl", "-sS", "--max-time",
                                     std::to_string(limit.count()), "--unix-socket", kSocket, "-X", method,
                                     "-w", "\n%{http_code}"};
    // A body goes through a file, since one argument may hold at most 128 KiB; this Mac is
    // sent one request at a time.
    const std::string body_file = folder_ + "/request-body";
    if (!body.empty()) {
      if (!base::WriteFileAtomic(body_file, body, {.mode = 0644})) return {0, "the request body was not written"};
      argv.insert(argv.end(), {"-H", "Content-Type: application/json", "--data-binary", "@" + body_file});
    }
    argv.push_back("http://local" + target);
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), limit + 5s);
    auto ran = base::RunProcess(ctx, Inside(argv).Combined());
    cancel();
    if (!ran) return {0, ran.error().message()};
    const auto last = ran->output.rfind('\n');
    if (last == std::string::npos) return {0, ran->output};
    return {std::atoi(ran->output.c_str() + last + 1), ran->output.substr(0, last)};
  }
  nlohmann::json Fleet(const std::string& body, int want = 200) {
    auto [code, reply] = Curl(kOwner, "POST", "/v1/fleet", body);
    EXPECT_EQ(code, want) << setup_.name << ": " << body.substr(0, 160) << " -> " << reply << "\n" << Log();
    auto parsed = nlohmann::json::parse(reply, nullptr, false);
    return parsed.is_discarded() ? nlohmann::json{{"raw", reply}} : parsed;
  }
  void Protect(const std::string& route) {
    auto changed = Curl("root", "POST", route);
    ASSERT_EQ(changed.first, 200) << setup_.name << " " << route << " " << changed.second << Log();
  }
  // How the Mac's Core routes a name: "direct", "tunnel", ...
  std::string CoreRoute(const std::string& domain) const {
    std::error_code failed;
    const auto run = std::filesystem::canonical("/var/run", failed);
    const std::string socket =
        fmt::format("/proc/{}/root{}/trelm/core.sock", pid_->init(), failed ? "/var/run" : run.string());
    auto explained = coreapi::FetchExplain(socket, domain);
    return explained ? explained->TCP.Effective : "explain failed: " + explained.error().message();
  }
  std::string Log() { return InsideOutput({"cat", "/var/lib/trelm/guardian.log"}) + log_.Text(); }

  // Protection off, the Guardian ended, and the proof: the tables as they began, and nothing on
  // the Mac's link but the servers. The link's far end is the first server's own address on it
  // (its neighbour lookups are the link's own).
  void StopAndProve(std::vector<std::string> servers) {
    servers.push_back(setup_.subnet + "2");
    ASSERT_NO_FATAL_FAILURE(Protect("/v1/down"));
    const std::string pid(
        base::TrimSpace(InsideOutput({"pgrep", "-o", "-f", "^" TRELM_EXE_PATH " guardian"})));
    ASSERT_FALSE(pid.empty());
    (void)InsideOutput({"kill", "-TERM", pid});
    EXPECT_EQ(guardian_->Wait().exit_code, 0) << Log();
    ASSERT_TRUE(capture_->Stop()) << capture_->Messages();
    EXPECT_EQ(testsupport::RoutingTables(*net_), tables_before_) << setup_.name;
    EXPECT_EQ(capture_->Leaks(servers), std::vector<std::string>{}) << setup_.name << "\n" << Log();
  }

 private:
  std::string resolv() const { return folder_ + "/resolv.conf"; }

  void StartGuardian() {
    base::ProcessSpec spec =
        Inside({TRELM_EXE_PATH, "guardian", "--config", config_, "--log-file", "/var/lib/trelm/guardian.log"});
    spec.stdout_to = base::Output::Lines([this](std::string_view l) { log_.Add(l); });
    spec.stderr_to = base::Output::Lines([this](std::string_view l) { log_.Add(l); });
    auto started = base::Process::Start(base::Context::Background(), std::move(spec));
    ASSERT_TRUE(started) << started.error().message();
    guardian_ = std::move(*started);
    ASSERT_TRUE(WaitUntil([&] { return Curl("root", "GET", "/v1/status", "", 5s).first == 200; }, 30s)) << Log();
  }

  // Ended in the reverse order: the capture, the PID namespace with all inside it, the
  // Guardian's process record, the network namespace.
  Setup setup_;
  std::string folder_;
  std::string config_;
  std::string physical_;
  std::string tables_before_;
  LineLog log_;
  std::unique_ptr<testsupport::NetNamespace> net_;
  std::unique_ptr<base::Process> guardian_;
  std::unique_ptr<PidNamespace> pid_;
  std::unique_ptr<testsupport::PhysicalCapture> capture_;
};

}  // namespace trelm::e2e
