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
#include "socks5/danted_peer.h"

namespace trelm::socks5 {
namespace {

using namespace std::chrono_literals;
using testing::BindOn;
using testing::Danted;
using testing::DantedPath;
using testing::PortOf;
using testing::RoundTrip;
using testing::TCPEcho;

// The probe goes out of scope on return, and the refusal case below relies on nothing listening on
// the port by then.
std::uint16_t FreePort() {
  testing::Fd probe = BindOn(SOCK_STREAM, "127.0.0.1");
  return PortOf(probe.get());
}

// One server serves the whole suite, since starting it means launching a process and waiting for
// its log. The shared state is static for that reason, and each test opens its own connections.
class DantedServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!DantedPath()) return;
    // The blocked target must exist first, because its port goes into the server's rules. It
    // really listens, so a refusal by rule cannot be confused with a closed port.
    blocked_ = std::make_unique<TCPEcho>();
    danted_ = std::make_unique<Danted>();
    auto started = danted_->Start(blocked_->port());
    // A failure here leaves addr_ empty, which SetUp then reports in each test.
    ASSERT_TRUE(started) << started.error().message();
    addr_ = danted_->addr();
  }

  static void TearDownTestSuite() {
    // The server goes before the target it was configured with; both pointers are still null when
    // danted is missing.
    danted_.reset();
    blocked_.reset();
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
    // The context covers only the dial: it is cancelled here, while the returned connection goes
    // on being used.
    cancel();
    EXPECT_TRUE(conn) << conn.error().message();
    // Null lets the calling test stop at its own ASSERT before using the connection.
    return conn ? std::move(*conn) : nullptr;
  }

  // An unexpected success is turned into an error with its own text, so the caller's message
  // comparison fails clearly.
  static base::Error DialError(std::string_view network, std::string_view target) {
    auto dialer = NewDialer(addr_);
    auto conn = (*dialer)->DialContext(base::Context::Background(), network, target);
    return conn ? base::Error("dial succeeded") : conn.error();
  }

  static inline std::unique_ptr<TCPEcho> blocked_;
  static inline std::unique_ptr<Danted> danted_;
  static inline std::string addr_;
};

TEST_F(DantedServer, ConnectCarriesAStream) {
  TCPEcho echo;
  auto conn = Dial("tcp", "127.0.0.1:" + std::to_string(echo.port()));
  ASSERT_NE(conn, nullptr);
  EXPECT_EQ(RoundTrip(*conn, "hello through the proxy"), "hello through the proxy");
  // 32,000 bytes exceed the echo server's 4096-byte buffer, so the reply takes at least 8 sends
  // and RoundTrip has to gather it over several reads.
  EXPECT_EQ(RoundTrip(*conn, std::string(32'000, 'x')), std::string(32'000, 'x'));
  // The remote address is that of the proxy, not of the echo server behind it.
  EXPECT_EQ(conn->RemoteAddr(), addr_);
  EXPECT_TRUE(conn->Close());
}

TEST_F(DantedServer, UDPAssociateCarriesDatagrams) {
  testing::UDPEcho echo;
  auto conn = Dial("udp", "127.0.0.1:" + std::to_string(echo.port()));
  ASSERT_NE(conn, nullptr);
  // The second message shows that the association outlives its first exchange.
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
    // The code must be reachable as a typed error as well as in the text, so callers need not
    // parse the message.
    const ReplyError* reply = base::As<ReplyError>(err);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->code, c.code);
  }
}

}  // namespace
}  // namespace trelm::socks5
