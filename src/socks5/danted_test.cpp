// The client against a real SOCKS5 server (Dante) on loopback: CONNECT and UDP ASSOCIATE
// round trips, and the server's failure replies.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/file.h"
#include "base/process.h"
#include "socks5/dialer.h"
#include "socks5/test_peers.h"

namespace trelm::socks5 {
namespace {

using namespace std::chrono_literals;
using testing::BindOn;
using testing::PortOf;

// Echoes each accepted connection until the peer closes, one at a time, until destroyed.
class TCPEcho {
 public:
  TCPEcho() : listener_(BindOn(SOCK_STREAM, "127.0.0.1")), port_(PortOf(listener_.get())) {
    thread_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        pollfd p{listener_.get(), POLLIN, 0};
        if (::poll(&p, 1, 100) != 1) continue;
        testing::Fd conn = testing::Accept(listener_.get());
        char buffer[4096];
        ssize_t n;
        while ((n = ::recv(conn.get(), buffer, sizeof buffer, 0)) > 0) {
          testing::SendAll(conn.get(), std::string_view(buffer, n));
        }
      }
    });
  }
  std::uint16_t port() const { return port_; }

 private:
  testing::Fd listener_;
  std::uint16_t port_;
  std::jthread thread_;
};

std::uint16_t FreePort() {
  testing::Fd probe = BindOn(SOCK_STREAM, "127.0.0.1");
  return PortOf(probe.get());
}

std::optional<std::string> DantedPath() {
  for (const char* candidate : {"danted", "/usr/sbin/danted"}) {
    if (auto path = base::LookPath(candidate)) return *path;
  }
  return std::nullopt;
}

class DantedServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const auto danted = DantedPath();
    if (!danted) return;
    {
      std::lock_guard lock(mutex_);
      running_ = false;
      log_.clear();
    }
    blocked_ = std::make_unique<TCPEcho>();
    const std::uint16_t port = FreePort();
    dir_ = std::make_unique<base::TempDir>();
    const std::string config = dir_->Join("danted.conf");
    const std::string text = fmt::format(
        "logoutput: stderr\n"
        "internal: 127.0.0.1 port = {}\n"
        "external: lo\n"
        "socksmethod: none\n"
        "clientmethod: none\n"
        "user.unprivileged: nobody\n"
        "client pass {{ from: 127.0.0.0/8 to: 0.0.0.0/0 }}\n"
        "socks block {{ from: 0.0.0.0/0 to: 127.0.0.1/32 port = {} }}\n"
        "socks pass {{ from: 0.0.0.0/0 to: 0.0.0.0/0 }}\n",
        port, blocked_->port());
    ASSERT_TRUE(base::WriteFileAtomic(config, text));

    base::ProcessSpec spec{.path = *danted,
                           .args = {"-f", config, "-N", "1", "-p", dir_->Join("danted.pid")}};
    spec.new_process_group = true;
    spec.stdout_to = base::Output::Discard();
    spec.stderr_to = base::Output::Lines([](std::string_view line) {
      std::lock_guard lock(mutex_);
      log_ += std::string(line) + "\n";
      if (line.find(" running") != std::string_view::npos) running_ = true;
      ready_.notify_all();
    });
    auto started = base::Process::Start(base::Context::Background(), std::move(spec));
    ASSERT_TRUE(started) << started.error().message();
    process_ = std::move(*started);
    std::unique_lock lock(mutex_);
    ASSERT_TRUE(ready_.wait_for(lock, 10s, [] { return running_; })) << log_;
    addr_ = "127.0.0.1:" + std::to_string(port);
  }

  static void TearDownTestSuite() {
    if (process_) {
      // SIGTERM lets the server's own children go with it; the kill is the fallback.
      const pid_t group = process_->pid();
      (void)process_->SignalGroup(SIGTERM);
      auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 5s);
      if (!process_->Wait(ctx)) (void)process_->Kill();
      process_->Wait();
      // The children were re-parented when the server exited: wait until the group is empty.
      while (::kill(-group, 0) == 0 && ctx.Wait(10ms)) {
      }
      if (::kill(-group, 0) == 0) ::kill(-group, SIGKILL);
      cancel();
      process_.reset();
    }
    blocked_.reset();
    dir_.reset();
  }

  void SetUp() override {
    if (!DantedPath()) GTEST_SKIP() << "danted is not installed (scripts/setup.sh installs it)";
    ASSERT_FALSE(addr_.empty());
  }

  std::unique_ptr<Conn> Dial(std::string_view network, std::string_view target) {
    auto dialer = NewDialer(addr_);
    EXPECT_TRUE(dialer);
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
    auto conn = (*dialer)->DialContext(ctx, network, target);
    cancel();
    EXPECT_TRUE(conn) << conn.error().message();
    return conn ? std::move(*conn) : nullptr;
  }

  static base::Error DialError(std::string_view network, std::string_view target) {
    auto dialer = NewDialer(addr_);
    auto conn = (*dialer)->DialContext(base::Context::Background(), network, target);
    return conn ? base::Error("dial succeeded") : conn.error();
  }

  static std::string RoundTrip(Conn& conn, std::string_view message) {
    auto written = conn.Write(std::as_bytes(std::span(message.data(), message.size())));
    if (!written) return "write: " + written.error().message();
    (void)conn.SetReadDeadline(base::RealClock().Now() + 5s);
    std::string out;
    while (out.size() < message.size()) {
      std::string buffer(message.size(), '\0');
      auto n = conn.Read(std::as_writable_bytes(std::span(buffer.data(), buffer.size())));
      if (!n) return "read: " + n.error().message();
      if (*n == 0) break;
      out.append(buffer, 0, *n);
    }
    return out;
  }

  static inline std::unique_ptr<base::TempDir> dir_;
  static inline std::unique_ptr<TCPEcho> blocked_;
  static inline std::unique_ptr<base::Process> process_;
  static inline std::string addr_;
  static inline std::mutex mutex_;
  static inline std::condition_variable ready_;
  static inline bool running_ = false;
  static inline std::string log_;
};

