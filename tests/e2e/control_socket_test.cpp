// The Core's control socket as the product serves it: a real `trelm run` in a client
// namespace (with private /var/run/trelm) whose veth leads to a server namespace with two
// real Shadowsocks servers; callers are root, the configured owner and another local user,
// made by the test, and the control-socket client of coreapi.
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "base/file.h"
#include "base/http_client.h"
#include "base/process.h"
#include "base/strings.h"
#include "coreapi/client.h"
#include "coreapi/server_switch.h"
#include "e2e/proc_status.h"
#include "e2e/server_side.h"
#include "support/netns.h"
#include "trelm_test_paths.h"

namespace trelm {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;
using testsupport::NetNamespace;

// The servers and the links from Link() both take their key from here, so the two ends agree. The
// socket tests depend on that, because the tunnel must be healthy before they start.
constexpr char kSecret[] = "control-socket-secret";
constexpr int kTLSPort = 8443;
// This path holds only inside the client namespace, where /var/run/trelm is private. Curl and the
// flood program run there and use it as it stands. Calls made from the test process need the path
// from SocketOf instead.
constexpr char kSocket[] = "/var/run/trelm/core.sock";

// A system account of the machine: adding users would replace /etc/passwd by a rename under
// every other test's mount namespace.
struct SystemUser {
  std::string name;
  uid_t uid = 0;
};

// An account that does not exist comes back with uid 0, which is also root's. Callers must
// therefore check for a nonzero uid before they treat the result as an ordinary user. The uid is
// copied out at once because getpwnam returns storage that a later call may overwrite.
SystemUser Account(const std::string& name) {
  const passwd* entry = getpwnam(name.c_str());
  return {name, entry != nullptr ? entry->pw_uid : 0};
}

// Each test gets its own pair of network namespaces, joined by one veth. The Core runs on the
// client side, and everything it talks to runs on the server side. Members are destroyed in
// reverse order, so the handles in servers_ go before the namespaces that their processes were
// started in.
class ControlSocketTest : public testing::Test {
 protected:
  // SkipUnlessRoot can only return from itself, so the skip has to be checked here before any
  // namespace is made. The order matters: addresses first, then the servers that bind to them, and
  // the route snapshot last, with the network complete and no Core started yet.
  void SetUp() override {
    testsupport::SkipUnlessRoot();
    if (IsSkipped()) return;
    auto server = NetNamespace::Create();
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
    auto client = e2e::MakeCoreClientNamespace();
    ASSERT_TRUE(client) << client.error().message();
    client_ = std::move(*client);
    // The third octet comes from the PID and stays within 1 to 250: PID 1234 gives 1234 % 250 + 1
    // = 235, so the subnet is 10.234.235. and the client is 10.234.235.1. Test processes running
    // side by side therefore rarely share a subnet.
    const std::string subnet = "10.234." + std::to_string(::getpid() % 250 + 1) + ".";
    client_ip_ = subnet + "1";
    server_a_ = subnet + "2";
    server_b_ = subnet + "3";
    // At most five digits are kept, because Linux limits interface names to 15 characters. PID
    // 1234567 gives "34567" and the name "ccc34567".
    const std::string tag = std::to_string(::getpid() % 100000);
    const std::string physical = "ccc" + tag;
    ASSERT_TRUE(client_->AddVeth({.name = physical, .address = client_ip_ + "/24"},
                                 {.name = "ccs" + tag, .address = server_a_ + "/24"},
                                 server_.get()));
    // A second address on the same interface is enough to have a second server, so a switch from A
    // to B changes the host and nothing else about the path.
    ASSERT_TRUE(server_->Exec({"ip", "addr", "add", server_b_ + "/24", "dev", "ccs" + tag}));
    // Server A doubles as the client's gateway. The route is added before the snapshot in
    // routes_before_, so the Core has to leave it in place or put it back.
    ASSERT_TRUE(client_->Exec({"ip", "route", "add", "default", "via", server_a_, "dev", physical}));
    StartServerSide();
    routes_before_ = Routes();
  }

