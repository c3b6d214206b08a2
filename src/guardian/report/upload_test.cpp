/*
 * Checks PostReport against real sockets on the loopback address and IsHTTPSEndpoint against a
 * table. The listeners never accept or answer, so a post to them cannot succeed; what the tests
 * look at is whether a connection arrived and how long the call took. That tells a refusal before
 * dialling from a time-out after it.
 */
#include "guardian/report/upload.h"

#include <arpa/inet.h>
#include <stdlib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include <gtest/gtest.h>

namespace trelm::guardian {
namespace {

using namespace std::chrono_literals;

// A collector that takes connections and never says a word.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // The port is left at zero, so the kernel picks a free one, which getsockname then reads back.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // The kernel completes connections into this backlog without an accept, so the client connects
    // and then waits in vain for the TLS handshake.
    EXPECT_EQ(::listen(fd_, 4), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  int port() const { return port_; }
  // Whether a connection is waiting to be accepted.
  bool Dialled() const {
    pollfd p{fd_, POLLIN, 0};
    // A listening socket is readable while a connection is queued, and the zero timeout makes this
    // a look, not a wait.
    return ::poll(&p, 1, 0) == 1;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(PostReport, ACollectorThatNeverAnswersEndsAtTheTimeout) {
  SilentListener silent;
  auto start = std::chrono::steady_clock::now();
  auto posted = PostReport(base::Context::Background(),
                           {.endpoint = "https://127.0.0.1:" + std::to_string(silent.port()) + "/v1/reports",
                            .user_agent = "trelm-guardian/test",
                            .body = "{}",
                            .timeout = 300ms});
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(posted);
  EXPECT_TRUE(silent.Dialled());
  // The lower bound, a little under the 300 ms asked for, shows that the call waited and did not
  // fail at once.
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 5s);
}

TEST(PostReport, PlainHTTPIsNeverDialled) {
  SilentListener silent;
  auto posted = PostReport(base::Context::Background(),
                           {.endpoint = "http://127.0.0.1:" + std::to_string(silent.port()) + "/v1/reports",
                            .user_agent = "trelm-guardian/test",
                            .body = "{}",
                            .timeout = 2s});
  ASSERT_FALSE(posted);
  // The failure alone would not be enough, since this listener would fail any post; no connection
  // may have been opened.
  EXPECT_FALSE(silent.Dialled());
}

// The Guardian's environment may name a proxy (launchd's, or one a person's shell passed to a
// `trelm up` that started it): a report still goes straight to its collector, which while
// protected means through the tunnel.
TEST(PostReport, AProxyInTheEnvironmentIsNeverUsed) {
  SilentListener collector;
  SilentListener proxy;
  const std::string named = "http://127.0.0.1:" + std::to_string(proxy.port());
  for (const char* variable : {"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) {
    ASSERT_EQ(::setenv(variable, named.c_str(), 1), 0);
  }
  auto posted = PostReport(base::Context::Background(),
                           {.endpoint = "https://127.0.0.1:" + std::to_string(collector.port()) + "/v1/reports",
                            .user_agent = "trelm-guardian/test",
                            .body = "{}",
                            .timeout = 300ms});
  // Cleared before the checks, so the variables do not leak into later tests of the same process.
  for (const char* variable : {"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) ::unsetenv(variable);
  EXPECT_FALSE(posted);
  EXPECT_TRUE(collector.Dialled());
  EXPECT_FALSE(proxy.Dialled());
}

TEST(IsHTTPSEndpoint, OnlyHTTPSWithAHost) {
  struct Case {
    std::string_view endpoint;
    bool want;
  } cases[] = {{"https://collector.example/v1/reports", true}, {"HTTPS://c.example/r", true},
               {"http://collector.example/v1/reports", false}, {"https:///path", false},
               {"collector.example", false},                   {"", false}};
  for (const auto& c : cases) EXPECT_EQ(IsHTTPSEndpoint(c.endpoint), c.want) << c.endpoint;
}

}  // namespace
}  // namespace trelm::guardian
