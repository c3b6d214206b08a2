// The Core as the product runs it: `trelm run` in a client namespace whose physical veth leads
// to a server namespace with a real Shadowsocks server, a DNS server, a web server and a TLS
// server; the proxy core is the sing-box stand-in, which drives a real Shadowsocks client.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/dir.h"
#include "base/encoding.h"
#include "base/file.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/thread.h"
#include "corestartfailure/corestartfailure.h"
#include "e2e/server_side.h"
#include "e2e/wait_until.h"
#include "support/netns.h"
#include "support/protection_proof.h"
#include "trelm_test_paths.h"

namespace trelm {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testsupport::NetNamespace;

// Shared by the Shadowsocks server that StartServerSide launches and by the links ShareLink
// builds, so a link with the right port authenticates.
constexpr char kSecret[] = "core-run-secret";
constexpr int kWebPort = 8080;
// This server has two uses: RunArgs names it as the probe target, and the start failure test
// points a Shadowsocks link at it to get a peer that accepts connections but is no proxy.
constexpr int kTLSPort = 8443;

using e2e::LineLog;

// The children of `pid`, from every one of its threads.
std::vector<int> ChildrenOf(int pid) {
  // The kernel keeps a children list for each thread, naming the processes that thread started, so
  // reading the main thread's list alone could miss a child started elsewhere. A process that is
  // already gone gives an empty result, because the error code overload does not throw when the
  // directory cannot be opened.
  std::vector<int> children;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ignored;
  for (const auto& task : std::filesystem::directory_iterator(tasks, ignored)) {
    std::ifstream list(task.path() / "children");
    for (int child = 0; list >> child;) children.push_back(child);
  }
  return children;
}

std::string CommandName(int pid) {
  // The kernel cuts this name to 15 characters, which is enough for the short name the forced exit
  // test compares. A process that is gone gives an empty string.
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

// Gone or a zombie.
bool Ended(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  // A process that was reaped has no stat file, so a failed read counts as ended.
  if (!std::getline(stat, text)) return true;
  // The line reads like "41 (name) Z 1 ...". The name may itself hold spaces and parentheses, so
  // the search is for the last closing one; the state letter stands two characters after it.
  const auto paren = text.rfind(')');
  return paren != std::string::npos && text.size() > paren + 2 && text[paren + 2] == 'Z';
}

// The standard error of a child as a pipe this test reads line by line until it pauses, and
// can fill up to the last byte, so that every further write of the child blocks.
class StallablePipe {
 public:
  // A failure leaves the descriptors at -1 and is reported by ok(), since a constructor cannot
  // return an error. Close-on-exec keeps these descriptors out of other programs the test starts.
  StallablePipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    read_fd_ = fds[0];
    write_fd_ = fds[1];
    ::fcntl(read_fd_, F_SETPIPE_SZ, 4096);
    // A description of its own: non-blocking for the filler, blocking for the child.
    filler_fd_ = ::open(("/proc/self/fd/" + std::to_string(write_fd_)).c_str(),
                        O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  }
  ~StallablePipe() {
    // The reader must have left its loop before the descriptors are closed, or it could poll a
    // number that has since been reused. It looks at done_ at least after each 10 ms sleep or 20
    // ms poll, so the join is short.
    paused_ = false;
    done_ = true;
    if (reader_.joinable()) reader_.join();
    for (int fd : {read_fd_, write_fd_, filler_fd_}) {
      if (fd >= 0) ::close(fd);
    }
  }
  bool ok() const { return read_fd_ >= 0 && filler_fd_ >= 0; }
  int write_fd() const { return write_fd_; }
  // Called once the child has its own copy. The filler descriptor still holds the write side open,
  // so the reader sees no end of file when the child exits and stops through done_ instead. The -1
  // keeps the destructor from closing the number a second time.
  void CloseWriteEnd() {
    ::close(write_fd_);
    write_fd_ = -1;
  }
  // The thread keeps a reference to the log, so the log must outlive this object. In the forced
  // exit test the log is a fixture member and the pipe a local of the test body.
  void ReadInto(LineLog& log) {
    reader_ = std::thread([this, &log] {
      std::string pending;
      char chunk[4096];
      while (!done_) {
        // Tells Stall that no read is under way any more. Without this answer the reader could
        // still drain bytes while the pipe is being filled.
        if (paused_) {
          stopped_ = true;
          std::this_thread::sleep_for(10ms);
          continue;
        }
        pollfd readable{read_fd_, POLLIN, 0};
        // The short timeout lets the loop look at the pause and done flags even when the child
        // writes nothing.
        if (::poll(&readable, 1, 20) != 1) continue;
        const ssize_t n = ::read(read_fd_, chunk, sizeof chunk);
        if (n <= 0) return;
        pending.append(chunk, static_cast<std::size_t>(n));
        // A read may end in the middle of a line, so the tail waits in `pending` for the next one:
        // after "ab\ncd" the log gets "ab" and "cd" stays.
        for (auto newline = pending.find('\n'); newline != std::string::npos;
             newline = pending.find('\n')) {
          log.Add(pending.substr(0, newline));
          pending.erase(0, newline + 1);
        }
      }
    });
  }
  // Stops reading, then fills the pipe: the child's next write blocks.
  bool Stall() {
    paused_ = true;
    // Waits up to 500 times 10 ms, 5 s in all, for the reader to acknowledge the pause before the
    // filling starts.
    for (int i = 0; i < 500 && !stopped_; ++i) std::this_thread::sleep_for(10ms);
    const std::string filler(512, '.');
    // With a capacity of 4096 bytes an empty pipe takes eight of these 512 byte blocks, and the
    // ninth write fails at once because the filler's description is non-blocking.
    while (::write(filler_fd_, filler.data(), filler.size()) > 0) {
    }
    // EAGAIN is the error of a full pipe; any other error means the filling ended for a different
    // reason, and the stall does not count.
    return stopped_ && errno == EAGAIN;
  }

 private:
  int read_fd_ = -1;
  int write_fd_ = -1;
  int filler_fd_ = -1;
  // The flags are atomic because the test thread sets or reads them while the reader thread runs.
  std::atomic<bool> paused_{false};
  std::atomic<bool> stopped_{false};
  std::atomic<bool> done_{false};
  std::thread reader_;
};

// Builds the two namespaces, their link and the servers for each test, and offers helpers that
// start `trelm` in the client namespace and look at its effects. The usual test starts the Core,
// waits for a line in core_log_, acts on it, waits for its exit and compares Routes() with
// routes_before_. A test that expects a particular log line again must clear core_log_ first,
// since old lines still match.
class CoreRunTest : public testing::Test {
 protected:
  void SetUp() override {
    testsupport::SkipUnlessRoot();
    // A skip inside the helper returns from the helper alone, so SetUp has to leave by itself.
    if (IsSkipped()) return;
    // The server namespace first: the client's private mounts must already see its name.
    auto server = NetNamespace::Create();
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
    auto client = e2e::MakeCoreClientNamespace();
    ASSERT_TRUE(client) << client.error().message();
    client_ = std::move(*client);
    ASSERT_TRUE(client_->Exec({"sysctl", "-qw", "net.ipv6.conf.default.disable_ipv6=1"}));
    const std::string subnet = "10.233." + std::to_string(::getpid() % 250 + 1) + ".";
    client_ip_ = subnet + "1";
    server_ip_ = subnet + "2";
    // The pair is made in this namespace first: its names must not meet a parallel test's.
    static int made = 0;
    // The counter separates the tests of one process. Process 12345 starts with tag "12345x0" and
    // interface crc12345x0; at most ten characters result, below Linux's limit of 15 for an
    // interface name.
    const std::string tag = std::to_string(::getpid() % 100000) + "x" + std::to_string(made++ % 10);
    physical_ = "crc" + tag;
    auto added = client_->AddVeth({.name = physical_, .address = client_ip_ + "/24"},
                                  {.name = "crs" + tag, .address = server_ip_ + "/24"},
                                  server_.get());
    ASSERT_TRUE(added) << added.error().message();
    // Everything without a more specific route leaves through the server's address, which gives
    // the Core a physical default route to take over and later restore.
    ASSERT_TRUE(client_->Exec({"ip", "route", "add", "default", "via", server_ip_, "dev", physical_}));
    StartServerSide();
    // The baseline that the tests compare with. It has to be taken after the default route is in
    // and before any `trelm` runs.
    routes_before_ = Routes();
    // Comes last in SetUp, so that a set capture_ also means the setup got this far; TearDown
    // relies on that.
    auto capture = testsupport::PhysicalCapture::Start(*client_, physical_, dir_.Join("physical.pcap"));
    ASSERT_TRUE(capture) << capture.error().message();
    capture_ = std::move(*capture);
  }

  // Every test runs under the capture: nothing but the proxy server's traffic (direct traffic
  // goes to the server's own address too) and the kernel's IPv6 link control (the veth has a
  // link-local address) crossed the physical link.
  void TearDown() override {
    // TearDown also runs after a skipped or failed SetUp, when there is no capture to judge.
    if (!capture_) return;
    // The capture is stopped before its packets are examined. A failure here ends TearDown with
    // the capture's own messages.
    ASSERT_TRUE(capture_->Stop()) << capture_->Messages();
    EXPECT_THAT(capture_->LeaksBesideIPv6LinkControl({server_ip_}), testing::IsEmpty()) << core_log_.Text();
  }

  void StartServerSide() {
    const std::string web_root = dir_.Join("www");
    ASSERT_TRUE(base::MkdirAll(web_root, 0755));
    // The two files have different texts, so a response shows which request it answers.
    ASSERT_TRUE(base::WriteFileAtomic(web_root + "/web", "hello through the tunnel\n"));
    ASSERT_TRUE(base::WriteFileAtomic(web_root + "/direct", "hello direct\n"));
    // A self-signed certificate valid for one day, made anew for each test in the temporary
    // directory; the TLS server below needs both files to exist when it starts.
    auto made = base::RunProcess(
        base::Context::Background(),
        {.path = "openssl",
         .args = {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                  "/CN=tls.test", "-keyout", dir_.Join("key.pem"), "-out", dir_.Join("cert.pem")}});
    ASSERT_TRUE(made && made->Success());
    // Must stay the first server started: the dead server test kills servers_.front().
    Serve(e2e::ShadowsocksServer(server_ip_, e2e::kSSPort, kSecret, {"-d", server_ip_}));
    // Both test names resolve to the server's own address, and without resolv.conf and hosts no
    // other source takes part. This is why direct traffic also stays within the one address that
    // the leak check allows.
    Serve({"dnsmasq", "-k", "--no-resolv", "--no-hosts", "--bind-interfaces",
           "--listen-address=" + server_ip_, "--address=/web.test/" + server_ip_,
           "--address=/direct.test/" + server_ip_, "--pid-file="});
    // Python's web server writes its request log to standard error, the stream Serve collects. The
    // -u flag turns off buffering, so the lines arrive while the test waits for them.
    Serve({"python3", "-u", "-m", "http.server", std::to_string(kWebPort), "--bind", server_ip_,
           "--directory", web_root},
          &web_log_);
    Serve({"openssl", "s_server", "-quiet", "-accept", server_ip_ + ":" + std::to_string(kTLSPort),
           "-cert", dir_.Join("cert.pem"), "-key", dir_.Join("key.pem")});
    // The servers start side by side, so their ports are awaited before the test begins. Asking
    // from the client namespace also shows that the link between the two works.
    for (int port : {e2e::kSSPort, kWebPort, kTLSPort}) {
      ASSERT_TRUE(e2e::WaitAccepting(*client_, server_ip_, port))
          << "port " << port << " never opened";
    }
  }

  // Runs a server in the server namespace, with argv[0] as the program and the rest as its
  // arguments. Without a log both output streams are dropped; with one, standard error is kept
  // line by line. The log is used for as long as the process writes, so it must outlive the
  // process.
  void Serve(std::vector<std::string> argv, LineLog* log = nullptr) {
    base::ProcessSpec spec{.path = argv[0], .args = {argv.begin() + 1, argv.end()}};
    spec.stdout_to = base::Output::Discard();
    spec.stderr_to = log ? base::Output::Lines([log](std::string_view l) { log->Add(l); })
                         : base::Output::Discard();
    auto started = server_->Start(std::move(spec));
    ASSERT_TRUE(started) << started.error().message();
    // Keeps the process handle for the rest of the test, in the order of the Serve calls.
    servers_.push_back(std::move(*started));
  }

  std::string ShareLink(int port) const {
    // The user part is the URL-safe, unpadded Base64 form of "method:secret". The port is a
    // parameter so that a test can aim a valid link at a closed port or at a server that speaks
    // something else.
    return "ss://" + base::kBase64RawURL.Encode(std::string(e2e::kSSMethod) + ":" + kSecret) + "@" +
           server_ip_ + ":" + std::to_string(port);
  }

  std::string WriteConfig(const std::string& server_link, const std::string& file = "config.yaml",
                          const std::string& extra = "") {
    const std::string path = dir_.Join(file);
    // `extra` lands between two top-level keys, so it must itself consist of whole top-level YAML
    // entries and end with a newline. The direct rule for direct.test is what separates the two
    // requests of the proxy test.
    const std::string text = "server: \"" + server_link + "\"\n" + extra +
                             "global: true\n"
                             "singbox_bin: " TRELM_SINGBOX_STANDIN_PATH "\n"
                             "dns:\n  china: \"" + server_ip_ + ":53\"\n"
                             "rules:\n  - direct: [direct.test]\n";
    // EXPECT rather than ASSERT, because googletest's ASSERT macros return without a value and do
    // not compile in a function that returns one. The other helpers with a result do the same.
    EXPECT_TRUE(base::WriteFileAtomic(path, text));
    return path;
  }

  // Every routing table of both families and the policy rules, as the kernel prints them.
  std::string Routes() { return testsupport::RoutingTables(*client_); }

  // The client's IPv4 routes in every table.
  std::size_t RouteCount() {
    // Without a family option `ip` lists IPv4 alone. The number is meant for comparison with an
    // earlier count, not as an exact total, and a failed listing counts as 0.
    auto routes = client_->Exec({"ip", "route", "show", "table", "all"});
    return routes ? base::Split(*routes, "\n").size() : 0;
  }

  std::string Rules() {
    // Used where a test looks at the IPv4 policy rules on their own, apart from the tables that
    // Routes() also covers.
    auto rules = client_->Exec({"ip", "rule", "show"});
    EXPECT_TRUE(rules) << rules.error().message();
    return rules ? *rules : "";
  }

  // `trelm` with the arguments, in the client namespace, its log collected.
  // With `own_group`, in a process group of its own, as a terminal's foreground job is.
  std::unique_ptr<base::Process> StartTrelm(std::vector<std::string> args, bool own_group = false) {
    base::ProcessSpec spec{.path = TRELM_EXE_PATH, .args = std::move(args)};
    // Needed by tests that call SignalGroup: in a group of its own the Core gets the signal
    // without the test process getting it too.
    spec.new_process_group = own_group;
    spec.env_add = {"TRELM_MACOS_STANDIN=" TRELM_MACOS_STANDIN_PATH, "TRELM_DEBUG=1"};
    // Both streams go into the same log, so tests need not know which one a message uses. The
    // callbacks hold the fixture pointer, so the process must end before the fixture does.
    spec.stdout_to = base::Output::Lines([this](std::string_view l) { core_log_.Add(l); });
    spec.stderr_to = base::Output::Lines([this](std::string_view l) { core_log_.Add(l); });
    auto started = client_->Start(std::move(spec));
    EXPECT_TRUE(started) << started.error().message();
    // Null when the start failed, which is why the tests assert the pointer before they use it.
    return started ? std::move(*started) : nullptr;
  }

  std::vector<std::string> RunArgs(const std::string& config) {
    // The probe goes to the TLS server, which the tunnel has to reach through the proxy. The 15 s
    // shows up again in the log line that the health wait test looks for.
    return {"run", "-c", config, "--probe", server_ip_ + ":" + std::to_string(kTLSPort),
            "--health-timeout", "15s"};
  }

  // Ends within `limit`; its exit code, 128 + the signal that ended it, or -1.
  int WaitExit(base::Process& process, std::chrono::seconds limit = 30s) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), limit);
    auto ended = process.Wait(ctx);
    cancel();
    // The limit passed or the wait failed; -1 differs from any exit status, so a comparison with
    // an expected code fails.
    if (!ended) return -1;
    // SIGINT is 2, so a process killed by it gives 130. A program that catches the signal and
    // exits with 130 by itself gives the same number, so the two cannot be told apart here.
    return ended->term_signal != 0 ? 128 + ended->term_signal : ended->exit_code;
  }

  // The address the Core's DNS gives the name, asked through the TUN.
  std::string FakeAddressOf(const std::string& name) {
    // Two tries of 3 s bound the question. A failed command gives an empty string.
    auto got = client_->Exec({"dig", "+short", "+tries=2", "+time=3", "@198.51.100.2", name});
    return got ? std::string(base::TrimSpace(*got)) : "";
  }

  base::Result<std::string> Curl(const std::string& name, const std::string& path) {
    const std::string port = std::to_string(kWebPort);
    // The name is pinned to the address the Core's DNS returned, so curl makes no lookup of its
    // own and connects to that address, while the request still carries the name.
    return client_->Exec({"curl", "-sS", "--max-time", "20", "--resolve",
                          name + ":" + port + ":" + FakeAddressOf(name),
                          "http://" + name + ":" + port + path});
  }

  // tunnel_healthy of the status report on the Core's control socket; none when it did not
  // answer.
  std::optional<bool> TunnelHealthy() {
    // Two limits apply: curl gives up after 2 s, and the process is allowed 5 s. Polling loops
    // therefore cannot hang on a Core that does not answer.
    auto ran = client_->Run({.path = "curl",
                             .args = {"-sS", "--max-time", "2", "--unix-socket",
                                      "/var/run/trelm/core.sock", "http://local/v0/status"}},
                            5s);
    if (!ran || !ran->Success()) return std::nullopt;
    // With exceptions turned off, text that is not JSON gives a discarded value; it is no object,
    // so the next line turns it into "no answer".
    const auto report = nlohmann::json::parse(ran->output, nullptr, false);
    if (!report.is_object() || !report.contains("tunnel_healthy")) return std::nullopt;
    return report["tunnel_healthy"].get<bool>();
  }

  base::TempDir dir_;
  std::unique_ptr<NetNamespace> client_;
  std::unique_ptr<NetNamespace> server_;
  std::string client_ip_;
  std::string server_ip_;
  std::string physical_;
  std::string routes_before_;
  LineLog web_log_;
  LineLog core_log_;
  // Declared after the namespaces and logs. Members are destroyed in reverse order, so the server
  // handles go while the logs their callbacks write to still exist.
  std::vector<std::unique_ptr<base::Process>> servers_;
  std::unique_ptr<testsupport::PhysicalCapture> capture_;
};