  // Only server A carries the DNS server and the probe target; server B offers Shadowsocks alone.
  // A fatal failure in here returns from this helper only, yet GoogleTest still does not run the
  // test body once SetUp has recorded one.
  void StartServerSide() {
    ASSERT_TRUE(e2e::MakeProbeCertificate(dir_));
    for (const std::string& ip : {server_a_, server_b_}) {
      Serve(e2e::ShadowsocksServer(ip, e2e::kSSPort, kSecret));
    }
    // With -k dnsmasq stays in the foreground, so the process handle kept by Serve is the server
    // itself and not a parent that has already exited.
    Serve({"dnsmasq", "-k", "--no-resolv", "--no-hosts", "--bind-interfaces",
           "--listen-address=" + server_a_, "--pid-file="});
    Serve(e2e::ProbeServer(dir_, server_a_ + ":" + std::to_string(kTLSPort)));
  }

  // The first element of argv is the program and the rest are its arguments, so argv must not be
  // empty. The handle moves into servers_ and is held as long as the fixture.
  void Serve(std::vector<std::string> argv) {
    base::ProcessSpec spec{.path = argv[0], .args = {argv.begin() + 1, argv.end()}};
    spec.stdout_to = base::Output::Discard();
    spec.stderr_to = base::Output::Discard();
    auto started = server_->Start(std::move(spec));
    ASSERT_TRUE(started) << started.error().message();
    servers_.push_back(std::move(*started));
  }

  // Method, key and port are the same for both servers, so two links differ only in their host.
  // That is why the tests can tell which server is in use from ServerHost alone.
  std::string Link(const std::string& ip) const {
    return e2e::ShadowsocksLink(e2e::kSSMethod, kSecret, ip, e2e::kSSPort);
  }

  // An owner of 0 makes root the owner, which suits the tests that do not tell the two apart. The
  // DNS entry points at the dnsmasq started on server A. A failed write is reported with EXPECT
  // because ASSERT cannot be used in a function that returns a value.
  std::string WriteConfig(uid_t owner) {
    const std::string path = dir_.Join("config.yaml");
    EXPECT_TRUE(base::WriteFileAtomic(
        path, "server: \"" + Link(server_a_) + "\"\nglobal: true\nowner_uid: " +
                  std::to_string(owner) + "\nsingbox_bin: " TRELM_SINGBOX_STANDIN_PATH
                  "\ndns:\n  china: \"" + server_a_ + ":53\"\n"));
    return path;
  }

  // It asks for all tables, not just the main one, so a route left behind in a table of the Core's
  // own shows up in the comparison after shutdown.
  std::string Routes() {
    auto routes = client_->Exec({"ip", "route", "show", "table", "all"});
    return routes ? *routes : "";
  }

  // The string behind `log` is written for as long as the process has output, so it must outlive
  // the returned handle; the tests declare it first for that reason. A failed start gives nullptr,
  // which callers check before going on.
  std::unique_ptr<base::Process> StartTrelm(std::vector<std::string> args, std::string* log) {
    base::ProcessSpec spec{.path = TRELM_EXE_PATH, .args = std::move(args)};
    // The short confirm window lets a test wait for an uncommitted change to be undone. It also
    // means that a test which arms a change and wants to keep it must commit within 6 s.
    spec.env_add = {"TRELM_MACOS_STANDIN=" TRELM_MACOS_STANDIN_PATH, "TRELM_CONFIRM_WINDOW=6s"};
    // Standard output and standard error share this callback, and Log reads the same string while
    // the Core may still be writing, so each append holds log_mu_.
    const auto collect = [this, log](std::string_view line) {
      std::lock_guard lock(log_mu_);
      log->append(line).append("\n");
    };
    spec.stdout_to = base::Output::Lines(collect);
    spec.stderr_to = base::Output::Lines(collect);
    auto started = client_->Start(std::move(spec));
    EXPECT_TRUE(started) << started.error().message();
    return started ? std::move(*started) : nullptr;
  }

  // Returns a copy made under the lock, so a failure message can be built from it while more lines
  // arrive.
  std::string Log(const std::string& log) {
    std::lock_guard lock(log_mu_);
    return log;
  }

