/*
 * Exercises the HTTP server end to end over unix sockets, TCP and TLS, with server and test in one
 * process. The fixture starts a server on a socket in a temporary directory. Tests then talk to it
 * through the real client, or through RawConnection where the exact bytes, their timing or the
 * closing of the connection matter. Handlers run on other threads than the test, so the tests
 * order events with gates, futures and atomics, and poll with a time limit for what the server
 * does in its own time. The TLS tests drive the server with a Python script instead.
 */
#include "base/http_server.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "base/http_client.h"
#include "base/http_server_testing.h"
#include "base/process.h"
#include "base/url.h"

namespace trelm::base::http {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using SteadyClock = std::chrono::steady_clock;

// Each test gets its own directory, so servers of different tests do not meet on one socket path.
class HttpServerTest : public ::testing::Test {
 protected:
  std::unique_ptr<Server> StartUnix(Handler handler, ServerOptions options = {},
                                    Admitter admit = {}) {
    auto server = Server::ListenUnix(socket_path_, options);
    EXPECT_TRUE(server.has_value()) << server.error().message();
    (*server)->Serve(Context::Background(), std::move(handler), std::move(admit));
    return std::move(*server);
  }

  // Builds a new client for each call; the time-out turns a server that hangs into a failed result
  // instead of a stuck test.
  Result<Response> Get(const std::string& path, Duration timeout = 5s) {
    Request request;
    request.path = path;
    return Client::Unix(socket_path_, {.timeout = timeout}).Do(Context::Background(), request);
  }

  TempDir dir_;
  std::string socket_path_ = dir_.Join("api.sock");
};

// Puts what the server made of the request into one line separated by "|", so a single comparison
// covers the parsing. The status 201 tells this handler's answer from an ordinary 200.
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
  // Port 0 asks the system for a free port, and Address() has to report the one that was really
  // bound, or clients could not connect.
  EXPECT_NE(tcp_address, "127.0.0.1:0");

  struct Case {
    std::string name;
    Client client;
    std::string want_host;
    std::string want_peer;
  };
  // Client and server share this process, so the unix socket's peer credentials are the test's
  // own. A TCP connection carries none, hence "none" in the other row.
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
    // In a query "+" stands for a space and "%21" for "!", so Echo's ParseQuery has to turn the
    // name into "a b!".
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
    // The client's port is picked by the system, so only the address before it can be checked.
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
  // 16 bytes are exactly the limit and pass, 17 are the first size refused. The client must still
  // get the 413 as a response when the body is far larger than the limit.
  for (const Case c : {Case{16, 200}, Case{17, 413}, Case{100000, 413}}) {
    SCOPED_TRACE(c.size);
    Request request;
    request.method = "POST";
    request.body = std::string(c.size, 'x');
    auto response = client.Do(Context::Background(), request);
    ASSERT_TRUE(response.has_value()) << response.error().message();
    EXPECT_EQ(response->status, c.want_status);
  }
  // Of the three sizes, only the 16-byte body reached the handler.
  EXPECT_EQ(calls, 1);

  // A client that waits for "100 Continue" gets it only for a body within the limit.
  {
    RawConnection raw(socket_path_);
    ASSERT_TRUE(raw.Send("POST / HTTP/1.1\r\nHost: local\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n"));
    bool closed = false;
    // The interim answer has to come while the body is still unsent, since this client sends "abc"
    // only after reading it.
    EXPECT_EQ(raw.Read("\r\n\r\n", closed), "HTTP/1.1 100 Continue\r\n\r\n");
    ASSERT_TRUE(raw.Send("abc"));
    EXPECT_THAT(raw.Read("\r\n\r\n3", closed), StartsWith("HTTP/1.1 200 OK"));
  }
  {
    RawConnection raw(socket_path_);
    // The declared 17 bytes are one over the limit, so the final 413 comes in place of the 100.
    ASSERT_TRUE(raw.Send(
        "POST / HTTP/1.1\r\nHost: local\r\nExpect: 100-continue\r\nContent-Length: 17\r\n\r\n"));
    bool closed = false;
    EXPECT_THAT(raw.Read("", closed), StartsWith("HTTP/1.1 413 "));
  }
  // One call for the 16-byte body and one for "abc"; the refused requests add none.
  EXPECT_EQ(calls, 2);