TEST_F(CoreRunTest, ProxiesByNameGoesDirectByRuleAndRestoresTheRoutesOnSignal) {
  auto core = StartTrelm(RunArgs(WriteConfig(ShareLink(e2e::kSSPort))));
  ASSERT_TRUE(core);
  ASSERT_TRUE(core_log_.WaitFor("✅ trelm has taken over this machine.", 40s)) << core_log_.Text();
  EXPECT_NE(Routes(), routes_before_) << "the capture routes are installed";

  auto proxied = Curl("web.test", "/web");
  ASSERT_TRUE(proxied) << proxied.error().message() << "\n" << core_log_.Text();
  EXPECT_EQ(*proxied, "hello through the tunnel\n");
  auto direct = Curl("direct.test", "/direct");
  ASSERT_TRUE(direct) << direct.error().message() << "\n" << core_log_.Text();
  EXPECT_EQ(*direct, "hello direct\n");
  // The web server saw the proxy server for the tunnelled request and the client itself for
  // the direct one. It logs a request after answering it, so a line may still be on its way.
  EXPECT_TRUE(web_log_.WaitFor(server_ip_ + " - - ", 5s) && web_log_.Has("\"GET /web HTTP"))
      << web_log_.Text();
  // Only the direct request can produce this address, because the tunnelled one leaves from the
  // proxy server.
  EXPECT_TRUE(web_log_.WaitFor(client_ip_ + " - - ", 5s)) << web_log_.Text();

  ASSERT_TRUE(core->Signal(SIGTERM));
  // The signals that follow must arrive during the restore, so the test waits until the log shows
  // that it has begun.
  ASSERT_TRUE(core_log_.WaitFor("restoring…", 10s)) << core_log_.Text();
  // Signals during the restore are absorbed.
  EXPECT_TRUE(core->Signal(SIGINT));
  EXPECT_TRUE(core->Signal(SIGINT));
  // An exit status of 0 also shows that the extra SIGINTs did not end the process; a death by
  // SIGINT would give 130.
  EXPECT_EQ(WaitExit(*core), 0) << core_log_.Text();
  EXPECT_TRUE(core_log_.Has("got terminated signal received, restoring…")) << core_log_.Text();
  EXPECT_EQ(Routes(), routes_before_);
}

