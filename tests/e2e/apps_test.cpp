// Which applications use the network, end to end: the real Guardian protects a client
// namespace through a real Shadowsocks server; an application bundle in "/Applications" (a
// copy of curl with LSUIElement) and a plain tool fetch from the web server behind it, one
// host under a direct rule. `trelm apps` as the owner names them on their paths, the long
// window seeds the seen-apps book and then names a newcomer, a burst of distinct names over a
// seeded history is flagged as a spike, the collector falls back to the socket audit once
// protection is off, and the store written at SIGTERM keeps that series.
#include <sys/stat.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "appattr/fanout.h"
#include "guardian_daemon_fixture.h"
#include "trelm_test_paths.h"

namespace trelm::e2e {
namespace {

using namespace std::chrono_literals;

constexpr char kBundle[] = "/Applications/Helper.app";
constexpr char kHelper[] = "/Applications/Helper.app/Contents/MacOS/helper";
// A web server that answers each request after 1.5 s, taking a hundred connections at once.
constexpr int kSlowPort = 8081;
constexpr char kSlowReplyProgram[] = R"(
import socketserver, sys, time
class Slow(socketserver.BaseRequestHandler):
    def handle(self):
        self.request.settimeout(30)
        try:
            request = b""
            while b"\r\n\r\n" not in request and len(request) < 8192:
                chunk = self.request.recv(4096)
                if not chunk:
                    return
                request += chunk
            time.sleep(1.5)
            self.request.sendall(b"HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\nok\n")
        except OSError:
            pass
class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 128
Server((sys.argv[1], int(sys.argv[2])), Slow).serve_forever()
)";

class AppsTest : public GuardianDaemonFixture {
 protected:
  void SetUp() override {
    GuardianDaemonFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(base::WriteFileAtomic(config_, *base::ReadFile(config_) + "rules:\n  - direct: [direct.test]\n",
                                      {.mode = 0644}));
    auto mounted = pid_ns_->MountTmpfs("/Applications", 0755);
    ASSERT_TRUE(mounted) << mounted.error().message();
    const std::string curl = std::string(base::TrimSpace(InsideOutput({"sh", "-c", "command -v curl"})));
    ASSERT_TRUE(InsideSucceeds({"mkdir", "-p", std::string(kBundle) + "/Contents/MacOS"}));
    ASSERT_TRUE(InsideSucceeds({"cp", curl, kHelper}));
    ASSERT_TRUE(base::WriteFileAtomic(dir_.Join("Info.plist"),
                                      "<?xml version=\"1.0\"?>\n<plist version=\"1.0\"><dict>\n"
                                      "<key>LSUIElement</key><true/>\n</dict></plist>\n",
                                      {.mode = 0644}));
    ASSERT_TRUE(InsideSucceeds({"cp", dir_.Join("Info.plist"), std::string(kBundle) + "/Contents/Info.plist"}));
    peers_->Serve({"python3", "-c", kSlowReplyProgram, web_ip_, std::to_string(kSlowPort)});
    ASSERT_TRUE(e2e::WaitAccepting(*client_, web_ip_, kSlowPort));
    for (const char* tool : {"fetcher", "latecomer", "newcomer"}) {
      ASSERT_TRUE(InsideSucceeds({"cp", curl, dir_.Join(tool)}));
      ASSERT_EQ(::chmod(dir_.Join(tool).c_str(), 0755), 0);
    }
  }

  // A program started inside and left running; ended with the test.
  void Start(std::vector<std::string> argv) {
    base::ProcessSpec spec = Inside(std::move(argv));
    spec.stdout_to = base::Output::Discard();
    spec.stderr_to = base::Output::Discard();
    auto started = base::Process::Start(base::Context::Background(), std::move(spec));
    ASSERT_TRUE(started) << started.error().message();
    running_.push_back(std::move(*started));
  }
  // A slow download of the big file by `program` from `host`.
  void Download(const std::string& program, const std::string& host, const std::string& rate = "400K") {
    Start({program, "-s", "-o", "/dev/null", "--limit-rate", rate,
           "http://" + host + ":" + std::to_string(kWebPort) + "/big.bin"});
  }

