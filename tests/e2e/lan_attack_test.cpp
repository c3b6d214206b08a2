// Hostile hosts against the LAN API of a real `trelm guardian` in router mode, in a namespace of
// its own: a "br-lan" bridge with the router (.1), the owner's paired phone (.21) and a hostile
// LAN host (.22), and a host outside the configured LAN (10.66.0.5). The phone is the
// independent client (Python, tests/phone-client). The router has no screen, so pairing starts
// from the console. Each attack runs while the phone works, and the phone must be served.
#include <fcntl.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/process.h"
#include "base/strings.h"
#include "phone_client.h"
#include "pid_namespace.h"
#include "server_side.h"
#include "support/netns.h"
#include "trelm_test_paths.h"
#include "wait_until.h"

namespace trelm {
namespace {

using namespace std::chrono_literals;
using e2e::LineLog;
using e2e::PhoneRun;
using e2e::kPython;
using testing::HasSubstr;
using testsupport::NetNamespace;

constexpr char kSocket[] = "/var/run/trelm/guardian.sock";
constexpr char kOutsider[] = "10.66.0.5";
constexpr int kFloodConnections = 600;
// What the router lets one LAN host hold at once.
constexpr int kPerHostCap = 16;
constexpr int kAnswerWithinMs = 1000;

// A hostile host's HTTPS client: argv[1] the router "host:port", argv[2] the source address,
// argv[3] how many requests, argv[4] method, argv[5] target, argv[6] body ("" for none),
// argv[7] a file whose existence ends it early, argv[8] the pause between requests in ms. One
// kept-alive connection, opened again when the router closes it; prints "<status> <code>" per
// reply. Bounded by the count and by 40 s.
constexpr char kHostile[] = R"(
import http.client, json, os, ssl, sys, time
router, source, count, method, target, body, stop, pause = sys.argv[1:9]
host, port = router.rsplit(":", 1)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
conn = None
ends = time.monotonic() + 40
for _ in range(int(count)):
    if os.path.exists(stop) or time.monotonic() > ends:
        break
    try:
        if conn is None:
            conn = http.client.HTTPSConnection(host, int(port), context=ctx, timeout=5,
                                               source_address=(source, 0))
        conn.request(method, target, body=body or None,
                     headers={"Content-Type": "application/json"} if body else {})
        resp = conn.getresponse()
        data = resp.read()
        try:
            code = json.loads(data).get("code", "-")
        except ValueError:
            code = "-"
        print(resp.status, code, flush=True)
    except (OSError, http.client.HTTPException) as e:
        print("error", type(e).__name__, flush=True)
        conn = None
    time.sleep(int(pause) / 1000)
)";

// A TCP connection from `source` to the router's LAN listener, not sending anything; -1 when it
// could not be made within a second.
int Connect(const std::string& source, const std::string& router) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval limit{.tv_sec = 1, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
  sockaddr_in from{.sin_family = AF_INET};
  sockaddr_in to{.sin_family = AF_INET, .sin_port = htons(8091)};
  ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  ::inet_pton(AF_INET, router.c_str(), &to.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof(from)) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether the router has closed (or reset) this connection.
bool ClosedByRouter(int fd) {
  char byte = 0;
  const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// Connections from several source addresses, each held open until the router closes it and
// then opened again, from a thread inside the namespace, until Stop or 60 s. Reopening is paced
// (25 per host every 20 ms): the router's side of every connection it closes waits out its
// TIME_WAIT, so an unpaced flood would run out of the source's ports instead of testing the
// router.
class ConnectionFlood {
 public:
  struct Host {
    std::string source;
    std::vector<int> fds;
    std::atomic<int> reopened = 0;
  };

  ConnectionFlood(NetNamespace& ns, std::string router, std::vector<std::string> sources) : ns_(ns), router_(std::move(router)) {
    for (auto& source : sources) {
      hosts_.push_back(std::make_unique<Host>());
      hosts_.back()->source = std::move(source);
    }
  }
  ~ConnectionFlood() {
    Stop();
    for (auto& host : hosts_) {
      for (int fd : host->fds) ::close(fd);
    }
  }

  // Opens every connection once; the first error, if any.
  base::Status Open(int per_host) {
    return ns_.RunInside([&] {
      for (auto& host : hosts_) {
        for (int i = 0; i < per_host; ++i) host->fds.push_back(Connect(host->source, router_));
      }
    });
  }
  // Connections the router still holds open.
  int StillOpen(const Host& host) const {
    int open = 0;
    for (int fd : host.fds) open += fd >= 0 && !ClosedByRouter(fd);
    return open;
  }
  const Host& host(std::size_t i) const { return *hosts_[i]; }

  // From now on every connection the router closes is opened again.
  void Sustain() {
    thread_ = std::thread([this] {
      (void)ns_.RunInside([this] { Refill(); });
    });
  }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Refill() {
    constexpr int kReopensPerRound = 25;
    constexpr auto kRound = 20ms;
    const auto ends = std::chrono::steady_clock::now() + 60s;
    for (auto round = std::chrono::steady_clock::now(); !stop_ && round < ends; round += kRound) {
      for (auto& host : hosts_) {
        int reopened = 0;
        for (int& fd : host->fds) {
          if (reopened == kReopensPerRound) break;
          if (fd >= 0 && !ClosedByRouter(fd)) continue;
          if (fd >= 0) ::close(fd);
          fd = Connect(host->source, router_);
          ++reopened;
        }
        host->reopened += reopened;
      }
      std::this_thread::sleep_until(round + kRound);
    }
  }

  NetNamespace& ns_;
  std::string router_;
  std::vector<std::unique_ptr<Host>> hosts_;
  std::atomic<bool> stop_ = false;
  std::thread thread_;
};

class LanAttackTest : public testing::Test {
 protected:
  void SetUp() override {
    testsupport::SkipUnlessRoot();
    if (IsSkipped()) return;
    for (const char* tool : {kPython, "curl"}) {
      if (!base::LookPath(tool)) GTEST_SKIP() << tool << " is not installed";
    }
    auto probe = base::RunProcess(base::Context::Background(),
                                  {.path = kPython, .args = {"-c", "import cryptography, nacl"}});
    if (!probe || !probe->Success()) GTEST_SKIP() << "python3-cryptography or python3-nacl is missing";
    // Every flood connection is a descriptor of this process.
    rlimit files{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
    files.rlim_cur = std::max<rlim_t>(files.rlim_cur, std::min<rlim_t>(files.rlim_max, 8192));
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
    ASSERT_GE(files.rlim_cur, 4 * kFloodConnections);

    auto ns = NetNamespace::Create({.system_paths = true});
    ASSERT_TRUE(ns) << ns.error().message();
    ns_ = std::move(*ns);
    subnet_ = "192.168." + std::to_string(::getpid() % 250 + 1) + ".";
    ASSERT_TRUE(ns_->Exec({"ip", "link", "add", "br-lan", "type", "bridge"}));
    for (const char* host : {"1", "21", "22"}) {
      ASSERT_TRUE(ns_->Exec({"ip", "addr", "add", subnet_ + host + "/24", "dev", "br-lan"}));
    }
    ASSERT_TRUE(ns_->Exec({"ip", "link", "set", "br-lan", "up"}));
    // The host outside the LAN, on a network of its own that reaches the router's address.
    ASSERT_TRUE(ns_->Exec({"ip", "link", "add", "out0", "type", "veth", "peer", "name", "out1"}));
    ASSERT_TRUE(ns_->Exec({"ip", "link", "set", "out1", "up"}));
    ASSERT_TRUE(ns_->Exec({"ip", "addr", "add", std::string(kOutsider) + "/24", "dev", "out0"}));
    ASSERT_TRUE(ns_->Exec({"ip", "link", "set", "out0", "up"}));
    ASSERT_TRUE(ns_->Exec({"ip", "link", "add", "wan0", "type", "veth", "peer", "name", "wan1"}));
    ASSERT_TRUE(ns_->Exec({"ip", "addr", "add", "10.77.0.2/24", "dev", "wan0"}));
    ASSERT_TRUE(ns_->Exec({"ip", "link", "set", "wan0", "up"}));
    ASSERT_TRUE(ns_->Exec({"ip", "route", "add", "default", "via", "10.77.0.1", "dev", "wan0"}));
    config_ = dir_.Join("config.yaml");
    ASSERT_TRUE(base::WriteFileAtomic(
        config_, "server: \"" + e2e::ShadowsocksLink(e2e::kSSMethod, "lan-secret", "10.9.9.9", e2e::kSSPort) +
                     "\"\nmode: router\nrouter:\n  lan_cidrs: [\"" + subnet_ + "0/24\"]\n"));
    // The owner's phone is paired already: its key is a trusted manager.
    key_ = dir_.Join("phone.pem");
    manager_ = e2e::RunPhone(*ns_, {"key", key_, "--name", "owner's phone"}).Body("key");
    ASSERT_TRUE(manager_.contains("key_id")) << manager_.dump();
    ASSERT_TRUE(base::WriteFileAtomic(dir_.Join("router-trust.json"), nlohmann::json::array({manager_}).dump(2)));
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    StartGuardian();
  }

  void StartGuardian() {
    // The Guardian scans the process table for Cores: a table of its own keeps the Cores of
    // tests running beside it out.
    auto pid_ns = e2e::PidNamespace::Start(*ns_);
    ASSERT_TRUE(pid_ns) << pid_ns.error().message();
    pid_ns_ = std::move(*pid_ns);
    base::ProcessSpec spec = pid_ns_->Enter({TRELM_EXE_PATH, "guardian", "--config", config_});
    spec.env_add = {"TRELM_MACOS_STANDIN=" TRELM_MACOS_STANDIN_PATH};
    spec.stdout_to = base::Output::Lines([this](std::string_view l) { log_.Add(l); });
    spec.stderr_to = base::Output::Lines([this](std::string_view l) { log_.Add(l); });
    auto started = base::Process::Start(base::Context::Background(), std::move(spec));
    ASSERT_TRUE(started) << started.error().message();
    guardian_ = std::move(*started);
    const std::string marker = "guardian_lan_api_listening addr=" + Router() + " router_id=";
    ASSERT_TRUE(log_.WaitFor(marker, 30s)) << log_.Text();
    const std::string text = log_.Text();
    const auto at = text.find(marker) + marker.size();
    router_id_ = text.substr(at, text.find('\n', at) - at);
    ASSERT_EQ(router_id_.size(), 16u);
    // The console route is served once the local API's socket answers.
    ASSERT_TRUE(e2e::WaitUntil([&] { return Console("GET", "/v1/status", "").first == 200; }, 30s)) << log_.Text();
  }

  std::string Router() const { return subnet_ + "1:8091"; }

  std::pair<int, std::string> Console(const std::string& method, const std::string& target, const std::string& body) {
    std::vector<std::string> argv = {"-sS", "--max-time", "10", "--unix-socket", kSocket, "-X", method,
                                     "-w", "\n%{http_code}"};
    if (!body.empty()) argv.insert(argv.end(), {"--data-binary", body});
    argv.push_back("http://local" + target);
    auto ran = ns_->Run({.path = "curl", .args = argv}, 15s);
    if (!ran) return {0, ran.error().message()};
    const auto last = ran->output.rfind('\n');
    if (last == std::string::npos) return {0, ran->output};
    return {std::atoi(ran->output.c_str() + last + 1), ran->output.substr(0, last)};
  }

  // The owner's phone (.21) runs one command against the router.
  PhoneRun Phone(const std::string& command, std::vector<std::string> args) {
    std::vector<std::string> all{command, "--router", Router(), "--router-id", router_id_, "--source", subnet_ + "21"};
    all.insert(all.end(), args.begin(), args.end());
    return e2e::RunPhone(*ns_, all);
  }

  // Every step the phone made was answered 200 within the bound, the connection's TLS handshake
  // included.
  void ExpectServedPromptly(const PhoneRun& run, const std::vector<std::string>& steps) {
    EXPECT_EQ(run.exit_code, 0) << run.output;
    for (const std::string& step : steps) {
      EXPECT_EQ(run.Step(step).value("status", 0), 200) << step << ": " << run.output;
      const int ms = run.Step(step).value("ms", kAnswerWithinMs);
      EXPECT_LT(ms, kAnswerWithinMs) << step << ": " << run.output;
      slowest_ms_ = std::max(slowest_ms_, ms);
    }
  }

  // The slowest answer the phone had, in the test's XML report.
  void TearDown() override { RecordProperty("slowest_phone_answer_ms", slowest_ms_); }

  // A hostile host's client (kHostile) at `source`, in the background.
  std::unique_ptr<base::Process> StartHostile(const std::string& source, int count, const std::string& method,
                                              const std::string& target, const std::string& body, int pause_ms,
                                              LineLog& replies) {
    base::ProcessSpec spec{.path = kPython,
                           .args = {"-c", kHostile, Router(), source, std::to_string(count), method, target, body,
                                    dir_.Join("stop"), std::to_string(pause_ms)}};
    spec.stdout_to = base::Output::Lines([&replies](std::string_view l) { replies.Add(l); });
    spec.stderr_to = base::Output::Lines([&replies](std::string_view l) { replies.Add(l); });
    auto started = ns_->Start(std::move(spec));
    EXPECT_TRUE(started) << started.error().message();
    return started ? std::move(*started) : nullptr;
  }

  base::TempDir dir_;
  std::unique_ptr<NetNamespace> ns_;
  std::unique_ptr<base::Process> guardian_;
  // Ends first: killing its init ends the Guardian and all it started.
  std::unique_ptr<e2e::PidNamespace> pid_ns_;
  LineLog log_;
  std::string subnet_;
  std::string config_;
  std::string router_id_;
  std::string key_;
  nlohmann::json manager_;
  int slowest_ms_ = 0;
};

TEST_F(LanAttackTest, ConnectionFloodsFromALanHostAndFromOutsideLeaveThePhoneAnswered) {
  if (IsSkipped()) return;
  ConnectionFlood flood(*ns_, subnet_ + "1", {subnet_ + "22", kOutsider});
  ASSERT_TRUE(flood.Open(kFloodConnections));
  // Closed at accept, before any byte: every connection from outside the LAN, and all of the LAN
  // host's but its share. The share's connections stay open until the handshake's time-out.
  ASSERT_TRUE(e2e::WaitUntil([&] { return flood.StillOpen(flood.host(1)) == 0 && flood.StillOpen(flood.host(0)) <= kPerHostCap; }, 4s))
      << "open from the LAN host: " << flood.StillOpen(flood.host(0)) << ", from outside: " << flood.StillOpen(flood.host(1));
  EXPECT_EQ(flood.StillOpen(flood.host(0)), kPerHostCap);

  // The flood goes on, every closed connection opened again, while the phone works: it has
  // turned over once before the phone starts and is still going when the phone is done, however
  // quickly the phone is answered.
  flood.Sustain();
  ASSERT_TRUE(e2e::WaitUntil([&] { return flood.host(1).reopened >= kFloodConnections; }, 20s))
      << "the outside host reopened only " << flood.host(1).reopened;
  const int reopened_before_the_phone = flood.host(1).reopened;
  ExpectServedPromptly(Phone("router", {}), {"router"});
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    ExpectServedPromptly(Phone("manage", {"--key", key_, "status"}), {"nonce", "manage"});
  }
  EXPECT_GT(flood.host(1).reopened, reopened_before_the_phone) << "the outside host kept trying the whole time";
  flood.Stop();
  EXPECT_TRUE(guardian_->Running()) << log_.Text();
}

TEST_F(LanAttackTest, AThousandNonceRequestsUnderTheManagersIdLeaveItsNonceValid) {
  if (IsSkipped()) return;
  const std::string key_id = manager_["key_id"];
  // The phone takes a nonce, then the hostile host asks for a thousand under the phone's id.
  auto fetched = ns_->Run({.path = "curl", .args = {"-sSk", "--max-time", "5", "--interface", subnet_ + "21",
                                                     "https://" + Router() + "/lan/v1/nonce?key_id=" + key_id}});
  ASSERT_TRUE(fetched && fetched->Success()) << (fetched ? fetched->output + fetched->error_output : fetched.error().message());
  const std::string nonce = nlohmann::json::parse(fetched->output, nullptr, false).value("nonce", "");
  ASSERT_EQ(nonce.size(), 43u) << fetched->output;

  LineLog replies;
  auto hostile = StartHostile(subnet_ + "22", 1000, "GET", "/lan/v1/nonce?key_id=" + key_id, "", 0, replies);
  ASSERT_TRUE(hostile);
  auto [bounded, cancel] = base::WithTimeout(base::Context::Background(), 45s);
  auto ended = hostile->Wait(bounded);
  cancel();
  ASSERT_TRUE(ended && ended->Success()) << replies.Text();
  const std::string text = replies.Text();
  const auto lines = base::Split(base::TrimSpace(text), "\n");
  EXPECT_EQ(lines.size(), 1000u);
  EXPECT_EQ(std::ranges::count(lines, std::string_view("200 -")), 1000) << text.substr(0, 2000);

  const PhoneRun managed = Phone("manage", {"--key", key_, "status", "--nonce=" + nonce});
  ExpectServedPromptly(managed, {"manage"});
  EXPECT_EQ(managed.Body("manage").value("you", nlohmann::json::object()).value("key_id", ""), key_id);
}

TEST_F(LanAttackTest, APollingHostNeverTakesThePairingSessionTheConsoleOpened) {
  if (IsSkipped()) return;
  // The hostile host polls the start of pairing every 50 ms from before the console opens a
  // session until the owner's phone has paired.
  LineLog polls;
  auto poller = StartHostile(subnet_ + "22", 600, "POST", "/lan/v1/pair/start", R"({"role":"manager"})", 50, polls);
  ASSERT_TRUE(poller);
  ASSERT_TRUE(polls.WaitFor("429 pair_rate_limited", 10s)) << polls.Text();

  auto [status, body] = Console("POST", "/v1/router/pair", R"({"role":"manager"})");
  ASSERT_EQ(status, 200) << body;
  const std::string code = nlohmann::json::parse(body, nullptr, false).value("code", "");
  ASSERT_EQ(code.size(), 6u) << body;
  ASSERT_TRUE(polls.WaitFor("200 -", 10s)) << "the poller learns the session's id: " << polls.Text();

  // The poller's own guess at the code fails and spends only its go.
  const std::string wrong = code == "000000" ? "000001" : "000000";
  std::vector<std::string> guess{"pair", "--router", Router(), "--router-id", router_id_, "--source", subnet_ + "22",
                                 "--role", "manager", "--code", wrong, "--confirm-anyway"};
  const PhoneRun guessed = e2e::RunPhone(*ns_, guess);
  EXPECT_EQ(guessed.Body("confirm").value("code", ""), "pair_failed") << guessed.output;

  const PhoneRun paired = Phone("pair", {"--role", "manager", "--code", code, "--name", "owner's new phone"});
  ExpectServedPromptly(paired, {"start", "finish", "confirm"});
  EXPECT_EQ(paired.Body("confirm").value("role", ""), "manager");
  ASSERT_TRUE(base::WriteFileAtomic(dir_.Join("stop"), ""));
  auto [bounded, cancel] = base::WithTimeout(base::Context::Background(), 45s);
  auto ended = poller->Wait(bounded);
  cancel();
  ASSERT_TRUE(ended) << ended.error().message();

  EXPECT_FALSE(polls.Has("pair_busy")) << polls.Text();
  EXPECT_FALSE(polls.Has("error")) << polls.Text();
  const auto trust = nlohmann::json::parse(base::ReadFile(dir_.Join("router-trust.json")).value_or("[]"));
  ASSERT_EQ(trust.size(), 1u) << trust.dump();
  EXPECT_EQ(trust[0].value("key_id", ""), paired.Body("confirm").value("key_id", "x"));
  EXPECT_EQ(trust[0].value("name", ""), "owner's new phone");
}

}  // namespace
}  // namespace trelm