// Router routing is not installed on this platform: a router-mode configuration takes over
// this machine, and the run says no more than that.
TEST_F(CoreRunTest, RouterModeTakesOverThisMachineAndClaimsNoLAN) {
  // The policy rules are compared separately here, because the test also has to show that a rule
  // appeared while the Core ran.
  const std::string rules_before = Rules();
  auto core = StartTrelm(RunArgs(WriteConfig(ShareLink(e2e::kSSPort), "config.yaml",
                                             "mode: router\n"
                                             "router:\n  lan_cidrs: [192.168.77.0/24]\n")));
  ASSERT_TRUE(core);
  ASSERT_TRUE(core_log_.WaitFor("✅ trelm has taken over this machine.", 40s)) << core_log_.Text();
  EXPECT_NE(Rules(), rules_before) << "the scoped default route's rule is in place";
  ASSERT_TRUE(core->Signal(SIGTERM));
  EXPECT_EQ(WaitExit(*core), 0) << core_log_.Text();
  // Checked after the exit, so the absence holds for the whole run and not just up to the moment
  // of the takeover.
  EXPECT_FALSE(core_log_.Has("taken over this router")) << core_log_.Text();
  EXPECT_EQ(Routes(), routes_before_);
  EXPECT_EQ(Rules(), rules_before);
}

