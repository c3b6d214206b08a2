// The deep leak test's root helper end to end: a client namespace whose veth "en0" (the
// Wi-Fi device in the stand-in's state) leads to a router namespace with TEST-NET addresses
// and dnsmasq. The real `trelm leakcheck-helper` is started as root, as the password prompt
// would start it, and connects to a socket in a 0700 folder of an ordinary user; the test
// drives it with the product's client.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/crypto.h"
#include "base/file.h"
#include "base/strings.h"
#include "leakhelper/client.h"
#include "proc_status.h"
#include "support/netns.h"
#include "trelm_test_paths.h"
#include "wait_until.h"

namespace trelm {
namespace {

using namespace std::chrono_literals;
using testsupport::NetNamespace;

constexpr uid_t kUser = 65534;
constexpr char kBlocked[] = "203.0.113.7";
constexpr char kOther[] = "198.51.100.9";
constexpr char kRouter[] = "192.0.2.1";
constexpr char kAnchorTable[] = "trelm_pf_com_apple_251_trelm_leaktest";

class LeakHelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::SkipUnlessRoot();
    if (IsSkipped()) return;
    // The router first: the client's private mount namespace sees only the namespaces made
    // before it.
    auto router = NetNamespace::Create();
    auto client = NetNamespace::Create({.system_paths = true});
    ASSERT_TRUE(client && router);
    client_ = std::move(*client);
    router_ = std::move(*router);
    auto linked = client_->AddVeth({"en0", "192.0.2.2/24"}, {"lhr" + std::to_string(::getpid() % 100000), "192.0.2.1/24"},
                                   router_.get());
    ASSERT_TRUE(linked) << linked.error().message();
    ASSERT_TRUE(client_->Exec({"ip", "route", "add", "default", "via", kRouter}));
    ASSERT_TRUE(router_->Exec({"ip", "addr", "add", std::string(kBlocked) + "/32", "dev", "lo"}));
    ASSERT_TRUE(router_->Exec({"ip", "addr", "add", std::string(kOther) + "/32", "dev", "lo"}));
    ASSERT_TRUE(client_->Exec({"sh", "-c", "echo en0 > /var/run/macos-standin/wifi-device"}));
    auto dns = router_->Start({.path = "dnsmasq",
                               .args = {"--no-daemon", "--no-resolv", "--no-hosts", "--bind-interfaces",
                                        "--listen-address=192.0.2.1,203.0.113.7,198.51.100.9", "--pid-file=",
                                        "--address=/example.test/203.0.113.7"},
                               .stdout_to = base::Output::Discard(),
                               .stderr_to = base::Output::Discard()});
    ASSERT_TRUE(dns);
    dnsmasq_ = std::move(*dns);
    ASSERT_TRUE(e2e::WaitUntil([&] { return Answers(kRouter); }, 10s));
  }

  std::string Ruleset() { return client_->Exec({"nft", "list", "ruleset"}).value_or("<nft failed>"); }
  bool Pings(const char* address) { return client_->Exec({"ping", "-c", "1", "-W", "1", address}).has_value(); }
  // A DNS answer from `server` over UDP or, with `tcp`, over a TCP connection to it.
  bool Answers(const char* server, bool tcp = false) {
    auto out = client_->Exec({"dig", "+time=1", "+tries=1", "+short", tcp ? "+tcp" : "+notcp",
                              std::string("@") + server, "example.test"});
    return out && base::TrimSpace(*out) == kBlocked;
  }
  bool StateFileExists(const std::string& name) {
    return client_->Exec({"test", "-e", "/var/run/trelm-leaktest/" + name}).has_value();
  }
  std::string LinkState() { return client_->Exec({"ip", "-o", "link", "show", "en0"}).value_or(""); }