  // A chunked body is counted as it arrives.
  RawConnection raw(socket_path_);
  // Chunk sizes are hexadecimal: "10" announces 16 bytes, just the limit, and the chunk of 1 sent
  // next brings the body to 17. With no Content-Length the head gives nothing to refuse by.
  ASSERT_TRUE(raw.Send(
      "POST / HTTP/1.1\r\nHost: local\r\nTransfer-Encoding: "
      "chunked\r\n\r\n10\r\n0123456789abcdef\r\n"));
  ASSERT_TRUE(raw.Send("1\r\nx\r\n0\r\n\r\n"));
  bool closed = false;
  EXPECT_THAT(raw.Read("", closed), StartsWith("HTTP/1.1 413 "));
  EXPECT_TRUE(closed);
  EXPECT_EQ(calls, 2);
}

// The admission sees the head alone: a refused request is answered before its body is
// sent, and a body is read only up to the limit the admission gives.
TEST_F(HttpServerTest, AdmissionDecidesBeforeTheBodyIsRead) {
  std::atomic<int> calls = 0;
  auto server = StartUnix(
      [&](const Context&, const Request& request) {
        ++calls;
        return TextResponse(200, std::to_string(request.body.size()));
      },
      {},
      [](const Request& head) -> Admission {
        if (head.path == "/refused") {
          // The method in the refusal's body shows that the admission was given the parsed head.
          return {.refusal = JsonResponse(405, R"({"error":")" + head.method + R"("})")};
        }
        if (head.path == "/small") {
          // Replaces the usual 413 for this path, so the cases below can tell the admission's own
          // answer from the server's.
          return {.max_body_bytes = 16, .too_large = JsonResponse(400, R"("too long")")};
        }
        return {.max_body_bytes = 1 << 20};
      });

  {
    SCOPED_TRACE("a declared body is never waited for");
    RawConnection raw(socket_path_);
    // Announces a million bytes and sends none; a server that waited for them would have no 405 to
    // give here.
    ASSERT_TRUE(raw.Send("POST /refused HTTP/1.1\r\nHost: local\r\nExpect: 100-continue\r\n"
             "Content-Length: 1000000\r\n\r\n"));
    bool closed = false;
    const std::string reply = raw.Read("", closed);
    EXPECT_THAT(reply, StartsWith("HTTP/1.1 405 "));
    EXPECT_THAT(reply, HasSubstr(R"({"error":"POST"})"));
    // A 100 Continue would invite the client to send the very body that is being refused.
    EXPECT_THAT(reply, Not(HasSubstr("100 Continue")));
    EXPECT_TRUE(closed);
  }
  {
    SCOPED_TRACE("without a body the connection stays usable");
    RawConnection raw(socket_path_);
    bool closed = false;
    // With no body to skip, the next request starts right after this head, so the server can go on
    // reading the same connection.
    ASSERT_TRUE(raw.Send("GET /refused HTTP/1.1\r\nHost: local\r\n\r\n"));
    EXPECT_THAT(raw.Read("}\n", closed), StartsWith("HTTP/1.1 405 "));
    ASSERT_TRUE(raw.Send("GET /other HTTP/1.1\r\nHost: local\r\n\r\n"));
    EXPECT_THAT(raw.Read("\r\n\r\n0", closed), StartsWith("HTTP/1.1 200 "));
    EXPECT_FALSE(closed);
  }
  // The one call is /other; neither request for /refused got as far as the handler.
  EXPECT_EQ(calls, 1);

  struct Case {
    std::string name;
    std::string request;
    std::string want;
  };
  // The declared 17 bytes are refused from the head, with no body sent at all. The chunked case
  // declares no length and goes over while it is read, at 16 + 1 bytes. Both must end in the
  // admission's too_large answer.
  const Case cases[] = {
      {"at the limit", "POST /small HTTP/1.1\r\nHost: local\r\nContent-Length: 16\r\n\r\n" +
                           std::string(16, 'x'),
       "HTTP/1.1 200 "},
      {"declared over it", "POST /small HTTP/1.1\r\nHost: local\r\nContent-Length: 17\r\n\r\n",
       "HTTP/1.1 400 "},
      {"chunked over it",
       "POST /small HTTP/1.1\r\nHost: local\r\nTransfer-Encoding: chunked\r\n\r\n"
       "10\r\n0123456789abcdef\r\n1\r\nx\r\n0\r\n\r\n",
       "HTTP/1.1 400 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection raw(socket_path_);
    ASSERT_TRUE(raw.Send(c.request));
    bool closed = false;
    // After a 200 the connection stays open, so the read needs the end of the reply to stop at:
    // the handler's body "16", the size it received.
    const std::string reply = raw.Read(c.want.ends_with("200 ") ? "\r\n\r\n16" : "", closed);
    EXPECT_THAT(reply, StartsWith(c.want));
    if (c.want.ends_with("400 ")) {
      EXPECT_THAT(reply, HasSubstr(R"("too long")"));
    }
  }
  // /other from before and the body at the limit make two.
  EXPECT_EQ(calls, 2);
}

TEST_F(HttpServerTest, ABodyMustArriveWithinTheReadDeadline) {
  auto server = StartUnix([](const Context&, const Request&) { return TextResponse(200, "ok"); },
                          {.read_timeout = 200ms});
  RawConnection raw(socket_path_);
  // Three of the ten declared bytes arrive and no more follow. The head is complete, so it is the
  // read deadline that has to end this connection, and it does so without an answer.
  ASSERT_TRUE(raw.Send("POST / HTTP/1.1\r\nHost: local\r\nContent-Length: 10\r\n\r\nabc"));
  const auto start = SteadyClock::now();
  bool closed = false;
  EXPECT_EQ(raw.Read("", closed), "");
  EXPECT_TRUE(closed);
  EXPECT_LT(SteadyClock::now() - start, 3s);
}

// Each peer user holds a few connections, all users together a few more; a connection
// beyond is closed at once, and root is never turned away.
TEST_F(HttpServerTest, SessionsAreCappedPerUserAndInAllButRootsAreNot) {
  if (getuid() != 0) GTEST_SKIP() << "connecting as other users needs root";
  auto server = StartUnix([](const Context&, const Request&) { return TextResponse(200, "ok"); },
                          {.max_sessions = 3, .max_sessions_per_user = 2});
  // To connect, another user needs search permission on the directory and write permission on the
  // socket file.
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  ASSERT_EQ(chmod(socket_path_.c_str(), 0666), 0);
  // Leaves the connection open, so it goes on counting against the limits; a reply followed by a
  // close does not pass as served.
  const auto served = [](RawConnection& raw) {
    if (!raw.Send("GET / HTTP/1.1\r\nHost: local\r\n\r\n")) return false;
    bool closed = false;
    return raw.Read("\r\n\r\nok", closed).starts_with("HTTP/1.1 200 ") && !closed;
  };
  // Sends nothing: a connection over a limit is closed without waiting for a request, and without
  // a reply.
  const auto turned_away = [](RawConnection& raw) {
    bool closed = false;
    return raw.Read("", closed).empty() && closed;
  };
  constexpr uid_t kNobody = 65534, kOther = 65533, kThird = 65532;
  auto first = std::make_unique<RawConnection>(ConnectAs(kNobody, socket_path_));
  RawConnection second(ConnectAs(kNobody, socket_path_));
  ASSERT_TRUE(first->connected() && second.connected());
  EXPECT_TRUE(served(*first));
  EXPECT_TRUE(served(second));
  // Two of the three places are taken, so there is still room in all. What refuses this one is the
  // user's own limit of 2.
  RawConnection third(ConnectAs(kNobody, socket_path_));
  EXPECT_TRUE(turned_away(third)) << "a third of the same user";

  RawConnection other(ConnectAs(kOther, socket_path_));
  EXPECT_TRUE(served(other));
  // This user holds no connection yet, so its own limit has room. The two of kNobody and the one
  // of kOther make three, and that total refuses it.
  RawConnection over_all(ConnectAs(kThird, socket_path_));
  EXPECT_TRUE(turned_away(over_all)) << "a fourth in all";

  // The total is still at its limit of 3 here, so root being served shows that its connections are
  // not held to it.
  for (int i = 0; i < 5; ++i) {
    RawConnection root(socket_path_);
    EXPECT_TRUE(served(root)) << "root, " << i;
  }

  // A closed connection frees its place (the server notices the close on its own time).
  first.reset();
  bool again = false;
  // Each attempt closes its connection at the end of the round, so a refused one does not stay in
  // the way of the next.
  for (const auto until = SteadyClock::now() + 3s; !again && SteadyClock::now() < until;) {
    RawConnection retry(ConnectAs(kNobody, socket_path_));
    again = served(retry);
  }
  EXPECT_TRUE(again);
}

TEST_F(HttpServerTest, UnreadableRequestsAreRefused) {
  // The limit is set low so that a value of 1,024 bytes is enough to go over it. That head is well
  // formed but too big, hence 431 rather than the 400 for a line that is no request.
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
    ASSERT_TRUE(raw.Send(c.request));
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
    // The blank line that ends a head is missing, so the server is still waiting for headers when
    // the time-out strikes.
    ASSERT_TRUE(raw.Send("GET / HTTP/1.1\r\nHost: local\r\n"));
    const auto start = SteadyClock::now();
    bool closed = false;
    EXPECT_EQ(raw.Read("", closed), "");
    EXPECT_TRUE(closed);
    // The lower bound, a little under the 200 ms set, shows that the time-out closed the
    // connection and not an immediate refusal of the partial head.
    EXPECT_GE(SteadyClock::now() - start, 150ms);
  }
  {
    SCOPED_TRACE("kept alive, then idle");
    RawConnection raw(socket_path_);
    bool closed = false;
    // Two answers on one connection prove it is kept alive; the idle time is measured from the
    // second.
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(raw.Send("GET / HTTP/1.1\r\nHost: local\r\n\r\n"));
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
      // Tells the test that the poll's handler is running, so /quick is sent while it is really
      // held.
      entered.Open();
      release.Wait();
      // The polling client is still waiting when the gate opens, so its context must not be done
      // and the answer is "changed".
      return JsonResponse(200, ctx.Done() ? "\"cancelled\"" : "\"changed\"");
    }
    return JsonResponse(200, "\"quick\"");
  });
  auto poll = std::async(std::launch::async, [&] { return Get("/poll"); });
  ASSERT_TRUE(entered.Wait());

  // Its 2 s are shorter than the poll's 5 s, and the gate is opened only afterwards, so /quick
  // cannot get by through waiting for the poll to end.
  auto quick = Get("/quick", 2s);
  ASSERT_TRUE(quick.has_value()) << quick.error().message();
  EXPECT_EQ(quick->body, "\"quick\"\n");

  release.Open();
  auto polled = poll.get();
  ASSERT_TRUE(polled.has_value()) << polled.error().message();
  EXPECT_EQ(polled->body, "\"changed\"\n");
}