  // "<HTTP status> <body>" of curl on the socket inside the client namespace, as `user`
  // (root when empty).
  std::string Curl(const std::string& user, const std::string& method, const std::string& path,
                   const std::string& body = "") {
    // The status is written after the body, separated by a space, as in `{"a":1} 200`. The code
    // below relies on that space to split the two.
    std::vector<std::string> argv = {"curl", "-sS", "--max-time", "10", "--unix-socket", kSocket,
                                     "-w", " %{http_code}", "-X", method};
    // HEAD needs -I: with -X HEAD curl would wait for a body that a HEAD reply does not carry. The
    // headers are dropped and the format has no leading space, so the output is the bare code.
    if (method == "HEAD") argv = {"curl", "-sS", "--max-time", "10", "--unix-socket", kSocket,
                                  "-o", "/dev/null", "-w", "%{http_code}", "-I"};
    if (!body.empty()) argv.insert(argv.end(), {"-d", body});
    argv.push_back("http://local" + path);
    // This goes in front once the curl command is complete, so that everything after "--" runs
    // under the user's uid and the connection to the socket is made by that user.
    if (!user.empty()) argv.insert(argv.begin(), {"runuser", "-u", user, "--"});
    base::ProcessSpec spec{.path = argv[0], .args = {argv.begin() + 1, argv.end()}};
    auto ran = client_->Run(std::move(spec), 15s);
    if (!ran) return "error: " + ran.error().message();
    const std::string out = std::string(base::TrimSpace(ran->output));
    // The status code comes last; put it first.
    const auto space = out.rfind(' ');
    // No space means there was no body to move, as for HEAD, where the result is just "405".
    if (space == std::string::npos) return out;
    // Searching from the end keeps spaces inside the body intact: `{"error":"not now"} 409`
    // becomes `409 {"error":"not now"}`.
    return out.substr(space + 1) + " " + std::string(base::TrimSpace(out.substr(0, space)));
  }

  // atoi stops at the first character that is not a digit, so "200 {...}" gives 200. Text such as
  // "error: ..." gives 0, which the tests use to mean that nobody answered.
  int Status(const std::string& user, const std::string& method, const std::string& path,
             const std::string& body = "") {
    const std::string reply = Curl(user, method, path, body);
    return std::atoi(reply.c_str());
  }

  // The Core's socket seen from this process, through the Core's own mount namespace.
  // "/var/run" is a link to "/run" here, which would resolve against this process's root.
  std::string SocketOf(std::int64_t pid) const {
    // The link is resolved before the /proc prefix is added. For PID 123 the result is
    // /proc/123/root/run/trelm/core.sock, which exists only while that process does.
    const std::string path = std::filesystem::canonical("/var/run").string() + "/trelm/core.sock";
    return "/proc/" + std::to_string(pid) + "/root" + path;
  }

  // A 200 reply is not enough: the tunnel's routes must be installed too, since the tests go on to
  // use the tunnel. It tries 200 times with 200 ms between, so it sleeps for 40 s in all besides
  // the time curl takes. On failure it returns 0, which callers reject with ASSERT_GT.
  std::int64_t WaitServing(const std::string& log) {
    for (int i = 0; i < 200; ++i) {
      const std::string reply = Curl("", "GET", "/v0/runtime");
      if (reply.starts_with("200 ")) {
        // Skips the four characters of "200 " that Curl puts before the body, leaving only the
        // JSON.
        auto runtime = coreapi::ParseRuntimeState(reply.substr(4));
        if (runtime && runtime->RoutesInstalled) return runtime->PID;
      }
      std::this_thread::sleep_for(200ms);
    }
    ADD_FAILURE() << "the control socket never served\n" << Log(log);
    return 0;
  }