  // A user's 0700 folder with its listening socket, as the launch makes them.
  struct Rendezvous {
    base::TempDir dir;
    std::string socket;
    int listener = -1;
    std::string nonce = base::HexEncode(base::RandomBytes(16));
    ~Rendezvous() {
      if (listener >= 0) ::close(listener);
    }
  };
  std::unique_ptr<Rendezvous> Listen() {
    auto r = std::make_unique<Rendezvous>();
    const std::string folder = r->dir.Join("trelm-leaktest-e2e");
    std::filesystem::create_directory(folder);
    r->socket = folder + "/h.sock";
    r->listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un at{};
    at.sun_family = AF_UNIX;
    std::memcpy(at.sun_path, r->socket.data(), r->socket.size());
    EXPECT_EQ(::bind(r->listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    EXPECT_EQ(::listen(r->listener, 1), 0);
    EXPECT_EQ(::chown(r->socket.c_str(), kUser, kUser), 0);
    EXPECT_EQ(::chown(folder.c_str(), kUser, kUser), 0);
    EXPECT_EQ(::chmod(folder.c_str(), 0700), 0);
    return r;
  }

  base::ProcessSpec HelperSpec(const Rendezvous& r) {
    return {.path = TRELM_EXE_PATH,
            .args = {"leakcheck-helper", "--socket", r.socket, "--nonce", r.nonce, "--owner-uid", std::to_string(kUser)}};
  }

  std::unique_ptr<leakhelper::Client> Connect(Rendezvous& r) {
    const int conn = ::accept4(r.listener, nullptr, nullptr, SOCK_CLOEXEC);
    EXPECT_GE(conn, 0);
    auto client = leakhelper::Client::Dial(hostnet::Socket(conn), r.nonce);
    EXPECT_TRUE(client);
    return client ? std::move(*client) : nullptr;
  }

  leakhelper::Response Do(leakhelper::Client& client, leakhelper::Request request) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 60s);
    auto answer = client.Do(ctx, std::move(request));
    cancel();
    EXPECT_TRUE(answer) << answer.error().message();
    return answer ? *answer : leakhelper::Response{};
  }

  std::unique_ptr<NetNamespace> client_;
  std::unique_ptr<NetNamespace> router_;
  std::unique_ptr<base::Process> dnsmasq_;
};

// Lines of `tcpdump -n` that our capture should also hold: echo requests to the blocked
// address, the A queries for example.test over UDP and the TCP segments of a query to the
// other address.
struct Seen {
  int echo_requests = 0;
  int queries = 0;
  int tcp_segments = 0;

  bool HoldsAtLeast(const Seen& other) const {
    return echo_requests >= other.echo_requests && queries >= other.queries && tcp_segments >= other.tcp_segments;
  }
  void CountTcpdumpLine(std::string_view line) {
    if (line.find(std::string("> ") + kBlocked + ": ICMP echo request") != std::string_view::npos) ++echo_requests;
    const bool tcp = line.find(": Flags [") != std::string_view::npos;
    if (!tcp && line.find("A? example.test.") != std::string_view::npos) ++queries;
    if (tcp && line.find(std::string("> ") + kOther + ".53: Flags [") != std::string_view::npos) ++tcp_segments;
  }
};

// tcpdump's lines counted as it prints them, so the test can wait for it to catch up with
// what the helper captured before stopping it: a tcpdump stopped at once drops the packets
// it has not read yet on a busy machine.
struct TcpdumpCount {
  std::mutex mutex;
  Seen seen;
  void Add(std::string_view line) {
    std::lock_guard lock(mutex);
    seen.CountTcpdumpLine(line);
  }
  Seen Now() {
    std::lock_guard lock(mutex);
    return seen;
  }
};