TEST_F(CoreRunTest, DeadManTimerRestoresEverythingAndTheOldRecordIsGone) {
  const std::string record = dir_.Join("start-failure.json");
  // A record left by an earlier run. Its code is a valid one, so a Core that left it in place
  // would seem to report a failure that did not happen.
  ASSERT_TRUE(base::WriteFileAtomic(record, "{\"schema_version\":1,\"code\":\"other\"}"));
  // A second listed transport (never used: the first stays healthy) starts the failover.
  auto args = RunArgs(WriteConfig(
      ShareLink(e2e::kSSPort), "config.yaml",
      "transports:\n  - \"" + ShareLink(e2e::kSSPort) + "\"\n  - \"" + ShareLink(e2e::kSSPort + 1) + "\"\n"));
  args.insert(args.end(), {"--test-timeout", "5s", "--start-failure-file", record});
  auto core = StartTrelm(args);
  ASSERT_TRUE(core);
  ASSERT_TRUE(core_log_.WaitFor("⏲ dead-man timer: everything is restored automatically in 5s",
                                40s))
      << core_log_.Text();
  // No signal is sent in this test: the timer has to bring about the exit, and a timer that does
  // not fire shows as -1.
  EXPECT_EQ(WaitExit(*core), 0) << core_log_.Text();
  EXPECT_TRUE(core_log_.Has("the dead-man timer fired, restoring…")) << core_log_.Text();
  EXPECT_TRUE(core_log_.Has("multi-transport failover enabled: 2 transports, main=shadowsocks@" +
                            server_ip_))
      << core_log_.Text();
  EXPECT_EQ(Routes(), routes_before_);
  EXPECT_NE(::access(record.c_str(), F_OK), 0) << "the old record is removed";
}