  // Gives one number for each way to end: the exit code, 128 plus the signal as a shell does
  // (signal 9 gives 137), or -1 when the wait fails or runs out of time. A crash or a hang
  // therefore cannot pass for exit code 0.
  int WaitExit(base::Process& process, std::chrono::seconds limit = 40s) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), limit);
    auto ended = process.Wait(ctx);
    cancel();
    if (!ended) return -1;
    return ended->term_signal != 0 ? 128 + ended->term_signal : ended->exit_code;
  }

  base::TempDir dir_;
  std::unique_ptr<NetNamespace> client_;
  std::unique_ptr<NetNamespace> server_;
  std::string client_ip_, server_a_, server_b_;
  std::string routes_before_;
  // Guards the strings that the output callbacks fill, both the Core's logs and the flood
  // program's output.
  std::mutex log_mu_;
  std::vector<std::unique_ptr<base::Process>> servers_;
};

TEST_F(ControlSocketTest, GatesSwitchesAndShutdownOfARealCore) {
  if (IsSkipped()) return;
  const SystemUser owner = Account("daemon");
  const SystemUser other = Account("nobody");
  // A missing account would have uid 0, and the checks for an ordinary user would then be made
  // with root's uid.
  ASSERT_NE(owner.uid, 0u);
  ASSERT_NE(other.uid, 0u);

  std::string log;
  const std::string config = WriteConfig(owner.uid);
  auto core = StartTrelm({"run", "-c", config, "--probe", server_a_ + ":" + std::to_string(kTLSPort),
                          "--health-timeout", "15s"},
                         &log);
  ASSERT_TRUE(core);
  const std::int64_t pid = WaitServing(log);
  ASSERT_GT(pid, 0);

  // Reads for everyone, the server's address only for root and the owner; HEAD is not GET.
  for (const std::string& user : {std::string(), owner.name, other.name}) {
    EXPECT_EQ(Status(user, "GET", "/v0/status"), 200) << user;
    const std::string runtime = Curl(user, "GET", "/v0/runtime");
    EXPECT_THAT(runtime, HasSubstr("\"tunnel_healthy\":true")) << user;
    if (user == other.name) {
      EXPECT_THAT(runtime, Not(HasSubstr(server_a_))) << user;
    } else {
      EXPECT_THAT(runtime, HasSubstr("\"server_host\":\"" + server_a_)) << user;
    }
  }
  EXPECT_EQ(Curl("", "HEAD", "/v0/status"), "405");

  // Root or the owner; never another user.
  for (const std::string& user : {std::string(), owner.name}) {
    // Nothing is pending here, so a permitted caller gets as far as the 409 about the state, while
    // a caller without the right is stopped with 403. The 409 thus shows that the caller was let
    // through, without changing anything.
    EXPECT_THAT(Curl(user, "POST", "/v0/commit"), HasSubstr("409 ")) << user;
    EXPECT_THAT(Curl(user, "POST", "/v0/rollback"), HasSubstr("409 ")) << user;
    EXPECT_THAT(Curl(user, "POST", "/v0/reconnect"), HasSubstr("\"state\":\"reconnected\"")) << user;
    EXPECT_THAT(Curl(user, "POST", "/v0/reload"), HasSubstr("\"state\":\"reloaded\"")) << user;
  }
  for (const char* path : {"/v0/commit", "/v0/rollback", "/v0/reconnect", "/v0/reload"}) {
    EXPECT_EQ(Curl(other.name, "POST", path),
              R"(403 {"status":"error","error":"this command needs root or the owner"})")
        << path;
  }
  for (const char* path : {"/v0/server", "/v0/shutdown"}) {
    // The raw string needs the delimiter x because the message contains `)"` after "sudo", which
    // would end a plain raw string too early.
    EXPECT_EQ(Curl(owner.name, "POST", path, "{}"),
              R"x(403 {"status":"error","error":"this command needs root (sudo)"})x")
        << path;
  }

  const std::string socket = SocketOf(pid);
  // Armed, healthy, committed: the Core runs the second server.
  ASSERT_TRUE(coreapi::SwitchServer(coreapi::LiveSwitchDeps(socket), "B", Link(server_b_), ""))
      << Log(log);
  auto runtime = coreapi::FetchRuntimeState(socket);
  ASSERT_TRUE(runtime) << runtime.error().message();
  EXPECT_EQ(runtime->ServerHost, server_b_);
  EXPECT_TRUE(runtime->TunnelHealthy);

  // Armed and never committed: the deadline (6 s here) puts the second server back.
  coreapi::ChangeReply armed = coreapi::SetServerControl(socket, Link(server_a_), "");
  ASSERT_TRUE(armed.Result) << armed.Result.error().message();
  EXPECT_EQ(armed.State, "armed");
  EXPECT_EQ(coreapi::FetchRuntimeState(socket)->ServerHost, server_a_);
  bool rolled_back = false;
  // Sixty polls of 500 ms allow 30 s for a window of 6 s. A failed fetch counts as not yet rolled
  // back, so one missed reply does not end the wait.
  for (int i = 0; i < 60 && !rolled_back; ++i) {
    std::this_thread::sleep_for(500ms);
    auto report = coreapi::FetchStatusReport(socket);
    rolled_back = report && report->MutationState == "reverted";
  }
  EXPECT_TRUE(rolled_back) << Log(log);
  // The rollback returns to the server committed last, which is B, and not to A, the one the
  // config named at the start.
  EXPECT_EQ(coreapi::FetchRuntimeState(socket)->ServerHost, server_b_);

  // A second Core leaves the first serving.
  std::string second_log;
  // The second Core gets a tunnel name of its own, so that it fails over the control socket and
  // not over a clash of interface names.
  auto second = StartTrelm({"run", "-c", config, "--tun", "trelm9", "--probe",
                            server_a_ + ":" + std::to_string(kTLSPort), "--health-timeout", "15s"},
                           &second_log);
  ASSERT_TRUE(second);
  EXPECT_EQ(WaitExit(*second), 1) << Log(second_log);
  EXPECT_THAT(Log(second_log),
              HasSubstr("the control socket did not start: another trelm core (PID " +
                        std::to_string(pid) + ") is serving /var/run/trelm/core.sock"));
  EXPECT_EQ(Status("", "GET", "/v0/status"), 200);

  // Shutdown: the wrong PID is refused, the right one stops the Core, which restores all.
  const base::Status wrong = coreapi::ShutdownControl(base::Context::Background(), socket, pid + 1);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(),
            "the control plane /v0/shutdown returned 409: expected PID " + std::to_string(pid + 1) +
                " does not match Core PID " + std::to_string(pid));
  ASSERT_TRUE(coreapi::ShutdownControl(base::Context::Background(), socket, pid));
  // The exit has to come before the checks below: the routes, the socket and the PID file are
  // compared only once the Core has finished cleaning up.
  EXPECT_EQ(WaitExit(*core), 0) << Log(log);
  EXPECT_EQ(Routes(), routes_before_);
  EXPECT_EQ(Status("", "GET", "/v0/status"), 0) << "nobody answers any more";
  // The check runs inside the client namespace because /var/run/trelm is private there; the test's
  // own view of that folder would say nothing about this Core.
  EXPECT_TRUE(client_->Exec({"test", "!", "-e", kSocket}));
  EXPECT_TRUE(client_->Exec({"test", "!", "-e", "/var/run/trelm/core.pid"}));
}

