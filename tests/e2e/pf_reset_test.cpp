// Connections opened before the capture, end to end: a "mac" namespace whose default route
// leads to a "peer" namespace holding a TCP server. Clients connect before the reset (as
// another user through setpriv, or as root); the Core's pf reset runs through the macOS
// stand-in's pfctl over nftables, and the stray-connection warnings read the same sockets.
#include <arpa/inet.h>
#include <signal.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/context.h"
#include "base/file.h"
#include "base/ip_addr.h"
#include "base/log.h"
#include "base/strings.h"
#include "platform/system_command.h"
#include "pfreset/driver.h"
#include "pfreset/rules.h"
#include "supervisor/guard/host_sockets.h"
#include "supervisor/guard/network_warnings.h"
#include "supervisor/guard/pf_reset.h"
#include "support/netns.h"
#include "trelm_test_paths.h"
#include "wait_until.h"

namespace trelm {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testsupport::NetNamespace;
using namespace std::chrono_literals;

constexpr char kMac[] = "203.0.113.1";
constexpr char kPeer[] = "203.0.113.2";
constexpr int kPort = 7000;

// Keeps sending a byte every 100 ms (for at most 30 s) until the connection breaks.
// The connection is the shell's alone: a `sleep` holding it too could be named as its last
// process and be gone by the time the test asks whose it is.
std::string SendingClient() {
  return fmt::format(
      "exec 3<>/dev/tcp/{}/{} || exit 1; for i in $(seq 300); do printf x >&3 || exit 0; "
      "sleep 0.1 3>&-; done",
      kPeer, kPort);
}

class OutsideConnectionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::SkipUnlessRoot();
    if (IsSkipped()) return;
    ::setenv(std::string(platform::kStandinEnv).c_str(), TRELM_MACOS_STANDIN_PATH, 1);
    ::setenv("TRELM_STANDIN_STATE_DIR", dir_.Join("standin").c_str(), 1);
    auto mac = NetNamespace::Create();
    auto peer = NetNamespace::Create();
    ASSERT_TRUE(mac && peer);
    mac_ = std::move(*mac);
    peer_ = std::move(*peer);
    device_ = "pfm" + std::to_string(::getpid() % 100000);
    ASSERT_TRUE(mac_->AddVeth({device_, std::string(kMac) + "/24"},
                              {"pfp" + std::to_string(::getpid() % 100000),
                               std::string(kPeer) + "/24"},
                              peer_.get()));
    ASSERT_TRUE(mac_->Exec({"ip", "route", "add", "default", "via", kPeer}));
    StartServer();
  }

  void TearDown() override {
    if (mac_) {
      // The clients are grandchildren (so they are not this process's children): end them.
      if (auto pids = mac_->Exec({"ip", "netns", "pids", mac_->name()})) {
        for (auto pid : base::Fields(*pids)) ::kill(std::atoi(std::string(pid).c_str()), SIGKILL);
      }
    }
    stop_ = true;
    if (server_.joinable()) server_.join();
  }

  // A listener in the peer namespace; accepted connections are held open until the end.
  void StartServer() {
    int listener = -1;
    ASSERT_TRUE(peer_->RunInside([&] {
      listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in at{};
      at.sin_family = AF_INET;
      at.sin_port = htons(kPort);
      ::inet_pton(AF_INET, kPeer, &at.sin_addr);
      if (::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
          ::listen(listener, 16) != 0) {
        ::close(listener);
        listener = -1;
      }
    }));
    ASSERT_GE(listener, 0);
    server_ = std::thread([this, listener] {
      std::vector<int> held;
      while (!stop_) {
        pollfd wait{.fd = listener, .events = POLLIN, .revents = 0};
        if (::poll(&wait, 1, 100) == 1 && held.size() < 16) {
          if (int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC); fd >= 0) {
            held.push_back(fd);
          }
        }
      }
      for (int fd : held) ::close(fd);
      ::close(listener);
    });
  }

  // A client run by an intermediate shell, so its parent is not this process.
  void StartClient(const std::string& command) {
    base::ProcessSpec spec{.path = "bash", .args = {"-c", command + " & wait"}};
    spec.stdout_to = base::Output::Discard();
    spec.stderr_to = base::Output::Discard();
    auto started = mac_->Start(std::move(spec));
    ASSERT_TRUE(started) << started.error().message();
    shells_.push_back(std::move(*started));
  }
  void StartUserClient() {
    StartClient("setpriv --reuid=65534 --regid=65534 --clear-groups bash -c '" + SendingClient() +
                "'");
  }
  void StartRootClient() { StartClient("bash -c '" + SendingClient() + "'"); }

  // The TCP sockets of the mac namespace connected to the server.
  std::vector<appattr::PCB> ToServer() {
    std::vector<appattr::PCB> out;
    (void)mac_->RunInside([&] {
      auto snapshot = supervisor::DarwinStraySnapshot(device_);
      if (!snapshot.records) return;
      for (const auto& pcb : *snapshot.records) {
        if (pcb.RemotePort == kPort && pcb.LastPID > 0) out.push_back(pcb);
      }
    });
    return out;
  }
  bool WaitConnections(std::size_t n) {
    return e2e::WaitUntil([&] { return ToServer().size() == n; }, 10s);
  }

  void OnMac(const std::function<void()>& fn) {
    auto entered = mac_->RunInside(fn);
    ASSERT_TRUE(entered) << entered.error().message();
  }

  bool TableOfOursLeft() {
    auto tables = mac_->Exec({"nft", "list", "tables"});
    return !tables || tables->find("trelm_pf_") != std::string::npos;
  }
  std::string Tokens() {
    auto text = base::ReadFile(dir_.Join("standin/pf.tokens"));
    return text ? *text : "";
  }
  std::string TokenPath() const { return dir_.Join("pf.token"); }

  base::TempDir dir_;
  std::unique_ptr<NetNamespace> mac_;
  std::unique_ptr<NetNamespace> peer_;
  std::string device_;
  std::atomic<bool> stop_{false};
  std::thread server_;
  std::vector<std::unique_ptr<base::Process>> shells_;
};

