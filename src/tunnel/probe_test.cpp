// The standard health check through a real SOCKS5 inbound (the tests' proxy core).
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/strings.h"
#include "tunnel/probe_test_peers.h"
#include "tunnel/supervision_test_fixture.h"
#include "tunnel/tunnel.h"

namespace trelm::tunnel {
namespace {

using std::chrono::milliseconds;

// One proxy core child serves the whole suite, while each test makes its own ProbeTarget. The
// static members are set once in SetUpTestSuite and only read by the tests.
class HealthCheckTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new base::TempDir;
    auto port = detail::pickFreePort();
    ASSERT_TRUE(port);
    socks_addr_ = "127.0.0.1:" + std::to_string(*port);
    const std::string config = dir_->Join("core.json");
    ASSERT_TRUE(base::WriteFileAtomic(config, fmt::format(R"({{"socks_port": {}}})", *port)));
    auto core = StartChild({.executable = kFakeCore, .args = {"run", "-c", config}});
    ASSERT_TRUE(core);
    // Kept on the heap so that teardown decides when the core goes away: before the directory that
    // holds its config file.
    core_ = new std::shared_ptr<Runner>(*core);
    // Up once it carries a probe to a target that answers.
    ProbeTarget target(true);
    auto check = detail::socks5Health(target.addr());
    // Early probes can fail simply because the child has not opened its SOCKS port yet, so an
    // error here only means "not yet".
    ASSERT_TRUE(Eventually([&] { return check(socks_addr_).has_value(); }));
  }
  static void TearDownTestSuite() {
    delete core_;  // kills and reaps the core
    delete dir_;
  }

  static inline base::TempDir* dir_ = nullptr;
  static inline std::shared_ptr<Runner>* core_ = nullptr;
  static inline std::string socks_addr_;
};

TEST_F(HealthCheckTest, LatencyToTheFirstByteOfAnAnsweringTarget) {
  ProbeTarget target(true);
  auto latency = detail::socks5Health(target.addr())(socks_addr_);
  ASSERT_TRUE(latency) << latency.error().message();
  // The latency is cut down to whole milliseconds, so 0 is a valid result on loopback.
  EXPECT_GE(*latency, 0);
  EXPECT_LT(*latency, 5000);
}

TEST_F(HealthCheckTest, ServerNameIsTheTargetHostButNeverAnAddress) {
  struct Case {
    const char* host;
    bool named;
  } cases[] = {{"localhost", true}, {"127.0.0.1", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    ProbeTarget target(true);
    const std::string probe = std::string(c.host) + ":" + std::to_string(target.port());
    ASSERT_TRUE(detail::socks5Health(probe)(socks_addr_));
    // The target stores what it read before it writes its answering byte, so a successful check
    // means the ClientHello is already there.
    const std::string hello = target.first_bytes();
    ASSERT_FALSE(hello.empty());
    EXPECT_EQ(hello[0], '\x16') << "a TLS handshake record";
    EXPECT_EQ(hello.find(c.host) != std::string::npos, c.named);
  }
}

TEST_F(HealthCheckTest, SilentTargetFailsAfterTheFirstByteLimit) {
  // A silent target reads the hello and keeps the connection open, so the check runs into its
  // deadline instead of seeing an end of stream.
  ProbeTarget target(false);
  auto latency = detail::socks5Health(
      target.addr(), detail::ProbeLimits{.first_byte = milliseconds(300)})(socks_addr_);
  ASSERT_FALSE(latency);
  EXPECT_EQ(latency.error().message(),
            "连得上 " + target.addr() +
                ",但 300ms 内没有任何字节从隧道回来 —— 隧道多半载不动数据(若探测目标不会应答任何数据,换一个,默认 1.1.1.1:443)");
}

TEST_F(HealthCheckTest, ClosedSocksPortFails) {
  // The picker has closed its own listener by now, so connecting to this port is refused. The
  // target would answer, which leaves the SOCKS side as the cause of the failure.
  auto port = detail::pickFreePort();
  ASSERT_TRUE(port);
  ProbeTarget target(true);
  auto latency = detail::socks5Health(target.addr())("127.0.0.1:" + std::to_string(*port));
  ASSERT_FALSE(latency);
  EXPECT_NE(latency.error().message().find("connection refused"), std::string::npos)
      << latency.error().message();
}

TEST(PickFreePort, GivesAPortFreeToListenOn) {
  auto port = detail::pickFreePort();
  ASSERT_TRUE(port);
  ASSERT_GT(*port, 0);
  ASSERT_LT(*port, 65536);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(*port));
  // Binding succeeds only if the picker has let go of the port.
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
}

// The proxy core's SOCKS port is picked after its HTTP listener's, whose probe has closed
// by then: in a namespace whose system assigns only two ports, a plain second pick gives the
// first port again about every other time, and the proxy core could never start.
TEST(PickFreePort, ApartFromAPortHandedOutGivesAnother) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  std::vector<std::string> failures;
  // unshare moves only the calling thread into the new namespace, so the rest of the test process
  // keeps its network. Failures are collected here and read after the join, which is why the
  // vector needs no lock.
  std::thread inside([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      failures.push_back("unshare: " + std::string(std::strerror(errno)));
      return;
    }
    // A new namespace starts with its loopback down, and the shell inherits this thread's
    // namespace. The range leaves exactly ports 40000 and 40001 to assign.
    if (std::system("ip link set lo up && sysctl -qw net.ipv4.ip_local_port_range='40000 40001'") != 0) {
      failures.push_back("could not narrow the namespace's ports");
      return;
    }
    // If each second pick repeated the first half the time, all 20 rounds would pass by luck about
    // once in a million runs (1 in 2^20).
    for (int round = 0; round < 20; ++round) {
      auto first = detail::pickFreePort();
      auto second = first ? detail::pickFreePortApartFrom("127.0.0.1:" + std::to_string(*first))
                          : base::Result<int>(base::Fail(first.error()));
      if (!second) {
        failures.push_back(second.error().message());
      } else if (*second == *first) {
        failures.push_back("port " + std::to_string(*first) + " given twice");
      }
    }
  });
  inside.join();
  EXPECT_TRUE(failures.empty()) << base::JoinStrings(failures, "\n");
}

}  // namespace
}  // namespace trelm::tunnel
