/*
 * Exercises the fetch and the collector over real loopback sockets. Each test starts a small HTTP
 * server on its own thread, passes that server's URL to the code and compares the returned address
 * or error text. The server is either answering with a canned reply or silent, the latter to hold
 * a fetch until its deadline. The deadline test also feeds the collected errors to the assessment,
 * to see how a cut-off probe is judged.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/leak/network_probe.h"

namespace trelm::cli {
namespace {

using testing::HasSubstr;

// A TCP listener on a loopback address that answers every request with `reply`, or, when
// `silent`, reads the request and never answers.
class EchoServer {
 public:
  // The socket is bound and listening before the constructor returns, so a client may connect at
  // once. A colon in the host selects IPv6.
  EchoServer(std::string host, std::string reply, bool silent = false)
      : host_(std::move(host)), reply_(std::move(reply)), silent_(silent) {
    const bool v6 = host_.find(':') != std::string::npos;
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (v6) {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
      in6->sin6_family = AF_INET6;
      ::inet_pton(AF_INET6, host_.c_str(), &in6->sin6_addr);
      length = sizeof(sockaddr_in6);
    } else {
      auto* in = reinterpret_cast<sockaddr_in*>(&storage);
      in->sin_family = AF_INET;
      ::inet_pton(AF_INET, host_.c_str(), &in->sin_addr);
      length = sizeof(sockaddr_in);
    }
    // The port in the zeroed storage is 0, so the kernel picks a free one; getsockname reads it
    // back for URL().
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&storage), length), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&storage), &length);
    port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                     : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
    // Started last, because Serve uses fd_ and the reply as soon as it runs.
    thread_ = std::thread([this] { Serve(); });
  }
  // The shutdown makes a blocked accept4 fail, which ends Serve. The join comes before the close,
  // so the descriptor number cannot be reused while the thread may still touch it.
  ~EchoServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }

  std::string URL() const {
    const bool v6 = host_.find(':') != std::string::npos;
    return "http://" + (v6 ? "[" + host_ + "]" : host_) + ":" + std::to_string(port_) + "/ip";
  }

 private:
  // Handles one connection at a time, so a silent connection occupies the server until its client
  // closes.
  void Serve() {
    while (!stop_) {
      const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) return;
      std::string got;
      char buffer[4096];
      // The blank line that ends the headers may be split over two reads, so the search runs over
      // all bytes gathered so far.
      while (got.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(conn, buffer, sizeof buffer);
        if (n <= 0) break;
        got.append(buffer, static_cast<std::size_t>(n));
      }
      if (silent_) {
        // Holds the connection until the client gives up.
        while (::read(conn, buffer, sizeof buffer) > 0) {
        }
      } else {
        ::send(conn, reply_.data(), reply_.size(), MSG_NOSIGNAL);
      }
      ::close(conn);
    }
  }

  std::string host_;
  std::string reply_;
  bool silent_;
  int fd_ = -1;
  int port_ = 0;
  // Atomic because the destructor sets it from the test's thread while Serve reads it.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::string OK(std::string body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(FetchPublicIPTest, AnswersAndTheirErrors) {
  struct Case {
    std::string reply;
    std::string want;  // the address, or the error's text
    bool ok;
  };
  // The padded body is 11 + 117 = 128 bytes before the "x", so the cut removes the "x" and the
  // trim leaves a valid address. The 200 digits come back as 128 in the error for the same reason.
  const std::vector<Case> cases = {
      {OK(" 203.0.113.7\n"), "203.0.113.7", true},
      {OK("2001:db8::7"), "2001:db8::7", true},
      {OK("203.0.113.7" + std::string(117, ' ') + "x"), "203.0.113.7", true},  // cut at 128
      {"HTTP/1.1 429 Too Many Requests\r\nContent-Length: 11\r\n\r\n203.0.113.7",
       "http status 429 Too Many Requests", false},
      {OK("<html>"), R"(response is not an IP address: "<html>")", false},
      {OK(std::string(200, '2')), "response is not an IP address: \"" + std::string(128, '2') + "\"",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EchoServer server("127.0.0.1", c.reply);
    auto got = fetchPublicIP(base::Context::Background(), "tcp4", server.URL());
    ASSERT_EQ(got.has_value(), c.ok) << (got ? *got : got.error().message());
    EXPECT_EQ(got ? *got : got.error().message(), c.want);
  }
}

// The server listens on ::1 alone, so the "tcp4" fetch of the same URL must fail and not fall back
// to IPv6.
TEST(FetchPublicIPTest, TheNetworkForcesTheFamily) {
  EchoServer v6("::1", OK("2001:db8::7"));
  EXPECT_EQ(fetchPublicIP(base::Context::Background(), "tcp6", v6.URL()).value_or(""),
            "2001:db8::7");
  auto refused = fetchPublicIP(base::Context::Background(), "tcp4", v6.URL());
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), HasSubstr("no suitable address"));
}

TEST(CollectNetworkProbeTest, ADeadlineBeforeAnyAnswer) {
  EchoServer silent("127.0.0.1", "", true);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(300));
  const auto started = std::chrono::steady_clock::now();
  const networkProbeResult slow = collectNetworkProbe(ctx, {.EchoURL = silent.URL(),
                                                            .DNSName = "localhost"});
  cancel();
  // Three seconds leaves slack over the 300 ms deadline on a slow machine, yet still shows a
  // collector that waits on the silent server.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  EXPECT_TRUE(slow.IPv4.empty());
  EXPECT_FALSE(slow.IPv4Err.empty());
  EXPECT_FALSE(slow.IPv6Err.empty());  // no IPv6 listener on 127.0.0.1

  // WaitDone ensures the context is over before the tasks start, so the outcome does not hang on
  // timing.
  auto [expired, stop] = base::WithTimeout(base::Context::Background(), std::chrono::nanoseconds(1));
  expired.WaitDone();
  const networkProbeResult none =
      collectNetworkProbe(expired, {.EchoURL = silent.URL(), .DNSName = "localhost"});
  stop();
  EXPECT_EQ(none.DNSName, "localhost");
  EXPECT_THAT(none.DNSErr, HasSubstr("lookup localhost: "));
  // The IPv4 and DNS warnings give the medium risk; a not_checked row alone would leave it low.
  const auto report = assessNetworkProbe(none, {"203.0.113.7"}, fakeIPPrefixOr(std::nullopt));
  ASSERT_EQ(report.Checks.size(), 3u);
  EXPECT_EQ(report.Checks[0].Status, "warn");
  EXPECT_EQ(report.Checks[0].Detail, none.IPv4Err);
  // A probe cut off by the deadline never looked: not an absence of IPv6 egress.
  EXPECT_EQ(report.Checks[1].Status, "not_checked");
  EXPECT_EQ(report.Checks[1].Detail, "IPv6 egress not checked: " + none.IPv6Err);
  EXPECT_EQ(report.Checks[2].Status, "warn");
  EXPECT_EQ(report.Checks[2].Detail, none.DNSErr);
  EXPECT_EQ(report.Risk, "medium");

}

// The URL holds an IPv4 literal, so the "tcp6" fetch has nothing to dial and its error must not
// spill into the IPv4 fields.
TEST(CollectNetworkProbeTest, EachObservationLandsInItsOwnField) {
  EchoServer echo("127.0.0.1", OK("203.0.113.7"));
  const networkProbeResult got =
      collectNetworkProbe(base::Context::Background(), {.EchoURL = echo.URL(), .DNSName = "localhost"});
  EXPECT_EQ(got.IPv4, "203.0.113.7");
  EXPECT_TRUE(got.IPv4Err.empty());
  EXPECT_TRUE(got.IPv6.empty());
  EXPECT_THAT(got.IPv6Err, HasSubstr("no suitable address"));
  // Tests for membership, because localhost may also resolve to ::1.
  EXPECT_THAT(got.DNSIPs, testing::Contains("127.0.0.1"));
  EXPECT_TRUE(got.DNSErr.empty());
}

}  // namespace
}  // namespace trelm::cli
