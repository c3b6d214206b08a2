#include "base/http_server.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "base/http_client.h"
#include "base/url.h"

namespace trelm::base::http {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using SteadyClock = std::chrono::steady_clock;

// A raw unix-socket connection for driving the server byte by byte; every read gives
// up after 5 s so a server that never closes fails the test instead of hanging it.
class RawConnection {
 public:
  explicit RawConnection(const std::string& path) : fd_(socket(AF_UNIX, SOCK_STREAM, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    timeval limit{.tv_sec = 5, .tv_usec = 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  }
  ~RawConnection() { close(fd_); }

  bool connected() const { return connected_; }
  void Send(std::string_view bytes) {
    ASSERT_EQ(send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }

  // Reads until the text contains `until`, or until the server closes (until empty).
  // closed tells whether the server closed its end.
  std::string Read(std::string_view until, bool& closed) {
    std::string text;
    closed = false;
    char chunk[4096];
    while (until.empty() || text.find(until) == std::string::npos) {
      const ssize_t n = recv(fd_, chunk, sizeof(chunk), 0);
      if (n <= 0) {
        closed = n == 0 || errno == ECONNRESET;
        break;
      }
      text.append(chunk, static_cast<std::size_t>(n));
    }
    return text;
  }

 private:
  int fd_;
  bool connected_ = false;
};

// A one-shot event a handler waits for, bounded so a broken test cannot hang.
class Gate {
 public:
  void Open() { promise_.set_value(); }
  bool Wait() { return future_.wait_for(std::chrono::seconds(10)) == std::future_status::ready; }

 private:
  std::promise<void> promise_;
  std::shared_future<void> future_ = promise_.get_future().share();
};

class HttpServerTest : public ::testing::Test {
 protected:
  std::unique_ptr<Server> StartUnix(Handler handler, ServerOptions options = {}) {
    auto server = Server::ListenUnix(socket_path_, options);
    EXPECT_TRUE(server.has_value()) << server.error().message();
    (*server)->Serve(Context::Background(), std::move(handler));
    return std::move(*server);
  }

  Result<Response> Get(const std::string& path, Duration timeout = 5s) {
    Request request;
    request.path = path;
    return Client::Unix(socket_path_, {.timeout = timeout}).Do(Context::Background(), request);
  }

  TempDir dir_;
  std::string socket_path_ = dir_.Join("api.sock");
};

Response Echo(const Context&, const Request& request) {
  const std::string peer =
      request.peer ? fmt::format("{}/{}", request.peer->uid, request.peer->pid) : "none";
  auto query = ParseQuery(request.raw_query);
  return JsonResponse(
      201, fmt::format("{}|{}|{}|{}|{}|{}|{}|{}", request.method, request.path,
                       query ? query->Get("name") : "bad query", request.headers.Get("x-trace"),
                       request.host, request.body, peer, request.remote_address));
}

TEST_F(HttpServerTest, RoundTripOverUnixAndTcp) {
  auto tcp = Server::ListenTcp("127.0.0.1:0");
  ASSERT_TRUE(tcp.has_value()) << tcp.error().message();
  (*tcp)->Serve(Context::Background(), Echo);
  auto unix_server = StartUnix(Echo);
  const std::string tcp_address = (*tcp)->Address();
  ASSERT_THAT(tcp_address, StartsWith("127.0.0.1:"));
  EXPECT_NE(tcp_address, "127.0.0.1:0");

  struct Case {
    std::string name;
    Client client;
    std::string want_host;
    std::string want_peer;
  };
  const std::string own = fmt::format("{}/{}", getuid(), getpid());
  const Case cases[] = {
      {"unix", Client::Unix(socket_path_), "local", own},
      {"tcp", Client::Tcp(tcp_address), tcp_address, "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request request;
    request.method = "POST";
    request.path = "/v0/echo";
    request.raw_query = "name=a+b%21&x=1";
    request.headers.Set("X-Trace", "t-1");
    request.body = "{\"k\":1}";
    auto response = c.client.Do(Context::Background(), request);
    ASSERT_TRUE(response.has_value()) << response.error().message();
    EXPECT_EQ(response->status, 201);
    EXPECT_EQ(response->headers.Get("content-type"), "application/json");
    const std::string body = response->body;
    EXPECT_THAT(body, StartsWith("POST|/v0/echo|a b!|t-1|" + c.want_host + "|{\"k\":1}|" +
                                 c.want_peer + "|"));
    EXPECT_EQ(body.back(), '\n');
    if (c.name == "tcp") {
      EXPECT_THAT(body, HasSubstr("|127.0.0.1:"));
    }
  }
}

TEST_F(HttpServerTest, BodyOverTheLimitIsRefusedWith413) {
  std::atomic<int> calls = 0;
  auto server = StartUnix(
      [&](const Context&, const Request& request) {
        ++calls;
        return TextResponse(200, std::to_string(request.body.size()));
      },
      {.max_body_bytes = 16});
  const Client client = Client::Unix(socket_path_, {.timeout = 5s});
  struct Case {
    std::size_t size;
    int want_status;
  };
  for (const Case c : {Case{16, 200}, Case{17, 413}, Case{100000, 413}}) {
    SCOPED_TRACE(c.size);
    Request request;
    request.method = "POST";
    request.body = std::string(c.size, 'x');
    auto response = client.Do(Context::Background(), request);
    ASSERT_TRUE(response.has_value()) << response.error().message();
    EXPECT_EQ(response->status, c.want_status);
  }
  EXPECT_EQ(calls, 1);

  // A client that waits for "100 Continue" gets it only for a body within the limit.
  {
    RawConnection raw(socket_path_);
    raw.Send("POST / HTTP/1.1\r\nHost: local\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n");
    bool closed = false;
    EXPECT_EQ(raw.Read("\r\n\r\n", closed), "HTTP/1.1 100 Continue\r\n\r\n");
    raw.Send("abc");
    EXPECT_THAT(raw.Read("\r\n\r\n3", closed), StartsWith("HTTP/1.1 200 OK"));
  }
  {
    RawConnection raw(socket_path_);
    raw.Send(
        "POST / HTTP/1.1\r\nHost: local\r\nExpect: 100-continue\r\nContent-Length: 17\r\n\r\n");
    bool closed = false;
    EXPECT_THAT(raw.Read("", closed), StartsWith("HTTP/1.1 413 "));
  }
  EXPECT_EQ(calls, 2);

  // A chunked body is counted as it arrives.
  RawConnection raw(socket_path_);
  raw.Send(
      "POST / HTTP/1.1\r\nHost: local\r\nTransfer-Encoding: "
      "chunked\r\n\r\n10\r\n0123456789abcdef\r\n");
  raw.Send("1\r\nx\r\n0\r\n\r\n");
  bool closed = false;
  EXPECT_THAT(raw.Read("", closed), StartsWith("HTTP/1.1 413 "));
  EXPECT_TRUE(closed);
  EXPECT_EQ(calls, 2);
}

TEST_F(HttpServerTest, UnreadableRequestsAreRefused) {
  auto server = StartUnix([](const Context&, const Request&) { return TextResponse(200, "ok"); },
                          {.max_header_bytes = 512});
  struct Case {
    std::string name;
    std::string request;
    std::string want;
  };
  const Case cases[] = {
      {"malformed", "NOT HTTP AT ALL\r\n\r\n", "HTTP/1.1 400 "},
      {"huge header", "GET / HTTP/1.1\r\nX-Big: " + std::string(1024, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection raw(socket_path_);
    raw.Send(c.request);
    bool closed = false;
    EXPECT_THAT(raw.Read("", closed), StartsWith(c.want));
    EXPECT_TRUE(closed);
  }
}

TEST_F(HttpServerTest, SlowHeadersAndIdleConnectionsAreClosed) {
  auto server = StartUnix([](const Context&, const Request&) { return TextResponse(200, "ok"); },
                          {.read_header_timeout = 200ms, .idle_timeout = 200ms});
  {
    SCOPED_TRACE("headers never finish");
    RawConnection raw(socket_path_);
    raw.Send("GET / HTTP/1.1\r\nHost: local\r\n");
    const auto start = SteadyClock::now();
    bool closed = false;
    EXPECT_EQ(raw.Read("", closed), "");
    EXPECT_TRUE(closed);
    EXPECT_GE(SteadyClock::now() - start, 150ms);
  }
  {
    SCOPED_TRACE("kept alive, then idle");
    RawConnection raw(socket_path_);
    bool closed = false;
    for (int i = 0; i < 2; ++i) {
      raw.Send("GET / HTTP/1.1\r\nHost: local\r\n\r\n");
      EXPECT_THAT(raw.Read("\r\n\r\nok", closed), StartsWith("HTTP/1.1 200 OK"));
      ASSERT_FALSE(closed);
    }
    const auto start = SteadyClock::now();
    EXPECT_EQ(raw.Read("", closed), "");
    EXPECT_TRUE(closed);
    const auto waited = SteadyClock::now() - start;
    EXPECT_GE(waited, 150ms);
    EXPECT_LT(waited, 3s);
  }
}

TEST_F(HttpServerTest, LongPollDoesNotHoldUpOtherRequests) {
  Gate entered, release;
  auto server = StartUnix([&](const Context& ctx, const Request& request) {
    if (request.path == "/poll") {
      entered.Open();
      release.Wait();
      return JsonResponse(200, ctx.Done() ? "\"cancelled\"" : "\"changed\"");
    }
    return JsonResponse(200, "\"quick\"");
  });
  auto poll = std::async(std::launch::async, [&] { return Get("/poll"); });
  ASSERT_TRUE(entered.Wait());

  auto quick = Get("/quick", 2s);
  ASSERT_TRUE(quick.has_value()) << quick.error().message();
  EXPECT_EQ(quick->body, "\"quick\"\n");

  release.Open();
  auto polled = poll.get();
  ASSERT_TRUE(polled.has_value()) << polled.error().message();
  EXPECT_EQ(polled->body, "\"changed\"\n");
}

// The hook closes the server: had it run before the write, the client would get no answer.
TEST_F(HttpServerTest, AfterReplyRunsOnceTheClientHasItsAnswer) {
  Gate ran;
  std::unique_ptr<Server> server;
  server = StartUnix([&](const Context&, const Request&) {
    Response response = JsonResponse(200, "\"bye\"");
    response.after_reply = [&] {
      server->Close();
      ran.Open();
    };
    return response;
  });
  auto reply = Get("/stop");
  ASSERT_TRUE(reply.has_value()) << reply.error().message();
  EXPECT_EQ(reply->body, "\"bye\"\n");
  ASSERT_TRUE(ran.Wait());
  EXPECT_FALSE(Get("/again", 1s).has_value());
}

TEST_F(HttpServerTest, ShutdownLetsRequestsInFlightFinishAndRefusesNewOnes) {
  Gate entered, release;
  auto server = StartUnix([&](const Context&, const Request&) {
    entered.Open();
    release.Wait();
    return JsonResponse(200, "{}");
  });
  RawConnection idle(socket_path_);
  ASSERT_TRUE(idle.connected());
  auto in_flight = std::async(std::launch::async, [&] { return Get("/slow"); });
  ASSERT_TRUE(entered.Wait());

  auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
  auto shutdown = std::async(std::launch::async, [&, ctx = ctx] { return server->Shutdown(ctx); });
  bool closed = false;
  EXPECT_EQ(idle.Read("", closed), "");
  EXPECT_TRUE(closed) << "an idle connection is closed at once";

  // The socket file goes with the listener.
  const auto until = SteadyClock::now() + 5s;
  while (std::filesystem::exists(socket_path_) && SteadyClock::now() < until)
    std::this_thread::yield();
  auto refused = Get("/new");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(Is(refused.error(), ErrNoSocket)) << refused.error().message();
  EXPECT_EQ(shutdown.wait_for(0s), std::future_status::timeout);

  release.Open();
  auto finished = in_flight.get();
  ASSERT_TRUE(finished.has_value()) << finished.error().message();
  EXPECT_EQ(finished->status, 200);
  auto result = shutdown.get();
  EXPECT_TRUE(result.has_value()) << result.error().message();
  cancel();
}

TEST_F(HttpServerTest, ShutdownDeadlineCancelsHandlersAndCloses) {
  Gate entered;
  std::atomic<bool> saw_cancel = false;
  auto server = StartUnix([&](const Context& ctx, const Request&) {
    entered.Open();
    saw_cancel = !ctx.Wait(10s);
    return JsonResponse(200, "{}");
  });
  auto in_flight = std::async(std::launch::async, [&] { return Get("/forever"); });
  ASSERT_TRUE(entered.Wait());

  auto [ctx, cancel] = WithTimeout(Context::Background(), 100ms);
  const auto start = SteadyClock::now();
  auto result = server->Shutdown(ctx);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(Is(result.error(), ErrDeadlineExceeded));
  auto dropped = in_flight.get();
  EXPECT_LT(SteadyClock::now() - start, 3s);
  ASSERT_FALSE(dropped.has_value());
  EXPECT_EQ(dropped.error().message(), "Get \"http://local/forever\": EOF");
  server.reset();  // waits for the handler
  EXPECT_TRUE(saw_cancel);
  cancel();
}

TEST_F(HttpServerTest, ListenFailuresReadAsTheSystemSaysThem) {
  auto first = StartUnix([](const Context&, const Request&) { return NotFoundResponse(); });
  auto again = Server::ListenUnix(socket_path_);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(),
            "listen unix " + socket_path_ + ": bind: address already in use");

  auto response = Get("/missing");
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->status, 404);
  EXPECT_EQ(response->body, "404 page not found\n");

  // Closing removes the socket file, but not a file that replaced it.
  first->Close();
  EXPECT_FALSE(std::filesystem::exists(socket_path_));
  auto second = StartUnix([](const Context&, const Request&) { return NotFoundResponse(); });
  ASSERT_TRUE(std::filesystem::remove(socket_path_));
  ASSERT_TRUE(WriteFileAtomic(socket_path_, "someone else's").has_value());
  second->Close();
  EXPECT_TRUE(std::filesystem::exists(socket_path_));
}

}  // namespace
}  // namespace trelm::base::http
