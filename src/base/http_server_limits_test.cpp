// What one local user can do to the server: heads built to break the parser, handlers that
// throw, handler threads and long polls held, and what root and the owner still get then.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "base/http_client.h"
#include "base/http_server.h"
#include "base/http_server_testing.h"
#include "base/http_session.h"

namespace trelm::base::http {
namespace {

using namespace std::chrono_literals;
using ::testing::StartsWith;
using SteadyClock = std::chrono::steady_clock;

constexpr uid_t kNobody = 65534;
constexpr uid_t kOwner = 4242;

class HttpServerLimitsTest : public ::testing::Test {
 protected:
  std::unique_ptr<Server> Start(Handler handler, ServerOptions options = {}, Admitter admit = {}) {
    auto server = Server::ListenUnix(socket_path_, options);
    EXPECT_TRUE(server.has_value()) << server.error().message();
    (*server)->Serve(Context::Background(), std::move(handler), std::move(admit));
    // Other users connect too.
    EXPECT_EQ(chmod(dir_.path().c_str(), 0755), 0);
    EXPECT_EQ(chmod(socket_path_.c_str(), 0666), 0);
    return std::move(*server);
  }

  // The status line of the answer to request on a fresh connection as uid (root: as is).
  std::string Exchange(const std::string& request, uid_t uid = 0) {
    RawConnection raw = uid == 0 ? RawConnection(socket_path_) : RawConnection(ConnectAs(uid, socket_path_));
    if (!raw.connected()) return "not connected";
    // A refused head may close the connection before all of it is sent; the refusal is
    // still there to read.
    (void)raw.Send(request);
    bool closed = false;
    const std::string answer = raw.Read("\r\n", closed);
    return answer.substr(0, answer.find("\r\n"));
  }