// A caller that gives up (its own time-out, or a closed connection) ends the handler's work;
// a request that follows on the same connection is not mistaken for a hang-up.
TEST_F(HttpServerTest, AClientThatHangsUpEndsItsHandlersContext) {
  std::atomic<int> ended_by_hang_up = 0;
  auto server = StartUnix([&](const Context& ctx, const Request& request) {
    if (request.path == "/slow") {
      // A false return means the context ended before the 10 s were over; a wait that runs its
      // full time is not counted.
      if (!ctx.Wait(10s)) ++ended_by_hang_up;
      return JsonResponse(200, "\"slow\"");
    }
    // Keeps /a running long enough for the server to notice the bytes of /b behind it. Input that
    // arrives during a request must not end that request's context.
    std::this_thread::sleep_for(300ms);
    return JsonResponse(200, ctx.Done() ? "\"cancelled\"" : "\"" + request.path + "\"");
  });

  const auto start = SteadyClock::now();
  // The client gives up after 200 ms while the handler would wait 10 s; this is the first of the
  // two hang-ups counted.
  EXPECT_FALSE(Get("/slow", 200ms).has_value());
  {
    // Closed at the end of this block with its request unanswered, which is the second hang-up.
    RawConnection closing(socket_path_);
    ASSERT_TRUE(closing.connected());
    ASSERT_TRUE(closing.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  while (ended_by_hang_up < 2 && SteadyClock::now() - start < 5s) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ended_by_hang_up, 2);
  // Well below the handlers' own 10 s, so it was the hang-ups that ended them.
  EXPECT_LT(SteadyClock::now() - start, 3s);

  RawConnection pipelined(socket_path_);
  ASSERT_TRUE(pipelined.connected());
  // Both requests go out in one send, so /b can be waiting at the server before /a is answered.
  ASSERT_TRUE(pipelined.Send("GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b HTTP/1.1\r\nHost: x\r\n\r\n"));
  bool closed = false;
  const std::string answers = pipelined.Read("\"/b\"\n", closed);
  EXPECT_THAT(answers, HasSubstr("\"/a\"\n"));
  EXPECT_THAT(answers, HasSubstr("\"/b\"\n"));
  EXPECT_THAT(answers, Not(HasSubstr("cancelled")));
}

// A server that could not read (stopped, or busy) finds requests whose clients gave up
// meanwhile: a change among them is dropped unrun, a look at state is still answered, and a
// change whose client still waits runs.
TEST_F(HttpServerTest, AChangeWhoseClientHungUpBeforeItWasReadNeverRuns) {
  // Listening without serving yet: the system accepts connections into the socket's queue and
  // keeps their bytes, so clients can send and leave before the server reads anything.
  auto server = Server::ListenUnix(socket_path_);
  ASSERT_TRUE(server.has_value()) << server.error().message();
  const std::string change = "POST /change HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}";
  {
    // Both clients close at the end of this block, before Serve is called. They differ in their
    // path, and so in whether the admission below asks for a client that is still there.
    RawConnection gave_up(socket_path_);
    ASSERT_TRUE(gave_up.Send(change));
    RawConnection looked(socket_path_);
    ASSERT_TRUE(looked.Send("POST /look HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n"));
  }
  RawConnection waiting(socket_path_);
  ASSERT_TRUE(waiting.Send(change));
  std::mutex mu;
  std::vector<std::string> ran;
  (*server)->Serve(
      Context::Background(),
      [&](const Context&, const Request& request) {
        std::lock_guard lock(mu);
        ran.push_back(request.path);
        return JsonResponse(200, "\"done\"");
      },
      [](const Request& head) {
        // needs_client makes the server drop a request whose client is gone; /look goes without it
        // and is still run.
        return Admission{.max_body_bytes = 64, .needs_client = head.path == "/change"};
      });
  bool closed = false;
  EXPECT_THAT(waiting.Read("\"done\"", closed), HasSubstr("\"done\""));
  const auto start = SteadyClock::now();
  // The reply to the waiting client says nothing about /look, which may run later, so this waits
  // for two entries, up to 2 s.
  while (SteadyClock::now() - start < 2s) {
    {
      std::lock_guard lock(mu);
      if (ran.size() >= 2) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  // Gives an abandoned change that was run after all the time to show up as a third entry.
  std::this_thread::sleep_for(200ms);
  std::lock_guard lock(mu);
  // /change was sent twice and may appear once. The order is left open, since the requests come
  // from separate connections.
  EXPECT_THAT(ran, ::testing::UnorderedElementsAre("/look", "/change"));
}

// The hook closes the server: had it run before the write, the client would get no answer.
TEST_F(HttpServerTest, AfterReplyRunsOnceTheClientHasItsAnswer) {
  Gate ran;
  // Declared ahead of the handler so that the hook can reach the server through a reference. It is
  // assigned before the first request is sent.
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
  // The hook has finished by now, so the server is closed and a new request has to fail.
  EXPECT_FALSE(Get("/again", 1s).has_value());
}

TEST_F(HttpServerTest, ShutdownLetsRequestsInFlightFinishAndRefusesNewOnes) {
  Gate entered, release;
  auto server = StartUnix([&](const Context&, const Request&) {
    entered.Open();
    release.Wait();
    return JsonResponse(200, "{}");
  });
  // Sends no request, so the server sees a connection waiting for one, which a shutdown does not
  // have to wait for.
  RawConnection idle(socket_path_);
  ASSERT_TRUE(idle.connected());
  auto in_flight = std::async(std::launch::async, [&] { return Get("/slow"); });
  // The request must be inside its handler before the shutdown starts; otherwise it could be
  // refused as a new one.
  ASSERT_TRUE(entered.Wait());

  auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
  // Runs on a thread of its own, because Shutdown blocks until /slow is done and this test has yet
  // to release it. The init-capture gives the lambda its own copy of ctx.
  auto shutdown = std::async(std::launch::async, [&, ctx = ctx] { return server->Shutdown(ctx); });
  bool closed = false;
  EXPECT_EQ(idle.Read("", closed), "");
  EXPECT_TRUE(closed) << "an idle connection is closed at once";

  // The socket file goes with the listener.
  const auto until = SteadyClock::now() + 5s;
  // Shutdown works on another thread, so the moment the file disappears has to be polled for.
  while (std::filesystem::exists(socket_path_) && SteadyClock::now() < until)
    std::this_thread::yield();
  auto refused = Get("/new");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(Is(refused.error(), ErrNoSocket)) << refused.error().message();
  // A wait of zero only asks for the state: the shutdown must still be pending while /slow is
  // held.
  EXPECT_EQ(shutdown.wait_for(0s), std::future_status::timeout);

  release.Open();
  auto finished = in_flight.get();
  ASSERT_TRUE(finished.has_value()) << finished.error().message();
  EXPECT_EQ(finished->status, 200);
  // Finishing within the 10 s makes the shutdown a success, in contrast to the next test, where
  // the deadline passes first.
  auto result = shutdown.get();
  EXPECT_TRUE(result.has_value()) << result.error().message();
  cancel();
}

TEST_F(HttpServerTest, ShutdownDeadlineCancelsHandlersAndCloses) {
  Gate entered;
  std::atomic<bool> saw_cancel = false;
  auto server = StartUnix([&](const Context& ctx, const Request&) {
    entered.Open();
    // Stored only once Wait returns, so the flag means something only after the handler has ended.
    saw_cancel = !ctx.Wait(10s);
    return JsonResponse(200, "{}");
  });
  auto in_flight = std::async(std::launch::async, [&] { return Get("/forever"); });
  ASSERT_TRUE(entered.Wait());

  // The handler would wait for 10 s, far beyond these 100 ms, so the shutdown cannot end by the
  // request finishing.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 100ms);
  const auto start = SteadyClock::now();
  auto result = server->Shutdown(ctx);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(Is(result.error(), ErrDeadlineExceeded));
  // The client's connection is cut without a reply, which it reports as an end of file.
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
  // The path belongs to a server that is still running, so a second one must fail to bind rather
  // than take the file over.
  auto again = Server::ListenUnix(socket_path_);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(),
            "listen unix " + socket_path_ + ": bind: address already in use");

  // The failed attempt must leave the first server untouched: it still answers on the same path.
  auto response = Get("/missing");
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->status, 404);
  EXPECT_EQ(response->body, "404 page not found\n");

  // Closing removes the socket file, but not a file that replaced it.
  first->Close();
  EXPECT_FALSE(std::filesystem::exists(socket_path_));
  // Listening on the same path works again because the first server took its file away.
  auto second = StartUnix([](const Context&, const Request&) { return NotFoundResponse(); });
  ASSERT_TRUE(std::filesystem::remove(socket_path_));
  // The name is the same but the file is another one. The server remembers its socket by device
  // and inode, so closing it must leave this file alone.
  ASSERT_TRUE(WriteFileAtomic(socket_path_, "someone else's").has_value());
  second->Close();
  EXPECT_TRUE(std::filesystem::exists(socket_path_));
}


// A client that writes each request as a TLS record of its own, the records back to back, and
// reads what comes back within 5 s; it prints the replies.
constexpr char kTlsClient[] = R"(
import socket, ssl, sys
host, port = sys.argv[1].rsplit(":", 1)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
with socket.create_connection((host, int(port)), timeout=5) as raw:
    with ctx.wrap_socket(raw) as tls:
        for path in sys.argv[2:]:
            tls.sendall(("GET " + path + " HTTP/1.1\r\nHost: t\r\n\r\n").encode())
        got = b""
        try:
            while got.count(b"HTTP/1.1 ") < len(sys.argv) - 2 or not got.endswith(b"\n"):
                chunk = tls.recv(65536)
                if not chunk:
                    break
                got += chunk
        except socket.timeout:
            pass
        sys.stdout.write(got.decode())
)";