TEST_F(OutsideConnectionsTest, TheResetMovesAnotherUsersConnectionAndLeavesRootsAlone) {
  StartUserClient();
  StartRootClient();
  ASSERT_TRUE(WaitConnections(2));

  base::LogCapture log;
  // pf tables mix both families: a server with an IPv6 address is routed around as well.
  OnMac([&] {
    supervisor::RunPFReset(base::Context::Background(), "on",
                           {"198.51.100.9/32", "2001:db8::9/128"},
                           {"192.0.2.0/24", "2001:db8:1::/48"}, TokenPath());
  });

  EXPECT_THAT(log.Messages(), Contains(fmt::format(
                                  "pf reset: 1 connection(s) opened before protection was on are "
                                  "being reset on {}",
                                  device_)));
  EXPECT_THAT(log.Messages(),
              Contains(StartsWith("pf reset: none of the 1 connection(s) is outside trelm any "
                                  "more (")));
  auto left = ToServer();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(supervisor::ProcessUID(left[0].LastPID), 0);
  EXPECT_FALSE(TableOfOursLeft());
  EXPECT_FALSE(std::filesystem::exists(TokenPath()));
  EXPECT_EQ(Tokens(), "") << "the enable reference was not given back";
}

TEST_F(OutsideConnectionsTest, TheDryRunOnlyLogs) {
  StartUserClient();
  ASSERT_TRUE(WaitConnections(1));

  base::LogCapture log;
  OnMac([&] { supervisor::RunPFReset(base::Context::Background(), "dry-run", {}, {}, TokenPath()); });

  ASSERT_EQ(log.Messages().size(), 1u);
  EXPECT_THAT(log.Messages()[0],
              StartsWith(fmt::format("pf reset dry-run: 1 connection(s) would be reset on {} "
                                     "(socket table readable: true) with these rules:\ntable "
                                     "<trelm_routed_around> persist {{ 10.0.0.0/8, ",
                                     device_)));
  EXPECT_EQ(ToServer().size(), 1u);
  EXPECT_FALSE(TableOfOursLeft());
  EXPECT_EQ(Tokens(), "");
}