TEST_F(LeakHelperTest, CapturesBlocksAndCyclesWiFiAndLeavesNothingBehind) {
  if (IsSkipped()) return;
  const std::string before = Ruleset();
  auto rendezvous = Listen();
  auto helper = client_->Start(HelperSpec(*rendezvous));
  ASSERT_TRUE(helper);
  auto client = Connect(*rendezvous);
  ASSERT_TRUE(client);

  // The capture against tcpdump on the same interface. tcpdump sees only what comes after
  // it says it is listening, so the helper's capture starts after that.
  auto listening = std::make_shared<std::atomic<bool>>(false);
  auto tcpdump_count = std::make_shared<TcpdumpCount>();
  auto dump = client_->Start({.path = "tcpdump", .args = {"-i", "en0", "-Q", "out", "-n", "-l", "-U"},
                              .stdout_to = base::Output::Lines([tcpdump_count](std::string_view line) {
                                tcpdump_count->Add(line);
                              }),
                              .stderr_to = base::Output::Lines([listening](std::string_view line) {
                                if (line.starts_with("listening on")) *listening = true;
                              })});
  ASSERT_TRUE(dump);
  ASSERT_TRUE(e2e::WaitUntil([&] { return listening->load(); }, 10s));
  EXPECT_TRUE(Do(*client, {.Op = "capture_start", .Iface = "en0"}).OK);
  ASSERT_TRUE(e2e::WaitUntil([&] { return Pings(kBlocked); }, 5s));
  ASSERT_TRUE(client_->Exec({"ping", "-c", "2", "-i", "0.2", kBlocked}));
  ASSERT_TRUE(Answers(kRouter));
  ASSERT_TRUE(Answers(kOther, /*tcp=*/true));
  auto stopped = Do(*client, {.Op = "capture_stop"});
  ASSERT_TRUE(stopped.OK);
  Seen we_saw;
  for (const auto& p : stopped.Packets) {
    if (p.Dst == std::string(kBlocked) + ":0" && p.Proto == "icmp") ++we_saw.echo_requests;
    if (p.Dst == std::string(kRouter) + ":53" && p.Proto == "udp" && p.QName == "example.test") ++we_saw.queries;
    if (p.Dst == std::string(kOther) + ":53" && p.Proto == "tcp") ++we_saw.tcp_segments;
  }
  // Nothing more goes out that either capture counts, so tcpdump has at most its backlog left
  // to print; counts that differ once it has (or after 10 s) are a fault of the capture.
  (void)e2e::WaitUntil([&] { return tcpdump_count->Now().HoldsAtLeast(we_saw); }, 10s);
  (void)(*dump)->Signal(SIGINT);
  (void)(*dump)->Wait();
  const Seen tcpdump_saw = tcpdump_count->Now();
  std::printf("capture: %zu packets, complete %d; tcpdump saw %d echo requests, %d queries and %d TCP segments, "
              "the helper %d, %d and %d\n",
              stopped.Packets.size(), stopped.Complete, tcpdump_saw.echo_requests, tcpdump_saw.queries,
              tcpdump_saw.tcp_segments, we_saw.echo_requests, we_saw.queries, we_saw.tcp_segments);
  EXPECT_GE(we_saw.echo_requests, 3);
  EXPECT_EQ(we_saw.echo_requests, tcpdump_saw.echo_requests);
  EXPECT_EQ(we_saw.queries, tcpdump_saw.queries);
  EXPECT_GE(we_saw.queries, 1);
  EXPECT_GE(we_saw.tcp_segments, 3);
  EXPECT_EQ(we_saw.tcp_segments, tcpdump_saw.tcp_segments);
  EXPECT_TRUE(stopped.Complete);

  // A 5 s block of one address: ICMP, UDP and TCP to it fail, the others answer.
  auto blocked = std::async(std::launch::async, [&] { return Do(*client, {.Op = "block", .IP = kBlocked, .Seconds = 5}); });
  ASSERT_TRUE(e2e::WaitUntil([&] { return Ruleset().find(kAnchorTable) != std::string::npos; }, 5s));
  EXPECT_TRUE(StateFileExists("pf.token"));
  EXPECT_FALSE(Pings(kBlocked));
  EXPECT_FALSE(Answers(kBlocked));
  EXPECT_FALSE(Answers(kBlocked, /*tcp=*/true));
  EXPECT_TRUE(Pings(kOther));
  EXPECT_TRUE(Answers(kOther));
  EXPECT_TRUE(Answers(kOther, /*tcp=*/true));
  EXPECT_TRUE(blocked.get().OK);
  EXPECT_EQ(Ruleset(), before);
  EXPECT_FALSE(StateFileExists("pf.token"));
  EXPECT_TRUE(Pings(kBlocked));
  EXPECT_TRUE(Answers(kBlocked, /*tcp=*/true));

  // A 2 s Wi-Fi cycle: en0 goes down, then up again.
  auto cycled = std::async(std::launch::async, [&] { return Do(*client, {.Op = "wifi_cycle", .Seconds = 2, .Device = "en0"}); });
  EXPECT_TRUE(e2e::WaitUntil([&] { return LinkState().find("state DOWN") != std::string::npos; }, 5s));
  EXPECT_TRUE(cycled.get().OK);
  EXPECT_NE(LinkState().find("state UP"), std::string::npos);
  EXPECT_FALSE(StateFileExists("wifi-off"));

  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 40s);
  auto report = client->Quit(ctx);
  cancel();
  ASSERT_TRUE(report);
  EXPECT_EQ(*report, (leakhelper::RestoreReport{.OK = true}));
  EXPECT_EQ((*helper)->Wait().exit_code, 0);
}