  base::ProcessResult Trelm(const std::string& user, std::vector<std::string> args, std::chrono::seconds limit = 90s) {
    args.insert(args.begin(), TRELM_EXE_PATH);
    if (user != "root") args.insert(args.begin(), {"runuser", "-u", user, "--"});
    base::ProcessSpec spec = Inside(std::move(args));
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), limit);
    auto ran = base::RunProcess(ctx, std::move(spec));
    cancel();
    EXPECT_TRUE(ran) << ran.error().message();
    if (ran && !ran->Success()) ran->output += ran->error_output;
    return ran ? *ran : base::ProcessResult{};
  }

  nlohmann::json LongWindow() {
    auto [code, body] = Curl(kOwner, "GET", "/v1/apps?window=long", "", 20s);
    EXPECT_EQ(code, 200) << body;
    auto parsed = nlohmann::json::parse(body, nullptr, false);
    return parsed.is_discarded() ? nlohmann::json::object() : parsed;
  }

  // The rows of one path of an `apps --json` document, by application.
  static std::map<std::string, nlohmann::json> Rows(const nlohmann::json& document, const std::string& path) {
    std::map<std::string, nlohmann::json> rows;
    if (!document.contains("groups") || !document["groups"].is_array()) return rows;
    for (const auto& group : document["groups"]) {
      if (group.value("path", "") != path || !group["rows"].is_array()) continue;
      for (const auto& row : group["rows"]) rows[row.value("app", "")] = row;
    }
    return rows;
  }

  void SeedFanoutHistory() {
    const std::int64_t hour = appattr::FanoutHour(std::chrono::system_clock::now());
    std::string hours;
    for (int h = 2; h < 26; ++h) hours += fmt::format("{}\"{}\":10", hours.empty() ? "" : ",", hour - 3600 * h);
    ASSERT_TRUE(base::WriteFileAtomic(
        dir_.Join("app-fanout.json"),
        R"({"version":1,"apps":[{"app_key":"Helper","app_name":"Helper","is_background":true,"domain":{)" + hours +
            "}}]}"));
    ASSERT_TRUE(InsideSucceeds({"cp", dir_.Join("app-fanout.json"), "/var/lib/trelm/app-fanout.json"}));
  }

  std::vector<std::unique_ptr<base::Process>> running_;
};