TEST_F(OutsideConnectionsTest, TheTeardownStepClearsWhatAnUnfinishedResetLeft) {
  OnMac([&] {
    auto driver = pfreset::NewDriver(TokenPath());
    ASSERT_TRUE(driver->Enable(base::Context::Background()));
    ASSERT_TRUE(driver->Load(base::Context::Background(),
                             pfreset::Rules(device_, {*base::ParsePrefix("10.0.0.0/8"),
                                                      *base::ParsePrefix("2001:db8::/32")})));
  });
  ASSERT_TRUE(TableOfOursLeft());
  ASSERT_NE(Tokens(), "");

  base::LogCapture log;
  OnMac([&] { supervisor::FlushStalePFReset(TokenPath()); });
  EXPECT_THAT(log.Messages(),
              testing::ElementsAre("pf reset: stale anchor flushed=true err=<nil>"));
  EXPECT_FALSE(TableOfOursLeft());
  EXPECT_FALSE(std::filesystem::exists(TokenPath()));
  EXPECT_EQ(Tokens(), "");

  // Nothing left: the step stays silent.
  base::LogCapture quiet;
  OnMac([&] { supervisor::FlushStalePFReset(TokenPath()); });
  EXPECT_TRUE(quiet.Messages().empty());
}

TEST_F(OutsideConnectionsTest, TheStrayWarningNamesTheApplicationKeepingAConnectionOutside) {
  StartClient(fmt::format("{} {} tcp:{}:{}", TRELM_CONN_HOLDER_PATH, dir_.Join("held"), kPeer,
                          kPort));
  ASSERT_TRUE(WaitConnections(1));

  base::ManualClock clock;
  const auto ctx = base::Context::Background(clock);
  OnMac([&] {
    {
      // Through the guard as the control socket starts it: the first list is there at once.
      // Its other checks look at every process of the machine, where a test beside this one
      // may run a program named as Tailscale's, so only the stray warning is this test's.
      supervisor::detail::periodicJobs jobs;
      auto guard = supervisor::newControlNetworkGuard();
      EXPECT_TRUE(guard.warnings().empty());
      guard.start(ctx, [] { return std::vector<std::string>{}; }, jobs);
      const auto first = guard.warnings();
      const auto stray = std::find_if(first.begin(), first.end(), [](const stats::Warning& warning) {
        return warning.Name == "connections_settling_outside_trelm";
      });
      ASSERT_NE(stray, first.end()) << first.size() << " warnings, none about the connection";
      EXPECT_EQ(stray->Count, 1);
      EXPECT_EQ(std::count_if(first.begin(), first.end(),
                              [](const stats::Warning& warning) { return warning.Name.starts_with("connections_"); }),
                1);
    }

    supervisor::StrayTracker tracker;
    ASSERT_EQ(supervisor::DarwinStrayWarnings(ctx, {}, tracker).size(), 1u);
    clock.Advance(300s);
    auto later = supervisor::DarwinStrayWarnings(ctx, {}, tracker);
    ASSERT_EQ(later.size(), 1u);
    EXPECT_EQ(later[0].Name, "connections_bypassing_trelm");
    EXPECT_EQ(later[0].Apps, std::vector<std::string>{"conn-holder"});
    EXPECT_EQ(later[0].Detail,
              fmt::format("conn-holder still has an older connection outside trelm (1, opened "
                          "before protection was on, leaving through {} with your real IP for "
                          "over 5 minutes)",
                          device_));

    // A destination routed around the tunnel is not outside it.
    auto around = supervisor::RoutedAroundForGuard([] { return std::vector<std::string>{}; },
                                                   {std::string(kPeer) + "/24"});
    EXPECT_TRUE(supervisor::DarwinStrayWarnings(ctx, around, tracker).empty());
  });
}

}  // namespace
}  // namespace trelm