  TempDir dir_;
  std::string socket_path_ = dir_.Join("api.sock");
};

Response Ok(const Context&, const Request&) { return TextResponse(200, "ok"); }

std::string WithField(std::string field) { return "GET / HTTP/1.1\r\nHost: local\r\n" + field + "\r\n\r\n"; }

std::string Fields(std::size_t count) {
  std::string request = "GET / HTTP/1.1\r\nHost: local\r\n";
  for (std::size_t i = 0; i < count; ++i) request += "a:b\r\n";
  return request + "\r\n";
}

// Each head is refused by our own reader, and the server, whose parser once threw on the
// second row and took the process with it, answers the next connection.
TEST_F(HttpServerLimitsTest, HostileHeadsAreRefusedAndTheServerGoesOn) {
  auto server = Start(Ok);
  struct Case {
    std::string name;
    std::string request;
    std::string want;
  };
  const Case cases[] = {
      {"value of 65,533 bytes", WithField("X-Big: " + std::string(65'533, 'a')), "HTTP/1.1 431 "},
      {"value of 65,534 bytes", WithField("X-Big: " + std::string(65'534, 'a')), "HTTP/1.1 431 "},
      {"value of 1 MiB", WithField("X-Big: " + std::string(1 << 20, 'a')), "HTTP/1.1 431 "},
      {"100,000 fields", Fields(100'000), "HTTP/1.1 431 "},
      {"101 fields", Fields(100), "HTTP/1.1 431 "},
      {"field without a colon", WithField("X-No-Colon"), "HTTP/1.1 400 "},
      {"NUL byte in a value", WithField(std::string("X-Nul: a\0b", 10)), "HTTP/1.1 400 "},
      {"obsolete line folding", WithField("X-Folded: a\r\n  b"), "HTTP/1.1 400 "},
      {"bare line feed", "GET / HTTP/1.1\nHost: local\n\n", "HTTP/1.1 400 "},
      {"request line of 20 KiB", "GET /" + std::string(20 << 10, 'a') + " HTTP/1.1\r\n\r\n", "HTTP/1.1 431 "},
      {"at the limits", Fields(99) + "", "HTTP/1.1 200 "},
      {"value of 16,000 bytes", WithField("X-Big: " + std::string(16'000, 'a')), "HTTP/1.1 200 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(Exchange(c.request, kNobody), StartsWith(c.want));
    EXPECT_EQ(Exchange("GET / HTTP/1.1\r\nHost: local\r\n\r\n"), "HTTP/1.1 200 OK");
  }
}

TEST_F(HttpServerLimitsTest, AThrowingHandlerAnswers500AndTheServerGoesOn) {
  auto server = Start([](const Context&, const Request& request) -> Response {
    if (request.path == "/int") throw 7;
    if (request.path == "/error") throw std::length_error("field value too large");
    return TextResponse(200, "ok");
  });
  for (const std::string path : {"/int", "/error"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(Exchange("GET " + path + " HTTP/1.1\r\nHost: local\r\n\r\n"), "HTTP/1.1 500 Internal Server Error");
  }
  EXPECT_EQ(Exchange("GET / HTTP/1.1\r\nHost: local\r\n\r\n"), "HTTP/1.1 200 OK");
}

// Another user fills every handler thread it may; root's and the owner's requests still run.
TEST_F(HttpServerLimitsTest, OtherUsersTakeAtMostTheirShareOfHandlerThreads) {
  Gate release;
  std::atomic<int> running{0}, most{0};
  auto server = Start(
      [&](const Context&, const Request& request) {
        if (request.peer && request.peer->uid == kNobody) {
          const int now = ++running;
          for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
          }
          release.Wait();
          --running;
        }
        return TextResponse(200, "ok");
      },
      {.max_handler_threads = 8, .owner_uid = kOwner});
  std::vector<std::unique_ptr<RawConnection>> held;
  for (int i = 0; i < 12; ++i) {
    held.push_back(std::make_unique<RawConnection>(ConnectAs(kNobody, socket_path_)));
    ASSERT_TRUE(held.back()->Send("GET / HTTP/1.1\r\nHost: local\r\n\r\n"));
  }
  for (const auto until = SteadyClock::now() + 5s; running.load() < 4 && SteadyClock::now() < until;) {
    std::this_thread::sleep_for(10ms);
  }
  const auto asked = SteadyClock::now();
  EXPECT_EQ(Exchange("GET / HTTP/1.1\r\nHost: local\r\n\r\n"), "HTTP/1.1 200 OK");
  EXPECT_EQ(Exchange("GET / HTTP/1.1\r\nHost: local\r\n\r\n", kOwner), "HTTP/1.1 200 OK");
  EXPECT_LT(SteadyClock::now() - asked, 2s);
  EXPECT_EQ(most.load(), 4);
  release.Open();
  for (auto& raw : held) {
    bool closed = false;
    EXPECT_THAT(raw->Read("\r\n", closed), StartsWith("HTTP/1.1 200 "));
  }
}

// The owner's connections count only against its own per-user limit.
TEST_F(HttpServerLimitsTest, OtherUsersCannotTakeTheOwnersConnections) {
  auto server = Start(Ok, {.max_sessions = 3, .max_sessions_per_user = 3, .owner_uid = kOwner});
  const std::string request = "GET / HTTP/1.1\r\nHost: local\r\n\r\n";
  std::vector<std::unique_ptr<RawConnection>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<RawConnection>(ConnectAs(kNobody, socket_path_)));
    // An answer proves the server counts the connection.
    ASSERT_TRUE(held.back()->Send(request));
    bool closed = false;
    ASSERT_THAT(held.back()->Read("ok", closed), StartsWith("HTTP/1.1 200 "));
  }
  EXPECT_EQ(Exchange(request, kNobody), "");
  EXPECT_EQ(Exchange(request, kOwner), "HTTP/1.1 200 OK");
  EXPECT_EQ(Exchange(request), "HTTP/1.1 200 OK");
}

// A watch the test wakes by hand and whose stops it counts.
class ManualWatch {
 public:
  Park ParkFor(Duration timeout) {
    return Park{.watch =
                    [this](std::function<void()> wake) {
                      std::lock_guard lock(mu_);
                      wakes_.push_back(std::move(wake));
                      return std::function<void()>([this] { ++stopped_; });
                    },
                .timeout = timeout};
  }
  std::size_t armed() {
    std::lock_guard lock(mu_);
    return wakes_.size();
  }
  void WakeAll() {
    std::lock_guard lock(mu_);
    for (auto& wake : wakes_) wake();
  }
  int stopped() const { return stopped_.load(); }

 private:
  std::mutex mu_;
  std::vector<std::function<void()>> wakes_;
  std::atomic<int> stopped_{0};
};

bool WaitFor(const std::function<bool()>& done, Duration limit = 5s) {
  for (const auto until = SteadyClock::now() + limit; SteadyClock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

TEST_F(HttpServerLimitsTest, ParkedRequestsHoldNoHandlerThread) {
  ManualWatch watch;
  auto server = Start(
      [](const Context&, const Request& request) { return TextResponse(200, request.parked ? "parked" : "at once"); },
      {.max_handler_threads = 1},
      [&](const Request& head) {
        Admission admission{.max_body_bytes = 0};
        if (head.path == "/wait") admission.park = watch.ParkFor(20s);
        return admission;
      });
  std::vector<std::unique_ptr<RawConnection>> parked;
  for (int i = 0; i < 10; ++i) {
    parked.push_back(std::make_unique<RawConnection>(ConnectAs(kNobody, socket_path_)));
    ASSERT_TRUE(parked.back()->Send("GET /wait HTTP/1.1\r\nHost: local\r\n\r\n"));
  }
  ASSERT_TRUE(WaitFor([&] { return watch.armed() == 10; }));
  EXPECT_EQ(Exchange("GET /now HTTP/1.1\r\nHost: local\r\n\r\n", kNobody), "HTTP/1.1 200 OK");

  watch.WakeAll();
  for (auto& raw : parked) {
    bool closed = false;
    EXPECT_THAT(raw->Read("parked", closed), ::testing::EndsWith("\r\n\r\nparked"));
  }
  EXPECT_EQ(watch.stopped(), 10);
}

TEST_F(HttpServerLimitsTest, AParkEndsWithItsTimeOutOrItsClient) {
  ManualWatch watch;
  auto server = Start(
      [](const Context&, const Request& request) { return TextResponse(200, request.parked ? "parked" : "at once"); },
      {}, [&](const Request& head) {
        return Admission{.max_body_bytes = 0,
                         .park = watch.ParkFor(head.path == "/short" ? Duration(200ms) : Duration(20s))};
      });
  {
    SCOPED_TRACE("time-out");
    RawConnection raw(socket_path_);
    const auto start = SteadyClock::now();
    ASSERT_TRUE(raw.Send("GET /short HTTP/1.1\r\nHost: local\r\n\r\n"));
    bool closed = false;
    EXPECT_THAT(raw.Read("parked", closed), ::testing::EndsWith("parked"));
    EXPECT_GE(SteadyClock::now() - start, 150ms);
  }
  {
    SCOPED_TRACE("client gone");
    const int stopped = watch.stopped();
    {
      RawConnection raw(socket_path_);
      ASSERT_TRUE(raw.Send("GET /long HTTP/1.1\r\nHost: local\r\n\r\n"));
      ASSERT_TRUE(WaitFor([&] { return watch.armed() == 2; }));
    }
    EXPECT_TRUE(WaitFor([&] { return watch.stopped() == stopped + 1; }, 2s));
  }
}

// A body over the limit is refused from its head; while the refusal lingers the server drains
// only a bounded part of the rest and then closes, so a client streaming 10 MiB over TCP is cut
// off early instead of being read to its end.
TEST(HttpServerDrain, ARefusedBodyIsDrainedOnlySoFar) {
  auto server = Server::ListenTcp("127.0.0.1:0");
  ASSERT_TRUE(server) << server.error().message();
  (*server)->Serve(Context::Background(), Ok, [](const Request&) { return Admission{.max_body_bytes = 16}; });
  const std::string address = (*server)->Address();
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  // A small buffer here, so what leaves this socket is what the server's socket took in; its
  // receive window grows only as the server reads.
  const int small = 64 << 10;
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
  sockaddr_in to{.sin_family = AF_INET,
                 .sin_port = htons(static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)))),
                 .sin_addr = {htonl(INADDR_LOOPBACK)},
                 .sin_zero = {}};
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
  RawConnection raw(fd);
  constexpr std::size_t kHuge = 10 << 20;
  ASSERT_TRUE(
      raw.Send("POST / HTTP/1.1\r\nHost: local\r\nContent-Length: " + std::to_string(kHuge) + "\r\n\r\n"));
  timeval limit{.tv_sec = 5, .tv_usec = 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
  const std::string chunk(64 << 10, 'x');
  std::size_t sent = 0;
  while (sent < kHuge) {
    const ssize_t n = send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  EXPECT_LT(sent, std::size_t{2} << 20) << "the refused body was read on";
  bool closed = false;
  EXPECT_THAT(raw.Read("\r\n", closed), StartsWith("HTTP/1.1 413 "));
}
}  // namespace
}  // namespace trelm::base::http