// Every client operation once against the real Core.
TEST_F(ControlSocketTest, TheClientAgainstARealCore) {
  if (IsSkipped()) return;
  std::string log;
  auto core = StartTrelm({"run", "-c", WriteConfig(0), "--probe",
                          server_a_ + ":" + std::to_string(kTLSPort), "--health-timeout", "15s"},
                         &log);
  ASSERT_TRUE(core);
  const std::int64_t pid = WaitServing(log);
  ASSERT_GT(pid, 0);
  const std::string socket = SocketOf(pid);
  const base::Context ctx = base::Context::Background();

  auto report = coreapi::FetchStatusReportContext(ctx, socket);
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_TRUE(report->TunnelHealthy);
  EXPECT_EQ(report->Mode, "global");
  EXPECT_EQ(coreapi::FetchRuntimeStateContext(ctx, socket)->PID, pid);
  EXPECT_EQ(coreapi::SupportsSafeReconnect(socket), true);
  auto explained = coreapi::FetchExplain(socket, "example.com");
  ASSERT_TRUE(explained) << explained.error().message();
  EXPECT_EQ(explained->Target, "example.com");
  EXPECT_EQ(explained->TCP.Effective, "tunnel") << "global mode";
  auto apps = coreapi::FetchAppTraffic(socket);
  ASSERT_TRUE(apps) << apps.error().message();
  EXPECT_TRUE(apps->Subscribed);
  EXPECT_EQ(coreapi::FetchAppTrafficAppsWindow(socket)->WindowSeconds, 600);
  EXPECT_TRUE(coreapi::FetchAppFanout(socket));
  EXPECT_EQ(coreapi::FetchPathRecovery(ctx, socket).Snapshot.State, "idle");
  {
    // The recovery gets a deadline of its own, as it may take far longer than the reads around it,
    // and cancel is called as soon as the reply is in.
    auto [bounded, cancel] = base::WithTimeout(ctx, 40s);
    const coreapi::PathRecoveryReply recovered =
        coreapi::RecoverPathControl(bounded, socket, "test", "");
    cancel();
    EXPECT_EQ(recovered.Snapshot.RecoveryID, "recovery-1")
        << (recovered.Result ? "" : recovered.Result.error().message());
  }
  auto probed = coreapi::ProbeControl(socket, server_a_, kTLSPort);
  ASSERT_TRUE(probed) << probed.error().message();
  EXPECT_TRUE(probed->Reachable);

  EXPECT_TRUE(coreapi::ReloadControl(socket).Result);
  EXPECT_TRUE(coreapi::ReconnectControlContext(ctx, socket).Result);
  // From here on the order of calls matters, since one change can be pending at a time. The link
  // to B is armed, the next request still reports "armed", the rollback clears it, and a second
  // rollback finds nothing left to undo.
  EXPECT_EQ(coreapi::SetTransportControl(socket, Link(server_b_)).State, "armed");
  EXPECT_EQ(coreapi::RehijackControl(socket).State, "armed") << "one change at a time";
  EXPECT_EQ(coreapi::RollbackControl(socket).State, "reverted");
  EXPECT_TRUE(base::Is(coreapi::RollbackControl(socket).Result.error(),
                       coreapi::ErrNothingToRollback));
  // The same call as before, now with nothing pending, so the commit that follows confirms this
  // change and not the earlier one. Each commit here has to arrive within the 6 s window.
  EXPECT_EQ(coreapi::RehijackControl(socket).State, "armed") << Log(log);
  EXPECT_EQ(coreapi::CommitControl(socket).State, "committed");
  EXPECT_EQ(coreapi::SetServerControl(socket, Link(server_b_), "").State, "armed");
  EXPECT_EQ(coreapi::CommitControl(socket).State, "committed");
  EXPECT_EQ(coreapi::FetchRuntimeState(socket)->ServerHost, server_b_);

  ASSERT_TRUE(coreapi::ShutdownControl(ctx, socket, pid));
  EXPECT_EQ(WaitExit(*core), 0) << Log(log);
  EXPECT_EQ(Routes(), routes_before_);
}