// Adds a throwaway key and self-signed certificate, made by the openssl tool, and a Python client
// that speaks TLS to the server.
class TlsServerTest : public HttpServerTest {
 protected:
  void SetUp() override {
    for (const char* tool : {"openssl", "/usr/bin/python3"}) {
      // Skipping in SetUp also keeps the test's body from running.
      if (!LookPath(tool)) GTEST_SKIP() << tool << " is not installed";
    }
    // The key is written as PEM and the certificate as DER. The second command converts the key,
    // since TlsIdentity takes both in DER.
    ASSERT_TRUE(Run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                     "-keyout", dir_.Join("k.pem"), "-out", dir_.Join("c.der"), "-outform", "DER", "-subj", "/CN=t",
                     "-days", "1"}));
    ASSERT_TRUE(Run({"openssl", "pkey", "-in", dir_.Join("k.pem"), "-outform", "DER", "-out", dir_.Join("k.der")}));
    identity_ = {.certificate_chain_der = {ReadFile(dir_.Join("c.der")).value_or("")},
                 .private_key_der = ReadFile(dir_.Join("k.der")).value_or("")};
  }

  // The first element is the program, the rest its arguments. False covers both a program that
  // could not be run and one that failed.
  bool Run(std::vector<std::string> argv) {
    ProcessSpec spec{.path = argv.front(), .args = {argv.begin() + 1, argv.end()}};
    auto ran = RunProcess(Context::Background(), spec.Combined());
    return ran && ran->Success();
  }
  // Shares its name with the http Client class. Within this fixture a plain call finds this
  // method, while Client::Tcp still means the class, because a name before "::" is not looked up
  // among functions. When Python cannot be run, the error text is returned, so it shows in the
  // failed match.
  std::string Client(const std::string& address, std::vector<std::string> paths) {
    // After "-c" and the script, the remaining arguments reach it as sys.argv[1] onwards: the
    // address, then the paths.
    std::vector<std::string> args = {"-c", kTlsClient, address};
    args.insert(args.end(), paths.begin(), paths.end());
    ProcessSpec spec{.path = "/usr/bin/python3", .args = std::move(args)};
    auto ran = RunProcess(Context::Background(), spec.Combined());
    return ran ? ran->output : ran.error().message();
  }

  TlsIdentity identity_;
};

