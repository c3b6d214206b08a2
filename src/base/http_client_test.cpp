/*
 * Checks the client's failures against real sockets: missing and refusing addresses, time-outs,
 * cancellation and a truncated reply. Silent plays the peer: when listening, it lets the kernel
 * complete connections that no code accepts until AcceptRequest is called. Tests that must act in
 * mid-request run Client::Do on a second thread while the test thread acts as the server. Error
 * texts are compared, so rewording one in the client can break a test here.
 */
#include "base/http_client.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "base/system_error.h"

namespace trelm::base::http {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using SteadyClock = std::chrono::steady_clock;

// A socket bound to a unix path or a loopback port that listens only when asked: without
// listen() connections are refused; with it they wait in the backlog and nobody answers.
class Silent {
 public:
  static Silent Unix(const std::string& path, bool listening) {
    Silent s(socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // addr starts zeroed and its last byte is left alone, so the path stays NUL-terminated; a
    // longer one would be cut.
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    EXPECT_EQ(bind(s.fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    if (listening) {
      EXPECT_EQ(listen(s.fd_, 8), 0);
    }
    return s;
  }
  static Silent Tcp(bool listening) {
    Silent s(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(s.fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    // sin_port was 0, so the kernel picked a free port; getsockname reads it back for address_.
    socklen_t size = sizeof(addr);
    getsockname(s.fd_, reinterpret_cast<sockaddr*>(&addr), &size);
    s.address_ = fmt::format("127.0.0.1:{}", ntohs(addr.sin_port));
    if (listening) {
      EXPECT_EQ(listen(s.fd_, 8), 0);
    }
    return s;
  }
  // The moved-from object keeps -1, which stops its destructor from closing the descriptor now
  // held here.
  Silent(Silent&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), address_(std::move(other.address_)) {}
  ~Silent() {
    if (fd_ >= 0) close(fd_);
  }

  const std::string& address() const { return address_; }
  // Accepts one connection and reads until the request's headers are in (bounded by 5 s).
  int AcceptRequest() {
    const int conn = accept(fd_, nullptr, nullptr);
    // With this limit a silent client makes recv return -1 after 5 s, which ends the loop; the
    // caller still gets conn and must close it.
    timeval limit{.tv_sec = 5, .tv_usec = 0};
    setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    std::string seen;
    char chunk[1024];
    // Searches everything received so far, because the blank line may be split between two chunks.
    while (seen.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = recv(conn, chunk, sizeof(chunk), 0);
      if (n <= 0) break;
      seen.append(chunk, static_cast<std::size_t>(n));
    }
    return conn;
  }

 private:
  explicit Silent(int fd) : fd_(fd) {}
  int fd_;
  std::string address_;
};

Request Status() {
  Request request;
  request.path = "/v0/status";
  return request;
}

TEST(HttpClientTest, ConnectFailuresNameTheCause) {
  TempDir dir;
  const std::string missing = dir.Join("missing.sock");
  const std::string stale = dir.Join("stale.sock");
  Silent stale_socket = Silent::Unix(stale, false);
  // Stays bound without listening for the whole test, which keeps the port from being given to a
  // process that would accept.
  Silent closed_port = Silent::Tcp(false);

  struct Case {
    std::string name;
    Client client;
    std::string want;
    const Sentinel& sentinel;
    int errno_value;
  };
  const Case cases[] = {
      {"no socket file", Client::Unix(missing),
       "Get \"http://local/v0/status\": dial unix " + missing +
           ": connect: no such file or directory",
       ErrNoSocket, ENOENT},
      {"nobody listening on the file", Client::Unix(stale),
       "Get \"http://local/v0/status\": dial unix " + stale + ": connect: connection refused",
       ErrConnectionRefused, ECONNREFUSED},
      {"closed port", Client::Tcp(closed_port.address()),
       "Get \"http://" + closed_port.address() + "/v0/status\": dial tcp " + closed_port.address() +
           ": connect: connection refused",
       ErrConnectionRefused, ECONNREFUSED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto response = c.client.Do(Context::Background(), Status());
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().message(), c.want);
    EXPECT_TRUE(Is(response.error(), c.sentinel));
    EXPECT_FALSE(Is(response.error(), ErrTimeout));
    EXPECT_TRUE(IsErrno(response.error(), c.errno_value));
  }
}

TEST(HttpClientTest, ServerThatNeverAnswersTimesOut) {
  TempDir dir;
  // The connection completes from the backlog and the small request fits in the socket's buffer,
  // so the wait falls on the reply headers.
  Silent silent = Silent::Unix(dir.Join("silent.sock"), true);
  const std::string prefix = "Post \"http://local/v0/server\": ";
  Request request;
  request.method = "POST";
  request.path = "/v0/server";
  request.body = "{}";

  {
    SCOPED_TRACE("client time-out");
    const auto start = SteadyClock::now();
    // connect_timeout keeps its 30 s, so the 200 ms limit is the whole request's and its wording
    // is expected.
    auto response = Client::Unix(dir.Join("silent.sock"), {.timeout = 200ms})
                        .Do(Context::Background(), request);
    const auto took = SteadyClock::now() - start;
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(
        response.error().message(),
        prefix + "context deadline exceeded (Client.Timeout exceeded while awaiting headers)");
    EXPECT_TRUE(Is(response.error(), ErrTimeout));
    // The lower bound shows that the client really waited, with 50 ms of slack; the upper one
    // leaves room for a slow machine.
    EXPECT_GE(took, 150ms);
    EXPECT_LT(took, 3s);
  }
  {
    SCOPED_TRACE("context deadline");
    auto [ctx, cancel] = WithTimeout(Context::Background(), 200ms);
    auto response = Client::Unix(dir.Join("silent.sock")).Do(ctx, request);
    cancel();
    ASSERT_FALSE(response.has_value());
    // The context's own words, without Client.Timeout; both sentinels match because Interrupted
    // adds ErrTimeout to the deadline error.
    EXPECT_EQ(response.error().message(), prefix + "context deadline exceeded");
    EXPECT_TRUE(Is(response.error(), ErrDeadlineExceeded));
    EXPECT_TRUE(Is(response.error(), ErrTimeout));
  }
}

TEST(HttpClientTest, CancellingTheContextAbortsARequestInFlight) {
  Silent silent = Silent::Tcp(true);
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto call = std::async(std::launch::async, [&, ctx = ctx] {
    return Client::Tcp(silent.address()).Do(ctx, Status());
  });
  // Returns once the headers have arrived, so the cancel below hits a client that is waiting for
  // its reply.
  const int conn = silent.AcceptRequest();
  cancel();
  ASSERT_EQ(call.wait_for(5s), std::future_status::ready);
  auto response = call.get();
  // Closed only after the call has ended, so the failure cannot come from the peer hanging up.
  close(conn);
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().message(),
            "Get \"http://" + silent.address() + "/v0/status\": context canceled");
  EXPECT_TRUE(Is(response.error(), ErrCanceled));
  EXPECT_FALSE(Is(response.error(), ErrTimeout));

  // The same ended context now fails at the first check in Exchange::Do, before connecting.
  auto already = Client::Tcp(silent.address()).Do(ctx, Status());
  ASSERT_FALSE(already.has_value());
  EXPECT_TRUE(Is(already.error(), ErrCanceled));
}

TEST(HttpClientTest, ReplyCutShortIsAnError) {
  Silent silent = Silent::Tcp(true);
  auto call = std::async(std::launch::async, [&] {
    return Client::Tcp(silent.address(), {.timeout = 5s}).Do(Context::Background(), Status());
  });
  // Reading the whole request first matters: closing with unread bytes could reset the connection,
  // and the client would report that instead.
  const int conn = silent.AcceptRequest();
  // Promises 10 bytes and sends 3, so the close leaves the parser with a partial message, which
  // ReadError words as "unexpected EOF".
  const std::string partial = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc";
  send(conn, partial.data(), partial.size(), MSG_NOSIGNAL);
  close(conn);
  auto response = call.get();
  ASSERT_FALSE(response.has_value());
  EXPECT_THAT(response.error().message(), HasSubstr("/v0/status\": unexpected EOF"));
}

}  // namespace
}  // namespace trelm::base::http