TEST_F(LeakHelperTest, AKilledHelpersWatchdogLiftsTheBlockAndTurnsWiFiBackOnAndASecondHelperRefuses) {
  if (IsSkipped()) return;
  const std::string before = Ruleset();
  auto rendezvous = Listen();
  auto helper = client_->Start(HelperSpec(*rendezvous));
  ASSERT_TRUE(helper);
  auto client = Connect(*rendezvous);
  ASSERT_TRUE(client);

  auto other = Listen();
  base::ProcessSpec second = HelperSpec(*other);
  second.Combined();
  auto refused = client_->Run(std::move(second));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->exit_code, 1);
  EXPECT_NE(refused->output.find("another trelm leakcheck-helper is serving a deep test"), std::string::npos)
      << refused->output;

  auto blocked = std::async(std::launch::async, [&] {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 60s);
    auto answer = client->Do(ctx, {.Op = "block", .IP = kBlocked, .Seconds = 30});
    cancel();
    return answer;
  });
  auto cycled = std::async(std::launch::async, [&] {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 60s);
    auto answer = client->Do(ctx, {.Op = "wifi_cycle", .Seconds = 5, .Device = "en0"});
    cancel();
    return answer;
  });
  ASSERT_TRUE(e2e::WaitUntil([&] { return Ruleset().find(kAnchorTable) != std::string::npos; }, 5s));
  ASSERT_TRUE(e2e::WaitUntil([&] { return LinkState().find("state DOWN") != std::string::npos; }, 5s));
  const auto killed_at = std::chrono::steady_clock::now();
  ASSERT_TRUE((*helper)->Kill());
  (*helper)->Wait();
  auto answer = blocked.get();
  ASSERT_FALSE(answer);
  EXPECT_TRUE(base::Is(answer.error(), leakhelper::ErrHelperGone));
  EXPECT_FALSE(cycled.get());
  EXPECT_TRUE(e2e::WaitUntil([&] { return Ruleset() == before; }, 30s));
  EXPECT_TRUE(e2e::WaitUntil([&] { return LinkState().find("state UP") != std::string::npos; }, 30s));
  std::printf("the watchdog lifted the block and brought Wi-Fi back %lld ms after the kill\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - killed_at).count()));
  EXPECT_TRUE(e2e::WaitUntil([&] { return !StateFileExists("pf.token") && !StateFileExists("wifi-off"); }, 5s));
}