TEST_F(CoreRunTest, NoHijackChangesNoRoute) {
  auto args = RunArgs(WriteConfig(ShareLink(e2e::kSSPort)));
  args.push_back("--no-hijack");
  auto core = StartTrelm(args);
  ASSERT_TRUE(core);
  ASSERT_TRUE(core_log_.WaitFor("⚠️ --no-hijack: tunnel, TUN and engine are up", 40s))
      << core_log_.Text();
  // Compared while the Core is still up, since a check after the exit could not tell unchanged
  // routes from restored ones.
  EXPECT_EQ(Routes(), routes_before_);
  ASSERT_TRUE(core->Signal(SIGINT));
  EXPECT_EQ(WaitExit(*core), 0) << core_log_.Text();
  EXPECT_TRUE(core_log_.Has("got interrupt signal received, restoring…")) << core_log_.Text();
  EXPECT_EQ(Routes(), routes_before_);
}

TEST_F(CoreRunTest, StartFailuresLeaveTheirCodeAndTheRoutesAsTheyWere) {
  const std::string record = dir_.Join("start-failure.json");
  const std::string unparsable = dir_.Join("unparsable.yaml");
  ASSERT_TRUE(base::WriteFileAtomic(unparsable, "server: [\n"));
  const std::string good = WriteConfig(ShareLink(e2e::kSSPort));
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string code;
  };
  // The cases hold only paths, so the two configuration files may be written further down as long
  // as they exist before the loop. The expected codes all differ: since the cases share one record
  // path, a record left over from the case before cannot pass for the present one.
  const std::vector<Case> cases = {
      {"missing config", {"run", "-c", dir_.Join("nosuch.yaml")}, "config_unreadable"},
      {"unparsable config", {"run", "-c", unparsable}, "config_unusable"},
      {"server port closed",
       {"run", "-c", dir_.Join("closed.yaml"), "--health-timeout", "3s"},
       "tunnel_unreachable"},
      {"TLS server that is no proxy",
       {"run", "-c", dir_.Join("tls.yaml"), "--health-timeout", "3s"},
       "tunnel_handshake_failed"},
      {"TUN cannot be opened", {"run", "-c", good, "--tun", "utun-much-too-long-a-name"},
       "tun_open_failed"},
  };
  // Nothing listens on the port after the Shadowsocks server's.
  WriteConfig(ShareLink(e2e::kSSPort + 1), "closed.yaml");
  // The TLS server accepts the connection but cannot speak Shadowsocks, which separates a failed
  // handshake from an unreachable port.
  WriteConfig(ShareLink(kTLSPort), "tls.yaml");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto args = c.args;
    args.insert(args.end(), {"--probe", server_ip_ + ":" + std::to_string(kTLSPort),
                             "--start-failure-file", record});
    auto core = StartTrelm(args);
    ASSERT_TRUE(core);
    // An orderly failure: the process exits with 1 by itself, so neither a crash by signal nor a
    // timeout passes.
    EXPECT_EQ(WaitExit(*core), 1) << core_log_.Text();
    auto written = corestartfailure::Read(record);
    ASSERT_TRUE(written) << written.error().message() << "\n" << core_log_.Text();
    EXPECT_EQ(written->code, c.code) << core_log_.Text();
    EXPECT_EQ(Routes(), routes_before_);
  }
}

// The proxy core answers a CONNECT at once and closes when its server is gone: the closed,
// unanswered connections of a client that keeps retrying bring the probe forward.
TEST_F(CoreRunTest, ADeadServerShowsAsAnUnhealthyTunnelWithinFifteenSecondsWhileAClientRetries) {
  auto core = StartTrelm(RunArgs(WriteConfig(ShareLink(e2e::kSSPort))));
  ASSERT_TRUE(core);
  ASSERT_TRUE(core_log_.WaitFor("✅ trelm has taken over this machine.", 40s)) << core_log_.Text();
  auto proxied = Curl("web.test", "/web");
  ASSERT_TRUE(proxied) << proxied.error().message() << "\n" << core_log_.Text();
  // Shows that the status report works and says healthy before the server dies; otherwise a later
  // "unhealthy" would prove nothing.
  ASSERT_EQ(TunnelHealthy(), true);

  // The Shadowsocks server was the first one started.
  ASSERT_TRUE(servers_.front()->Kill());
  // Waits until the killed server is really gone, so the time measured below does not include its
  // end.
  servers_.front()->Wait();
  const auto killed = std::chrono::steady_clock::now();
  // Asked once before the retries start, so that the loop spends its time on connections and not
  // on DNS questions.
  const std::string fake = FakeAddressOf("web.test");
  std::atomic<bool> done{false};
  // The thread uses locals of this test by reference and must be joined before the test returns.
  // No ASSERT may stand between here and the join, since an early return would destroy a joinable
  // thread and end the whole program.
  std::thread retrying([&] {
    const std::string port = std::to_string(kWebPort);
    while (!done) {
      (void)client_->Run({.path = "curl",
                          .args = {"-sS", "--max-time", "2", "--resolve",
                                   "web.test:" + port + ":" + fake,
                                   "http://web.test:" + port + "/web"}},
                         5s);
      std::this_thread::sleep_for(300ms);
    }
  });
  std::optional<bool> healthy = true;
  // An unanswered status query gives an empty optional, which differs from false, so polling goes
  // on. The loop runs to 30 s, beyond the 15 s required, so that a late detection is still
  // measured and reported.
  while (healthy != false && std::chrono::steady_clock::now() - killed < 30s) {
    std::this_thread::sleep_for(200ms);
    healthy = TunnelHealthy();
  }
  // Taken before the join, which may wait for a curl run of some seconds and would spoil the
  // measurement.
  const auto noticed = std::chrono::steady_clock::now() - killed;
  done = true;
  retrying.join();
  ASSERT_EQ(healthy, false) << core_log_.Text();
  EXPECT_LT(noticed, 15s) << std::chrono::duration_cast<std::chrono::milliseconds>(noticed).count()
                          << " ms\n" << core_log_.Text();
  RecordProperty("unhealthy_after_ms",
                 std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(noticed).count()));

  ASSERT_TRUE(core->Signal(SIGTERM));
  EXPECT_EQ(WaitExit(*core), 0) << core_log_.Text();
  EXPECT_EQ(Routes(), routes_before_);
}