TEST_F(AppsTest, ApplicationsTheirPathsNewcomersAndFanout) {
  ASSERT_NO_FATAL_FAILURE(SeedFanoutHistory());
  StartGuardian();
  auto up = Curl("root", "POST", "/v1/up");
  ASSERT_EQ(up.first, 200) << up.second << GuardianLog() << CoreLog();

  // Another local user is refused before the method is looked at; the owner's POST is not GET.
  // Every JSON reply of the local API ends with a newline.
  for (const char* target : {"/v1/apps", "/v1/apps/sockets"}) {
    const auto stranger = Curl(kOtherUser, "POST", target, "", 10s);
    EXPECT_EQ(stranger.first, 403) << target;
    EXPECT_EQ(stranger.second, "{\"error\":\"apps require owner or root peer\"}\n") << target;
    EXPECT_EQ(Curl(kOwner, "POST", target, "", 10s).first, 405) << target;
  }

  // The sampling window sees both applications on their paths.
  Download(kHelper, "web.test");
  Download(dir_.Join("fetcher"), "direct.test");
  base::ProcessResult sampled = Trelm(kOwner, {"apps", "--for", "3s", "--json"});
  ASSERT_EQ(sampled.exit_code, 0) << sampled.output;
  auto document = nlohmann::json::parse(sampled.output, nullptr, false);
  ASSERT_FALSE(document.is_discarded()) << sampled.output;
  auto tunnel = Rows(document, "tunnel");
  auto direct = Rows(document, "direct");
  ASSERT_TRUE(tunnel.contains("Helper")) << sampled.output;
  ASSERT_TRUE(direct.contains("fetcher")) << sampled.output;
  EXPECT_GT(tunnel["Helper"].value("bytes_down", 0), 0) << sampled.output;
  EXPECT_GT(direct["fetcher"].value("bytes_down", 0), 0) << sampled.output;
  EXPECT_NE(direct["fetcher"].value("rules", nlohmann::json::array()).dump().find("direct.test"), std::string::npos)
      << sampled.output;
  // No rule sent Helper through the tunnel (the default did), so its row names none.
  EXPECT_FALSE(tunnel["Helper"].contains("rules")) << sampled.output;

  // A window longer than the Core's 30 s subscription lapse keeps recording: a download
  // started after 33 s is in the report.
  base::ProcessSpec long_spec = Inside({"runuser", "-u", kOwner, "--", TRELM_EXE_PATH, "apps", "--for", "45s", "--json"});
  auto long_run = base::Process::Start(base::Context::Background(), std::move(long_spec));
  ASSERT_TRUE(long_run) << long_run.error().message();
  std::this_thread::sleep_for(33s);
  Start({dir_.Join("latecomer"), "-s", "-o", "/dev/null", "--limit-rate", "400K",
         "http://direct.test:" + std::to_string(kWebPort) + "/big.bin"});
  const base::ProcessResult long_done = (*long_run)->Wait();
  ASSERT_EQ(long_done.exit_code, 0) << long_done.output << long_done.error_output;
  auto long_document = nlohmann::json::parse(long_done.output, nullptr, false);
  EXPECT_TRUE(Rows(long_document, "direct").contains("latecomer")) << long_done.output;
  for (auto& process : running_) (void)process->Signal(SIGKILL);
  running_.clear();

  // The first long window seeds the book; an application started afterwards is new.
  nlohmann::json first = LongWindow();
  EXPECT_FALSE(first.contains("new_apps")) << first.dump();
  EXPECT_EQ(first.value("seen_tracked", false), true) << first.dump();
  ASSERT_TRUE(first.contains("hourly_fanout")) << first.dump();
  Download(dir_.Join("newcomer"), "web.test");
  nlohmann::json later;
  EXPECT_TRUE(WaitUntil(
      [&] {
        later = LongWindow();
        return later.contains("new_apps") && later["new_apps"] == nlohmann::json::parse(R"(["newcomer"])");
      },
      20s))
      << later.dump();

  // 100 distinct names in this hour against a history of 10 an hour: a spike within two ticks.
  // The Core names a connection's application from the socket table at its next quarter-second
  // tick and gives up after 2 s, so a connection gone before any tick saw it is not counted:
  // these all wait 1.5 s for their answers, side by side.
  std::vector<std::string> fan = {kHelper, "-s", "--parallel", "--parallel-immediate", "--parallel-max", "100",
                                  "--max-time", "60"};
  for (int i = 1; i <= 100; ++i) {
    fan.insert(fan.end(), {"-o", "/dev/null", fmt::format("http://n{}.fan.test:{}/", i, kSlowPort)});
  }
  auto fanned = RunInside(fan, 90s);
  ASSERT_TRUE(fanned && fanned->Success()) << (fanned ? fanned->output : fanned.error().message());
  nlohmann::json flagged;
  EXPECT_TRUE(WaitUntil(
      [&] {
        flagged = LongWindow();
        for (const auto& flag : flagged["hourly_fanout"]["flags"]) {
          if (flag.value("app", "") == "Helper" && flag.value("reason", "") == "spike") return true;
        }
        return false;
      },
      25s))
      << flagged.dump() << GuardianLog();
  for (const auto& flag : flagged["hourly_fanout"]["flags"]) {
    if (flag.value("app", "") != "Helper") continue;
    EXPECT_EQ(flag.value("mode", ""), "domain");
    EXPECT_EQ(flag.value("baseline", 0), 10);
    EXPECT_EQ(flag.value("threshold", 0), 100);
    EXPECT_GE(flag.value("count", 0), 100);
  }

  // The socket table through the Guardian as the owner, and locally as root.
  base::ProcessResult sockets = Trelm(kOwner, {"apps", "--sockets", "--json"});
  ASSERT_EQ(sockets.exit_code, 0) << sockets.output;
  auto through = nlohmann::json::parse(sockets.output, nullptr, false);
  EXPECT_EQ(through.value("source", ""), "guardian") << sockets.output;
  EXPECT_FALSE(through["sockets"].contains("sees_only_itself")) << sockets.output;
  sockets = Trelm("root", {"apps", "--sockets", "--json"});
  EXPECT_EQ(nlohmann::json::parse(sockets.output, nullptr, false).value("source", ""), "local") << sockets.output;

  // Protection off: the collector counts addresses from the socket table, and the store
  // written at SIGTERM keeps them.
  auto down = Curl("root", "POST", "/v1/down");
  ASSERT_EQ(down.first, 200) << down.second;
  // The Core stopped: sampling ends with status 1 and the connection's error.
  base::ProcessResult no_core = Trelm(kOwner, {"apps"});
  EXPECT_EQ(no_core.exit_code, 1) << no_core.output;
  EXPECT_NE(no_core.output.find("core.sock"), std::string::npos) << no_core.output;
  Download(kHelper, web_ip_, "200K");
  std::this_thread::sleep_for(25s);  // two collector ticks
  // The Guardian itself, not the nsenter that started it.
  ASSERT_TRUE(InsideSucceeds({"kill", "-TERM", GuardianPID()}));
  EXPECT_EQ(guardian_->Wait().exit_code, 0) << GuardianLog();
  const std::string store = InsideOutput({"cat", "/var/lib/trelm/app-fanout.json"});
  auto stored = nlohmann::json::parse(store, nullptr, false);
  ASSERT_FALSE(stored.is_discarded()) << store;
  bool has_ip = false;
  for (const auto& app : stored["apps"]) has_ip = has_ip || app.contains("ip");
  EXPECT_TRUE(has_ip) << store;
  EXPECT_EQ(InsideOutput({"stat", "-c", "%a", "/var/lib/trelm/app-fanout.json"}), "600\n");
  EXPECT_EQ(InsideOutput({"sh", "-c", "ls -a /var/lib/trelm | grep -c '^\\.guardian-' || true"}), "0\n");

  // The owner with the Guardian stopped: the local view, limited to itself.
  base::ProcessResult alone = Trelm(kOwner, {"apps", "--sockets"});
  EXPECT_EQ(alone.exit_code, 0) << alone.output;
  EXPECT_NE(alone.output.find("or run sudo trelm apps --sockets"), std::string::npos) << alone.output;
}

}  // namespace
}  // namespace trelm::e2e