TEST_F(DantedServer, ConnectCarriesAStream) {
  TCPEcho echo;
  auto conn = Dial("tcp", "127.0.0.1:" + std::to_string(echo.port()));
  ASSERT_NE(conn, nullptr);
  EXPECT_EQ(RoundTrip(*conn, "hello through the proxy"), "hello through the proxy");
  EXPECT_EQ(RoundTrip(*conn, std::string(32'000, 'x')), std::string(32'000, 'x'));
  EXPECT_EQ(conn->RemoteAddr(), addr_);
  EXPECT_TRUE(conn->Close());
}

TEST_F(DantedServer, UDPAssociateCarriesDatagrams) {
  testing::UDPEcho echo;
  auto conn = Dial("udp", "127.0.0.1:" + std::to_string(echo.port()));
  ASSERT_NE(conn, nullptr);
  for (std::string_view message : {"first datagram", "second datagram"}) {
    EXPECT_EQ(RoundTrip(*conn, message), message);
  }
  EXPECT_TRUE(conn->Close());
}

TEST_F(DantedServer, FailureRepliesCarryTheirCodes) {
  struct Case {
    const char* what;
    std::string network;
    std::string target;
    std::uint8_t code;
  } cases[] = {
      {"refused destination", "tcp", "127.0.0.1:" + std::to_string(FreePort()), 5},
      {"destination blocked by a rule", "tcp", "127.0.0.1:" + std::to_string(blocked_->port()),
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const base::Error err = DialError(c.network, c.target);
    EXPECT_EQ(err.message(), fmt::format("socks5 reply code {}", c.code));
    const ReplyError* reply = base::As<ReplyError>(err);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->code, c.code);
  }
}

}  // namespace
}  // namespace trelm::socks5