// A Core whose log has stalled (a paused terminal, a full pipe) cannot get through its restore;
// 15 s after the stop its watchdog forces the exit, and the proxy core and its configuration
// file do not outlive it.
TEST_F(CoreRunTest, AForcedExitLeavesNoProxyCoreAndNoConfigurationFileBehind) {
  StallablePipe errors;
  ASSERT_TRUE(errors.ok());
  base::ProcessSpec spec{.path = TRELM_EXE_PATH, .args = RunArgs(WriteConfig(ShareLink(e2e::kSSPort)))};
  spec.env_add = {"TRELM_MACOS_STANDIN=" TRELM_MACOS_STANDIN_PATH};
  // Standard output keeps being read throughout; the stall concerns standard error alone.
  spec.stdout_to = base::Output::Lines([this](std::string_view l) { core_log_.Add(l); });
  spec.stderr_to = base::Output::Fd(errors.write_fd());
  auto started = client_->Start(std::move(spec));
  ASSERT_TRUE(started) << started.error().message();
  std::unique_ptr<base::Process> core = std::move(*started);
  // Possible only after the start, because the child gets its standard error from this descriptor.
  errors.CloseWriteEnd();
  errors.ReadInto(core_log_);
  ASSERT_TRUE(core_log_.WaitFor("✅ trelm has taken over this machine.", 40s)) << core_log_.Text();

  std::vector<int> cores;
  // The process number has to be noted while the Core lives: once a parent dies, its children move
  // to another parent and cannot be found through it.
  for (int child : ChildrenOf(core->pid())) {
    if (CommandName(child) == "v2ray") cores.push_back(child);
  }
  ASSERT_EQ(cores.size(), 1u) << "the proxy core runs as the Core's child";
  // A failed listing gives the error text instead of an empty string, so it cannot pass for "no
  // files left" in the check after the exit.
  const auto files = [&] {
    auto listed = client_->Exec({"find", "/var/lib/trelm", "-name", "*.active-*.json"});
    return listed ? std::string(base::TrimSpace(*listed)) : listed.error().message();
  };
  ASSERT_NE(files(), "") << "the proxy core's configuration file";

  // Must come before the signal, so that the Core's messages about the restore already meet a full
  // pipe.
  ASSERT_TRUE(errors.Stall());
  ASSERT_TRUE(core->Signal(SIGTERM));
  const auto stopped = std::chrono::steady_clock::now();
  // The status separates the two ways out: a completed restore ends with 0, as in the other tests.
  // The 30 s limit leaves the watchdog twice its time.
  EXPECT_EQ(WaitExit(*core, 30s), 1) << "the watchdog's exit status\n" << core_log_.Text();
  const auto took = std::chrono::steady_clock::now() - stopped;
  // One second of slack below 15 s. A much earlier exit would mean that the stall did not hold the
  // Core up and that the test had not exercised the watchdog.
  EXPECT_GE(took, 14s) << "not before the watchdog's 15 s";
  // A zombie counts as ended too, because the orphan's new parent may not have reaped it yet.
  EXPECT_TRUE(Ended(cores.front())) << "the proxy core outlived the Core";
  EXPECT_EQ(files(), "") << "configuration files left behind";
  // A forced exit skips the restore: what it left is the residue a root `trelm down` removes.
  EXPECT_NE(Routes(), routes_before_);
  // Its output goes into the same core_log_ as the forced run's standard output and the lines read
  // before the stall.
  auto down = StartTrelm({"down"});
  ASSERT_TRUE(down);
  EXPECT_EQ(WaitExit(*down, 60s), 0) << core_log_.Text();
  EXPECT_EQ(Routes(), routes_before_) << core_log_.Text();
}

TEST_F(CoreRunTest, DebugTunCreatesTheDeviceChangesNoRouteAndRemovesIt) {
  auto debug = StartTrelm({"debug-tun", "--test-timeout", "3s"});
  ASSERT_TRUE(debug);
  ASSERT_TRUE(core_log_.WaitFor("debug-tun: created TUN \"utun", 10s)) << core_log_.Text();
  auto links = client_->Exec({"ip", "-o", "link", "show"});
  ASSERT_TRUE(links);
  EXPECT_THAT(*links, HasSubstr("utun"));
  // Compared while the device exists; a comparison after its removal would miss routes that vanish
  // with it.
  EXPECT_EQ(Routes(), routes_before_);
  EXPECT_EQ(WaitExit(*debug, 10s), 0) << core_log_.Text();
  // No signal was sent: the expiry of the 3 s produces the same message as a real quit signal.
  EXPECT_TRUE(core_log_.Has("debug-tun: got the quit signal, removing the TUN…"));
  links = client_->Exec({"ip", "-o", "link", "show"});
  ASSERT_TRUE(links);
  EXPECT_THAT(*links, testing::Not(HasSubstr("utun")));
}