// The product's launch, run by an ordinary user inside the client namespace: through the
// stand-in's osascript and sudo (a rule in the namespace's own sudoers) the real helper
// connects back as root; a cancelled or unanswered prompt gives "not authorized" and leaves
// neither the prompt nor the socket folder behind.
TEST_F(LeakHelperTest, TheLaunchFromAUserConnectsThroughThePromptAndSudoOrIsNotAuthorized) {
  if (IsSkipped()) return;
  if (!base::LookPath("sudo") || !base::LookPath("setpriv")) GTEST_SKIP() << "sudo or setpriv is not installed";
  // The namespace's /etc is an overlay of its own: the rule never reaches the machine's sudoers.
  ASSERT_TRUE(client_->Exec({"sh", "-c",
                             "mkdir -p /etc/sudoers.d && printf '%s\\n' 'nobody ALL=(root) NOPASSWD: /bin/sh' "
                             "> /etc/sudoers.d/trelm-leaktest-e2e && chmod 0440 /etc/sudoers.d/trelm-leaktest-e2e"}));
  base::TempDir tmp;
  ASSERT_EQ(::chown(tmp.path().c_str(), kUser, kUser), 0);
  auto launch = [&](std::string mode, std::string limit) {
    EXPECT_TRUE(client_->Exec({"sh", "-c", "printf %s '" + mode + "' > /var/run/macos-standin/osascript-mode"}));
    base::ProcessSpec spec{.path = "setpriv",
                           .args = {"--reuid=" + std::to_string(kUser), "--regid=" + std::to_string(kUser),
                                    "--clear-groups", TRELM_LEAK_LAUNCHER_PATH, TRELM_EXE_PATH, std::move(limit)},
                           .env_add = {"TMPDIR=" + tmp.path(), std::string("TRELM_MACOS_STANDIN=") + TRELM_MACOS_STANDIN_PATH}};
    spec.Combined();
    const auto started = std::chrono::steady_clock::now();
    auto run = client_->Run(std::move(spec), 60s);
    EXPECT_TRUE(run);
    const auto took = std::chrono::steady_clock::now() - started;
    std::printf("launch with prompt mode \"%s\": %s (%lld ms)\n", mode.c_str(),
                run ? std::string(base::TrimSpace(run->output)).c_str() : "",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    return run ? std::string(base::TrimSpace(run->output)) : std::string();
  };
  auto no_process_left = [&] {
    auto pids = testsupport::HostExec({"ip", "netns", "pids", client_->name()});
    return pids && base::TrimSpace(*pids).empty();
  };
  auto nothing_left = [&] {
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path())) << "a socket folder was left";
    EXPECT_TRUE(no_process_left()) << "a process was left";
  };
  // A capture needs root: the helper that connected back to the user's launch runs as root.
  EXPECT_EQ(launch("", "120"), "connected: capture 1/1, restore ok");
  // The launch removed its folder once the helper was connected: the launcher has exited,
  // while osascript may still be ending.
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path())) << "the socket folder outlived the launch";
  // The helper, its watchdog, sudo and the prompt end on their own after the quit.
  EXPECT_TRUE(e2e::WaitUntil(no_process_left, 35s));
  EXPECT_EQ(launch("cancel", "120"), "error: not authorized");
  nothing_left();
  EXPECT_EQ(launch("hang", "2"), "error: not authorized");
  nothing_left();
}

