/*
 * Runs the control socket for real in a temporary directory and talks to it over HTTP or raw unix
 * sockets. The fixture supplies options and a client that share one socket path, so each test
 * starts a server, sends requests to it and checks replies, file modes, ledger steps or error
 * texts. Server and test live in one process, which is why the PIDs expected are the test's own.
 * The last test uses threads and promises to hold a handler open while the socket is closed and
 * finished.
 */
#include "supervisor/control/socket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "base/http_client.h"

namespace trelm::supervisor::detail {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class ControlSocketTest : public ::testing::Test {
 protected:
  // Repeated calls give the same paths, because both derive from dir_; tests use this to start a
  // second Core on the same socket. The "run" directory is left for the server to create.
  // RuleHistory has to be set, as newStatusReporter aborts without it.
  controlServeOptions Options() {
    controlServeOptions o;
    o.SocketPath = dir_.Join("run/core.sock");
    o.PIDPath = dir_.Join("run/core.pid");
    o.RuleHistory = [] { return std::nullopt; };
    return o;
  }

  // Opens a new client for each request, so no connection outlives a server that the test
  // replaces. The 5 s timeout turns a hung server into a failed result.
  base::Result<base::http::Response> Send(const std::string& method, const std::string& path,
                                          std::string body = {}) {
    base::http::Request request;
    request.method = method;
    request.path = path;
    request.body = std::move(body);
    return base::http::Client::Unix(Options().SocketPath, {.timeout = 5s})
        .Do(base::Context::Background(), request);
  }