TEST_F(CoreRunTest, DebugTunRemovesTheDeviceOnHangupAndQuit) {
  for (const auto& [signal, name] : std::vector<std::pair<int, std::string>>{
           {SIGHUP, "hangup"}, {SIGQUIT, "quit"}}) {
    SCOPED_TRACE(name);
    // Without this the second round would find the first round's "created TUN" line and send its
    // signal too early.
    core_log_.Clear();
    auto debug = StartTrelm({"debug-tun"});
    ASSERT_TRUE(debug);
    ASSERT_TRUE(core_log_.WaitFor("debug-tun: created TUN \"utun", 10s)) << core_log_.Text();
    ASSERT_TRUE(debug->Signal(signal));
    EXPECT_EQ(WaitExit(*debug, 10s), 0) << core_log_.Text();
    EXPECT_TRUE(core_log_.Has("debug-tun: got the quit signal, removing the TUN…"))
        << core_log_.Text();
    auto links = client_->Exec({"ip", "-o", "link", "show"});
    ASSERT_TRUE(links);
    EXPECT_THAT(*links, testing::Not(HasSubstr("utun")));
  }
}

}  // namespace
}  // namespace trelm

namespace trelm {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;

// A user bypass list of n host routes, as the configuration writes it.
std::string BypassList(int n) {
  std::string text = "bypass:\n";
  for (int i = 0; i < n; ++i) {
    text += fmt::format("  - 100.{}.{}.{}/32\n", 64 + i / 65536, i / 256 % 256, i % 256);
  }
  return text;
}

TEST_F(CoreRunTest, HangupAndQuitRestoreLikeTerminate) {
  const std::string config = WriteConfig(ShareLink(e2e::kSSPort));
  // The second member is the word the Core uses for the signal in its log, which the check below
  // puts into the expected message.
  for (const auto& [signal, name] : std::vector<std::pair<int, std::string>>{
           {SIGHUP, "hangup"}, {SIGQUIT, "quit"}}) {
    SCOPED_TRACE(name);
    core_log_.Clear();
    auto core = StartTrelm(RunArgs(config));
    ASSERT_TRUE(core);
    ASSERT_TRUE(core_log_.WaitFor("✅ trelm has taken over this machine.", 40s)) << core_log_.Text();
    ASSERT_NE(Routes(), routes_before_);
    ASSERT_TRUE(core->Signal(signal));
    EXPECT_EQ(WaitExit(*core), 0) << core_log_.Text();
    EXPECT_TRUE(core_log_.Has("got " + name + " signal received, restoring…")) << core_log_.Text();
    EXPECT_TRUE(core_log_.Has("restored: routes as before")) << core_log_.Text();
    EXPECT_EQ(Routes(), routes_before_);
  }
}

TEST_F(CoreRunTest, ASignalDuringTheHealthWaitEndsTheStartAsInterrupted) {
  const std::string record = dir_.Join("start-failure.json");
  // Nothing listens on the port after the Shadowsocks server's: the tunnel never gets healthy.
  auto args = RunArgs(WriteConfig(ShareLink(e2e::kSSPort + 1)));
  args.insert(args.end(), {"--start-failure-file", record});
  auto core = StartTrelm(args);
  ASSERT_TRUE(core);
  // The signal has to hit the wait itself, so it is sent only after the log announces it. The
  // closed port keeps the wait from ending early by success.
  ASSERT_TRUE(core_log_.WaitFor("waiting up to 15s for the tunnel to become healthy…", 20s))
      << core_log_.Text();
  ASSERT_TRUE(core->Signal(SIGINT));
  // SIGINT is 2, so 130 is expected, not the 1 of the start failures or the 0 of a stop after the
  // takeover.
  EXPECT_EQ(WaitExit(*core, 10s), 128 + SIGINT) << core_log_.Text();
  EXPECT_TRUE(core_log_.Has("interrupted, nothing changed")) << core_log_.Text();
  auto written = corestartfailure::Read(record);
  ASSERT_TRUE(written) << written.error().message();
  // An interrupted start also leaves a record, under the general code.
  EXPECT_EQ(written->code, "other");
  EXPECT_EQ(Routes(), routes_before_);
}

TEST_F(CoreRunTest, ALongBypassListGoesInAndComesOutAndAStopDuringItsInstallationLeavesNothing) {
  constexpr int kEntries = 500;
  const std::string config =
      WriteConfig(ShareLink(e2e::kSSPort), "config.yaml", BypassList(kEntries));
  // Counted before any Core runs, as the zero point for the three comparisons below.
  const std::size_t before = RouteCount();

  const auto elapsed = [](auto since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now() - since)
        .count();
  };
  // Stopped while the routes go in: the installation stops, what it added goes again.
  auto core = StartTrelm(RunArgs(config));
  ASSERT_TRUE(core);
  ASSERT_TRUE(core_log_.WaitFor("trelm tunnel healthy", 40s)) << core_log_.Text();
  // Fifty additional routes show that the installation is under way, while most of the 500 entries
  // are still to come, so the signal lands in the middle.
  ASSERT_TRUE(e2e::WaitUntil([&] { return RouteCount() > before + 50; }, 60s))
      << core_log_.Text();
  ASSERT_TRUE(core->Signal(SIGTERM));
  auto signalled = std::chrono::steady_clock::now();
  // SIGTERM is 15, so 143 is expected: the takeover was not complete, and the stop counts as an
  // interrupted start.
  ASSERT_EQ(WaitExit(*core, 60s), 128 + SIGTERM) << core_log_.Text();
  std::cout << "stopped during the installation, ended after " << elapsed(signalled) << " ms\n";
  EXPECT_FALSE(core_log_.Has("has taken over this machine")) << core_log_.Text();
  EXPECT_TRUE(core_log_.Has("interrupted, nothing changed")) << core_log_.Text();
  EXPECT_FALSE(core_log_.Has("did not return within its budget")) << core_log_.Text();
  EXPECT_EQ(Routes(), routes_before_);