TEST_F(TlsServerTest, ServesRequestsThatArriveTogetherOnOneConnection) {
  auto server = Server::ListenTls("127.0.0.1:0", identity_);
  ASSERT_TRUE(server) << server.error().message();
  (*server)->Serve(Context::Background(), Echo);
  const std::string address = (*server)->Address();
  // The second request is already read from the socket by the TLS layer when the first is
  // answered, so the connection must not wait for the socket to become readable again.
  const std::string replies = Client(address, {"/one", "/two", "/three"});
  EXPECT_THAT(replies, HasSubstr("GET|/one|"));
  EXPECT_THAT(replies, HasSubstr("GET|/two|"));
  EXPECT_THAT(replies, HasSubstr("GET|/three|"));

  // Plain HTTP on the TLS port gets no reply, and the server serves on.
  Request plain;
  plain.path = "/plain";
  auto refused = Client::Tcp(address, {.timeout = 5s}).Do(Context::Background(), plain);
  // Both a failed exchange and some error status are accepted; only Echo's 201 would mean that the
  // plain request was served.
  EXPECT_FALSE(refused && refused->status == 201);
  // A new TLS connection shows that the failed handshake harmed only its own connection.
  EXPECT_THAT(Client(address, {"/after"}), HasSubstr("GET|/after|"));
}

TEST_F(TlsServerTest, RefusesAnIdentityWhoseKeyIsNotTheCertificates) {
  // This key is valid in itself but was made separately from the certificate, so the refusal has
  // to come from comparing the two.
  ASSERT_TRUE(Run({"openssl", "genpkey", "-algorithm", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-outform",
                   "DER", "-out", dir_.Join("other.der")}));
  TlsIdentity mismatched = identity_;
  mismatched.private_key_der = ReadFile(dir_.Join("other.der")).value_or("");
  auto server = Server::ListenTls("127.0.0.1:0", mismatched);
  ASSERT_FALSE(server);
  // The mismatch is reported when listening starts, with the address in the message, and not at
  // the first handshake.
  EXPECT_THAT(server.error().message(), HasSubstr("listen tls 127.0.0.1:0: "));
  // An identity with neither certificate nor key is refused at the same point.
  EXPECT_FALSE(Server::ListenTls("127.0.0.1:0", TlsIdentity{}));
}

}  // namespace
}  // namespace trelm::base::http