  base::TempDir dir_;
};

TEST_F(ControlSocketTest, ServesWithTheHooksReadyAndTheSocketOpenToEveryone) {
  bool ready_before_serving = false;
  controlServeOptions o = Options();
  // The hook runs inside the serve call, before it returns, so a plain bool captured by reference
  // needs no synchronisation.
  o.OnControlReady = [&] { ready_before_serving = true; };
  auto socket = serveControlWithPathRecovery(base::Context::Background(), o);
  ASSERT_TRUE(socket) << socket.error().message();
  EXPECT_TRUE(ready_before_serving);
  struct stat st {};
  ASSERT_EQ(stat(o.SocketPath.c_str(), &st), 0);
  // The mask drops the file type bits: a socket's 0140666 becomes 0666.
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  ASSERT_EQ(stat(dir_.Join("run").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  auto status = Send("GET", "/v0/status");
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(status->status, 200);
  EXPECT_THAT(status->body, HasSubstr(R"("mutation_state":"idle")"));
}

// A request the route refuses, or whose body the route does not take, is answered from its
// head: the announced body is never waited for, let alone held.
TEST_F(ControlSocketTest, RefusalsComeBeforeTheBody) {
  auto socket = serveControlWithPathRecovery(base::Context::Background(), Options());
  ASSERT_TRUE(socket) << socket.error().message();
  struct Case {
    std::string head, want;
  };
  // The bodies announced here are never sent, so a server that waited for one would give no reply
  // in time. An unknown route or wrong method wins over the size, and the 5000 bytes refused for
  // shutdown show that its limit lies below that.
  const Case cases[] = {
      {"POST /v0/status HTTP/1.1\r\nHost: local\r\nContent-Length: 1048576\r\n\r\n",
       R"(HTTP/1.1 405 .*"error":"method not allowed")"},
      {"POST /v0/commit HTTP/1.1\r\nHost: local\r\nContent-Length: 1048576\r\n\r\n",
       R"(HTTP/1.1 413 .*"error":"the request body is too large")"},
      {"POST /v0/shutdown HTTP/1.1\r\nHost: local\r\nContent-Length: 5000\r\n\r\n",
       R"(HTTP/1.1 413 .*"error":"the request body is too large")"},
      {"POST /v0/nosuch HTTP/1.1\r\nHost: local\r\nContent-Length: 1048576\r\n\r\n",
       "HTTP/1.1 404 .*404 page not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head.substr(0, c.head.find('\r')));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copying one byte less than the array holds keeps the last zero of the cleared struct as
    // terminator.
    std::strncpy(addr.sun_path, Options().SocketPath.c_str(), sizeof(addr.sun_path) - 1);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    // Shorter than the server's 5 s header and 30 s read deadlines, so an answer that came only
    // when one of those expired would be missed and fail the case.
    timeval limit{.tv_sec = 2, .tv_usec = 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    // MSG_NOSIGNAL makes a closed peer show up as a failed send rather than a SIGPIPE that kills
    // the test run.
    ASSERT_EQ(send(fd, c.head.data(), c.head.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(c.head.size()));
    std::string reply;
    char chunk[4096];
    // Ends when the server closes the connection (0) or the receive limit passes (-1).
    for (ssize_t n; (n = recv(fd, chunk, sizeof chunk, 0)) > 0;) reply.append(chunk, n);
    close(fd);
    // The patterns use .* to reach from the status line into the body, and not every regex engine
    // lets a dot match a newline.
    std::replace(reply.begin(), reply.end(), '\n', ' ');
    EXPECT_THAT(reply, ::testing::ContainsRegex(c.want));
  }
}

// A Core that serves is never displaced; a leftover file of a dead one is.
TEST_F(ControlSocketTest, ALiveSocketRefusesASecondCoreAndAStaleOneIsReplaced) {
  auto first = serveControlWithPathRecovery(base::Context::Background(), Options());
  ASSERT_TRUE(first) << first.error().message();
  // Fails in the path check, before anything at the path is removed; the request below confirms
  // that the first server is still reachable.
  auto second = serveControlWithPathRecovery(base::Context::Background(), Options());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(),
            "another trelm core (PID " + std::to_string(getpid()) + ") is serving " +
                Options().SocketPath + "; stop it before starting a new one");
  ASSERT_TRUE(Send("GET", "/v0/runtime")) << "the first still serves";
  // Drops the last reference, so the destructor closes the listener and waits for its handlers.
  first->reset();

  // A socket file nobody listens on.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, Options().SocketPath.c_str(), sizeof(addr.sun_path) - 1);
  // bind fails with EADDRINUSE on an existing file, so this also shows that the first server's
  // file is gone.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  // Closing a bound socket leaves its file behind. Connecting to it is then refused, which the
  // path check reads as nobody serving.
  close(fd);
  auto third = serveControlWithPathRecovery(base::Context::Background(), Options());
  ASSERT_TRUE(third) << third.error().message();
  EXPECT_TRUE(Send("GET", "/v0/runtime"));
}

TEST_F(ControlSocketTest, TheRunPhaseWritesThePIDFileAndUndoesEverything) {
  teardownLedger ledger;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  controlServeOptions o = Options();
  std::promise<void> stopped;
  o.Shutdown = [&] { stopped.set_value(); };
  // The returned socket is dropped at the end of this statement; from here on the references held
  // by the ledger steps keep it alive.
  ASSERT_TRUE(startRunControl(ctx, ledger, o));
  // The third name appears only because the PID file was written.
  EXPECT_THAT(ledger.stepNames(),
              ElementsAre("close control plane", "remove control socket", "remove pid file"));
  auto pid = base::ReadFile(o.PIDPath);
  ASSERT_TRUE(pid);
  EXPECT_EQ(*pid, std::to_string(getpid()));

  // Sends back the number read from the file: with PID 4242 the body is {"expected_pid":4242}.
  auto reply = Send("POST", "/v0/shutdown", R"({"expected_pid":)" + *pid + "}");
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->status, 200);
  // Waits instead of checking at once, as the hook may run after the reply has been sent.
  EXPECT_EQ(stopped.get_future().wait_for(5s), std::future_status::ready);

  ledger.unwind();
  EXPECT_FALSE(base::ReadFile(o.PIDPath));
  struct stat st {};
  EXPECT_NE(lstat(o.SocketPath.c_str(), &st), 0);
  EXPECT_FALSE(Send("GET", "/v0/status"));
  // Cancelled only now, so that the teardown checked above is the ledger's work and not the effect
  // of the context ending.
  cancel();
}

TEST_F(ControlSocketTest, TeardownLeavesASocketThatIsNoLongerOurs) {
  auto socket = serveControlWithPathRecovery(base::Context::Background(), Options());
  ASSERT_TRUE(socket) << socket.error().message();
  const std::string path = Options().SocketPath;
  // On Linux the listening socket keeps its inode in use even when unlinked, so the file written
  // next cannot receive the same number and pass for the original.
  ASSERT_EQ(unlink(path.c_str()), 0);
  ASSERT_TRUE(base::WriteFileAtomic(path, "another core's"));
  (*socket)->RemoveSocketFile();
  (*socket)->Close();
  // Read after both calls, so it covers removal by the step itself and by closing the listener.
  EXPECT_EQ(*base::ReadFile(path), "another core's");
}

TEST_F(ControlSocketTest, AnUnusableDirectoryStopsTheStart) {
  // A regular file where the directory belongs makes the directory step fail before any listener
  // exists.
  ASSERT_TRUE(base::WriteFileAtomic(dir_.Join("run"), "not a folder"));
  teardownLedger ledger;
  const auto started = startRunControl(base::Context::Background(), ledger, Options());
  ASSERT_FALSE(started);
  EXPECT_THAT(started.error().message(),
              HasSubstr("the control socket did not start: preparing the control socket directory: "));
  // The failure returns before the first push, so there is nothing to undo.
  EXPECT_TRUE(ledger.stepNames().empty());
}

// Run finishes the socket before its parts go: a handler still running holds that up, and
// none runs once Finish has returned.
TEST_F(ControlSocketTest, FinishWaitsForTheHandlersInFlight) {
  // A promise can be set only once, so this relies on the single status request calling Runtime a
  // single time.
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> returned{false};
  controlServeOptions o = Options();
  // The status report reads the runtime state on a worker thread (the runtime route alone is
  // answered on the event loop).
  o.Runtime = [&] {
    entered.set_value();
    released.wait();
    returned = true;
    return coreapi::RuntimeState{};
  };
  auto socket = serveControlWithPathRecovery(base::Context::Background(), o);
  ASSERT_TRUE(socket) << socket.error().message();
  // Needs its own thread, because Send blocks until the handler is released or the connection
  // closes.
  auto request = std::async(std::launch::async, [&] { return Send("GET", "/v0/status"); });
  ASSERT_EQ(entered.get_future().wait_for(5s), std::future_status::ready);
  (*socket)->Close();
  auto finished = std::async(std::launch::async, [&] { (*socket)->Finish(); });
  // Close has already returned on this thread although the handler is still blocked; Finish must
  // not.
  EXPECT_EQ(finished.wait_for(200ms), std::future_status::timeout) << "a handler still runs";
  release.set_value();
  ASSERT_EQ(finished.wait_for(5s), std::future_status::ready);
  // The flag is set only after the release, so seeing it here proves that Finish outlasted the
  // handler.
  EXPECT_TRUE(returned);
  EXPECT_FALSE(request.get()) << "the closed connection gets no reply";
  (*socket)->Close();
  (*socket)->Finish();
}

}  // namespace
}  // namespace trelm::supervisor::detail