// The hidden command as typed: a user is turned away, root without its flags too, each with
// one line and status 1; the watchdog alone, its input ended at once, restores what a helper
// left (here a Wi-Fi it turned off) and ends without error.
TEST_F(LeakHelperTest, TheHiddenCommandTypedByHandAndItsWatchdog) {
  if (IsSkipped()) return;
  struct Case {
    std::vector<std::string> user;  // setpriv's options; none for root
    std::vector<std::string> flags;
    std::string says;
  };
  const std::string as_user = "--reuid=" + std::to_string(kUser);
  const std::vector<Case> cases = {
      {{as_user, "--regid=" + std::to_string(kUser), "--clear-groups"},
       {},
       "trelm leakcheck-helper is started by trelm leakcheck through the system password prompt; it does not run on its own"},
      {{as_user, "--regid=" + std::to_string(kUser), "--clear-groups"},
       {"--socket", "/tmp/x/h.sock", "--nonce", "n", "--owner-uid", "65534"},
       "trelm leakcheck-helper is started by trelm leakcheck through the system password prompt; it does not run on its own"},
      {{}, {}, "missing --socket, --nonce or --owner-uid"},
      {{}, {"--socket", "/tmp/x/h.sock", "--nonce", "n"}, "missing --socket, --nonce or --owner-uid"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.user;
    args.insert(args.end(), {TRELM_EXE_PATH, "leakcheck-helper"});
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    base::ProcessSpec spec{.path = c.user.empty() ? "env" : "setpriv", .args = std::move(args)};
    spec.Combined();
    auto run = client_->Run(std::move(spec));
    ASSERT_TRUE(run);
    EXPECT_EQ(run->exit_code, 1) << run->output;
    EXPECT_TRUE(base::TrimSpace(run->output).ends_with(c.says)) << run->output;
    EXPECT_EQ(base::Split(base::TrimSpace(run->output), "\n").size(), 1u) << run->output;
  }

  ASSERT_TRUE(client_->Exec({"ip", "link", "set", "en0", "down"}));
  ASSERT_TRUE(client_->Exec({"sh", "-c", "mkdir -p /var/run/trelm-leaktest && printf en0 > /var/run/trelm-leaktest/wifi-off"}));
  base::ProcessSpec watchdog{.path = TRELM_EXE_PATH, .args = {"leakcheck-helper", "--watchdog"}, .stdin_data = ""};
  watchdog.Combined();
  auto watched = client_->Run(std::move(watchdog));
  ASSERT_TRUE(watched);
  EXPECT_EQ(watched->exit_code, 0) << watched->output;
  EXPECT_NE(LinkState().find("state UP"), std::string::npos) << LinkState();
  EXPECT_FALSE(StateFileExists("wifi-off"));
}

using LeakHelperCostTest = LeakHelperTest;

// A 30 s capture while 200 Mbit/s of UDP leave through en0 (about 17,000 packets a second):
// the helper keeps the first 100,000 packets, says the capture is not complete, and its peak
// memory stays under 64 MiB.
TEST_F(LeakHelperCostTest, AThirtySecondCaptureOf200MbitsKeeps100000PacketsInUnder64MiB) {
  if (IsSkipped()) return;
  if (!base::LookPath("iperf3")) GTEST_SKIP() << "iperf3 is not installed";
  auto sink = router_->Start({.path = "iperf3", .args = {"-s", "-B", kRouter},
                              .stdout_to = base::Output::Discard(), .stderr_to = base::Output::Discard()});
  ASSERT_TRUE(sink);
  ASSERT_TRUE(e2e::WaitUntil([&] { return router_->Exec({"sh", "-c", "ss -ltn | grep -q ':5201 '"}).has_value(); }, 10s));
  auto rendezvous = Listen();
  auto helper = client_->Start(HelperSpec(*rendezvous));
  ASSERT_TRUE(helper);
  auto client = Connect(*rendezvous);
  ASSERT_TRUE(client);

  ASSERT_TRUE(Do(*client, {.Op = "capture_start", .Iface = "en0"}).OK);
  auto push = client_->Run({.path = "iperf3", .args = {"-c", kRouter, "-u", "-b", "200M", "-l", "1400", "-t", "30"}},
                           60s);
  ASSERT_TRUE(push);
  const std::int64_t helper_peak_kib = e2e::StatusKiB((*helper)->pid(), "VmHWM");
  const auto stop_started = std::chrono::steady_clock::now();
  auto stopped = Do(*client, {.Op = "capture_stop"});
  const auto stop_took = std::chrono::steady_clock::now() - stop_started;
  const std::int64_t after_stop_kib = e2e::StatusKiB((*helper)->pid(), "VmHWM");
  const std::string sent = std::string(base::TrimSpace(push->output));
  std::printf("200 Mbit/s for 30 s: %zu packets kept, complete %d; helper VmHWM %lld KiB during the capture, "
              "%lld KiB after answering; stop and answer took %lld ms\niperf3: %s\n",
              stopped.Packets.size(), stopped.Complete, static_cast<long long>(helper_peak_kib),
              static_cast<long long>(after_stop_kib),
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(stop_took).count()),
              sent.substr(sent.size() > 400 ? sent.size() - 400 : 0).c_str());
  ASSERT_TRUE(push->Success()) << push->output;
  EXPECT_TRUE(stopped.OK);
  EXPECT_EQ(stopped.Packets.size(), 100000u);
  EXPECT_FALSE(stopped.Complete);
  ASSERT_GT(after_stop_kib, 0);
  EXPECT_LT(after_stop_kib, 64 << 10);

  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 40s);
  auto report = client->Quit(ctx);
  cancel();
  EXPECT_TRUE(report && report->OK);
}

}  // namespace
}  // namespace trelm