// The Core's peak resident memory while a local user floods its socket: three times its
// idle size (about 20 MiB), and less than one 63 MiB body would cost if it were read.
constexpr std::int64_t kFloodMemoryBoundKiB = 60 << 10;

// `nobody` keeps 200 connections posting 63 MiB bodies to routes that take none or that
// it may not use, and 1,000 idle ones, for 10 s. The Core stays under the memory bound
// and root's status request is answered within 1 s all along.
TEST_F(ControlSocketTest, ALocalUsersFloodNeitherGrowsTheCoreNorDelaysRoot) {
  if (IsSkipped()) return;
  std::string log;
  auto core = StartTrelm({"run", "-c", WriteConfig(0), "--probe",
                          server_a_ + ":" + std::to_string(kTLSPort), "--health-timeout", "15s"},
                         &log);
  ASSERT_TRUE(core);
  const std::int64_t pid = WaitServing(log);
  ASSERT_GT(pid, 0);
  const std::string socket = SocketOf(pid);
  // Taken once the Core serves and before the flood starts, so it is the size to compare the peak
  // with.
  const std::int64_t idle_kib = e2e::StatusKiB(pid, "VmRSS");

  std::string flood_out;
  // The numbers are 200 posting connections, 1,000 idle ones and 10 s. The program runs in the
  // client namespace and so takes the inner path, while the status requests below use the path
  // through /proc.
  base::ProcessSpec spec{.path = "runuser",
                         .args = {"-u", "nobody", "--", TRELM_CONTROL_FLOOD_PATH, kSocket, "200",
                                  "1000", "10"}};
  // Lines are joined without a newline and standard error is dropped, so that flood_out holds only
  // the summary that sscanf reads below.
  spec.stdout_to = base::Output::Lines([&](std::string_view line) {
    std::lock_guard lock(log_mu_);
    flood_out.append(line);
  });
  spec.stderr_to = base::Output::Discard();
  auto flood = client_->Start(std::move(spec));
  ASSERT_TRUE(flood) << flood.error().message();

  // The timeout equals the limit under test, so a reply that takes longer counts as unanswered.
  const base::http::Client root = base::http::Client::Unix(socket, {.timeout = 1s});
  std::chrono::nanoseconds slowest{};
  int answered = 0, unanswered = 0;
  std::int64_t peak_kib = 0;
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < until) {
    // This sample is only for the printed line. A peak between two samples would be missed, so the
    // bound is checked against VmHWM, which the kernel keeps itself.
    peak_kib = std::max(peak_kib, e2e::StatusKiB(pid, "VmRSS"));
    base::http::Request request;
    request.path = "/v0/status";
    const auto asked = std::chrono::steady_clock::now();
    auto reply = root.Do(base::Context::Background(), request);
    // Failed requests are timed too, so a slow failure cannot hide behind fast replies.
    slowest = std::max(slowest, std::chrono::steady_clock::now() - asked);
    if (reply && reply->status == 200) {
      ++answered;
    } else {
      ++unanswered;
    }
    std::this_thread::sleep_for(200ms);
  }
  // The flood must have ended before its summary is read. The limit of 20 s leaves room beyond the
  // program's own 10 s.
  EXPECT_EQ(WaitExit(**flood, 20s), 0);
  // Read while the Core still runs, because /proc/<pid>/status goes away with the process. The
  // value covers the Core's whole life, start included.
  const std::int64_t hwm_kib = e2e::StatusKiB(pid, "VmHWM");
  std::printf("control flood: %s; Core VmRSS idle %lld KiB, peak sampled %lld KiB, VmHWM %lld "
              "KiB; root status %d answered, %d not, slowest %lld ms\n",
              flood_out.c_str(), static_cast<long long>(idle_kib),
              static_cast<long long>(peak_kib), static_cast<long long>(hwm_kib), answered,
              unanswered, static_cast<long long>(slowest / 1ms));

  // The flood really ran: connections came and went, and bodies were pushed at the Core.
  long long connects = 0, replies = 0, bytes = 0;
  ASSERT_EQ(std::sscanf(flood_out.c_str(), "connects=%lld replies=%lld bytes=%lld", &connects,
                        &replies, &bytes),
            3)
      << flood_out;
  // 200 and 1,000 connections make 1,200, so a higher count shows that some were closed and opened
  // again during the run.
  EXPECT_GT(connects, 1200);
  EXPECT_GT(replies, 0);
  EXPECT_GT(bytes, 0);

  EXPECT_EQ(unanswered, 0);
  EXPECT_LT(slowest, 1s);
  // A running process has some resident memory, so this catches a failed reading, which could
  // otherwise slip under the upper bound below.
  EXPECT_GT(idle_kib, 0);
  EXPECT_LT(hwm_kib, kFloodMemoryBoundKiB) << "the Core's peak resident memory";

  // After the flood the Core must still stop in order and restore the routes, just as it does
  // without one.
  ASSERT_TRUE(coreapi::ShutdownControl(base::Context::Background(), socket, pid));
  EXPECT_EQ(WaitExit(*core), 0) << Log(log);
  EXPECT_EQ(Routes(), routes_before_);
}

}  // namespace
}  // namespace trelm