  // Installed to the end and stopped, with Ctrl-C pressed again and again during the restore:
  // every route comes out within the restore's budget.
  core_log_.Clear();
  // The log was cleared because the first run also wrote "trelm tunnel healthy". The separate
  // group lets SignalGroup act like Ctrl-C in a terminal.
  core = StartTrelm(RunArgs(config), /*own_group=*/true);
  ASSERT_TRUE(core);
  ASSERT_TRUE(core_log_.WaitFor("trelm tunnel healthy", 40s)) << core_log_.Text();
  const auto healthy = std::chrono::steady_clock::now();
  ASSERT_TRUE(core_log_.WaitFor("✅ trelm has taken over this machine.", 120s))
      << core_log_.Text();
  std::cout << kEntries << " bypass entries installed in " << elapsed(healthy) << " ms\n";
  // At least, not exactly: the Core installs capture routes of its own besides the bypass entries.
  EXPECT_GE(RouteCount(), before + kEntries);
  ASSERT_TRUE(core->Signal(SIGTERM));
  signalled = std::chrono::steady_clock::now();
  ASSERT_TRUE(core_log_.WaitFor("restoring…", 10s)) << core_log_.Text();
  // Until the routes are out: after the restore the Core hands the signals back to the
  // system, and a Ctrl-C then ends it as any program.
  base::Thread ctrl_c([&](base::StopToken stop) {
    // Ends on the stop request or as soon as the count is back at its starting value, whichever
    // comes first.
    while (!stop.StopRequested() && RouteCount() > before) {
      (void)core->SignalGroup(SIGINT);
      std::this_thread::sleep_for(100ms);
    }
  });
  EXPECT_EQ(WaitExit(*core, 120s), 0) << core_log_.Text();
  // The thread uses `core`, so it is stopped and joined before the test goes on or returns.
  ctrl_c.RequestStop();
  ctrl_c.Join();
  std::cout << "restored in " << elapsed(signalled) << " ms\n";
  EXPECT_TRUE(core_log_.Has("restored: routes as before")) << core_log_.Text();
  EXPECT_FALSE(core_log_.Has("did not return within its budget")) << core_log_.Text();
  EXPECT_EQ(Routes(), routes_before_) << core_log_.Text();
}

TEST_F(CoreRunTest, StrayWordsAndUnusableFlagsAreRefusedBeforeAnythingStarts) {
  const std::string good = WriteConfig(ShareLink(e2e::kSSPort));
  const std::string unparsable = dir_.Join("unparsable.yaml");
  ASSERT_TRUE(base::WriteFileAtomic(unparsable, "server: \"x\"\nglobal: 3\nbogus: 1\n"));
  const std::string no_data_dir =
      WriteConfig(ShareLink(e2e::kSSPort), "no-data-dir.yaml", "data_dir: /nonexistent-trelm-data\n");
  struct Case {
    std::vector<std::string> args;
    std::string logged;
  };
  // The numbers sit at the edges: 1279 and 65536 are the first values outside 1280 to 65535, and
  // 4294967297 is 2^32 + 1, which would shrink to 1 if it were cut to 32 bits before the range
  // check. In the first case "false" follows a boolean flag after a space, so it counts as a stray
  // word.
  const std::vector<Case> cases = {
      {{"run", "-c", good, "--global", "false", "-c", "/nonexistent"},
       "trelm run takes no arguments, but got \"false\": a boolean flag takes its value after "
       "\"=\", as in --global=false"},
      {{"run", good}, "trelm run takes no arguments, but got \"" + good + "\""},
      {{"run", "foo", "--help"}, "trelm run takes no arguments, but got \"foo\""},
      {{"debug-tun", "x", "--test-timeout", "1s"},
       "trelm debug-tun takes no arguments, but got \"x\""},
      {{"run", "-c", good, "--mtu", "4294967297"},
       "--mtu 4294967297 is out of range: the TUN device takes 1280 to 65535"},
      {{"debug-tun", "--mtu", "65536"},
       "--mtu 65536 is out of range: the TUN device takes 1280 to 65535"},
      {{"debug-tun", "--mtu", "1279"},
       "--mtu 1279 is out of range: the TUN device takes 1280 to 65535"},
      {{"run", "-c", good, "--probe", "garbage"},
       "--probe \"garbage\" is not host:port (such as 1.1.1.1:443)"},
      {{"run", "-c", good, "--tun-addr", "198.51.100.1/99"}, "--tun-addr \"198.51.100.1/99\""},
      {{"run", "-c", good, "--listen-dns", "localhost:53"}, "--listen-dns \"localhost:53\""},
      {{"run", "-c", no_data_dir},
       "the data folder /nonexistent-trelm-data cannot be used: no such file or directory"},
      {{"run", "-c", unparsable},
       "the config " + unparsable + " cannot be used: yaml: unmarshal errors: line 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(base::JoinStrings(c.args, " "));
    // Needed for the line count below, which must cover this case's output alone.
    core_log_.Clear();
    auto core = StartTrelm(c.args);
    ASSERT_TRUE(core);
    EXPECT_EQ(WaitExit(*core, 10s), 1) << core_log_.Text();
    EXPECT_THAT(core_log_.Text(), HasSubstr(c.logged));
    // One line: the error alone, and nothing was started.
    EXPECT_EQ(base::Split(base::TrimSpace(core_log_.Text()), "\n").size(), 1u)
        << core_log_.Text();
    EXPECT_EQ(Routes(), routes_before_);
  }
}

TEST_F(CoreRunTest, ANonRootRunIsRefusedAtOnce) {
  const std::string good = WriteConfig(ShareLink(e2e::kSSPort));
  // setpriv replaces itself with `trelm` after dropping user, group and supplementary groups, so
  // the exit status read below is that of `trelm`.
  base::ProcessSpec spec{.path = "setpriv",
                         .args = {"--reuid=65534", "--regid=65534", "--clear-groups",
                                  TRELM_EXE_PATH, "run", "-c", good}};
  spec.stdout_to = base::Output::Lines([this](std::string_view l) { core_log_.Add(l); });
  spec.stderr_to = base::Output::Lines([this](std::string_view l) { core_log_.Add(l); });
  auto started = client_->Start(std::move(spec));
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_EQ(WaitExit(**started, 10s), 1) << core_log_.Text();
  // The message is checked besides the status, because 1 is also the status of other refused
  // starts.
  EXPECT_THAT(core_log_.Text(), HasSubstr("trelm run requires root"));
  EXPECT_EQ(Routes(), routes_before_);
}

}  // namespace
}  // namespace trelm
