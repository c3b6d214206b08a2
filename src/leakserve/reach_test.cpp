/*
 * Runs the reach probes against in-process peers: a socket pair with a canned HTTP reply acts as
 * the service, a dial that fails at once acts as a dead path, and a loopback UDP socket acts as
 * the resolver. Probes take their dial function as an argument, so each test chooses the transport
 * and then checks the state and the one-line detail that come back. The later tests cover time
 * budgets, path order and the choice of a physical interface, with lookup functions standing in
 * for the system's routing tables.
 */
#include "leakserve/reach.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "hostnet/bound_dialer.h"
#include "hostnet/socket_conn.h"
#include "leakcheck/judge.h"
#include "leakcheck/report.h"
#include "leakserve/canary.h"
#include "leakserve/https_get.h"

namespace trelm::leakserve {
namespace {

using leakcheck::ReachState;

// A dial whose connection's far end answers the request with `reply`, then `body_bytes` more
// bytes of 'x' (sent while the client still reads), then closes.
class CannedServer {
 public:
  CannedServer(std::string reply, std::size_t body_bytes = 0) : reply_(std::move(reply)), body_bytes_(body_bytes) {}
  // Serving threads use this object's members, so they must end before it goes. A send blocked on
  // a full socket buffer returns only when the client reads or closes, so the client end has to be
  // closed by now.
  ~CannedServer() {
    for (auto& t : threads_) t.join();
  }

  // The returned function keeps a pointer to this server and must not be called after it is
  // destroyed. Each call makes a new socket pair and a new thread, and records the address it was
  // asked for.
  DialFunc Dial() {
    return [this](const base::Context&, std::string_view, std::string_view address)
               -> base::Result<std::unique_ptr<hostnet::Conn>> {
      dialed.push_back(std::string(address));
      int ends[2];
      ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends);
      // The thread owns the far end and closes it in Serve; the near end goes to the connection
      // handed to the caller.
      threads_.emplace_back([this, fd = ends[1]] { Serve(fd); });
      auto conn = hostnet::SocketConn::Adopt(hostnet::Socket(ends[0]));
      if (!conn) return base::Fail(conn.error());
      return std::unique_ptr<hostnet::Conn>(std::move(*conn));
    };
  }

  std::vector<std::string> dialed;
  std::string request;

 private:
  void Serve(int fd) {
    char buffer[4096];
    std::string got;
    // The request head may arrive in pieces, so the search covers everything collected so far. End
    // of stream or a read error also ends the wait.
    while (got.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      got.append(buffer, static_cast<std::size_t>(n));
    }
    // Stored before the reply is sent, so a test that already has its answer finds the request
    // complete.
    request = got;
    ::send(fd, reply_.data(), reply_.size(), MSG_NOSIGNAL);
    const std::string chunk(64 << 10, 'x');
    // The last chunk is cut to fit: 100000 bytes go out as 65536 and then 34464. MSG_NOSIGNAL
    // turns a departed client into an error instead of a SIGPIPE, and that error ends the loop
    // early.
    for (std::size_t sent = 0; sent < body_bytes_; sent += chunk.size()) {
      if (::send(fd, chunk.data(), std::min(chunk.size(), body_bytes_ - sent), MSG_NOSIGNAL) <= 0) break;
    }
    ::close(fd);
  }

  std::string reply_;
  std::size_t body_bytes_;
  std::vector<std::thread> threads_;
};

leakcheck::ReachTarget Target(std::string url) { return {.ID = "anthropic_api", .URL = std::move(url)}; }

TEST(ProbeOneTest, ARedirectIsItselfTheAnswer) {
  CannedServer server("HTTP/1.1 301 Moved Permanently\r\nLocation: https://elsewhere.example/\r\nContent-Length: 0\r\n\r\n");
  auto probe = ProbeOne(base::Context::Background(), server.Dial(), Target("http://api.example:8080/v1/messages"), "current");
  EXPECT_EQ(probe, (leakcheck::ReachProbe{.TargetID = "anthropic_api", .Path = "current",
                                          .State = leakcheck::JudgeReach(301, "", false), .Detail = "HTTP 301"}));
  // One entry means that the Location host was never dialed. The port from the URL is kept in the
  // address.
  EXPECT_EQ(server.dialed, std::vector<std::string>{"api.example:8080"});
  EXPECT_TRUE(server.request.starts_with("GET /v1/messages HTTP/1.1\r\nHost: api.example:8080\r\n"));
}

TEST(ProbeOneTest, TheServicesOwnJSONIsReachableAndARegionRefusalIsRefused) {
  // There is no Content-Length here, so the body ends when the server closes.
  CannedServer json("HTTP/1.1 405 Method Not Allowed\r\nContent-Type: application/json\r\n\r\n"
                    R"({"type":"error","error":{"type":"invalid_request_error","message":"Method Not Allowed"}})");
  EXPECT_EQ(ProbeOne(base::Context::Background(), json.Dial(), Target("http://a.example/"), "current").State,
            ReachState::ReachReachable);
  // The chunk sizes are hexadecimal: b is 11 bytes and 1d is 29. The cut falls just after the
  // opening quote of "code", so the refusal code is whole only once the chunks are joined without
  // their framing.
  CannedServer chunked("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                       "b\r\n{\"error\":{\"\r\n1d\r\ncode\":\"unsupported_country\"}}\r\n0\r\n\r\n");
  EXPECT_EQ(ProbeOne(base::Context::Background(), chunked.Dial(), Target("http://a.example/"), "current").State,
            ReachState::ReachRefused);
}

TEST(HttpGetTest, ABodyIsReadOnlyToItsLimit) {
  // The body is far longer than the 8192-byte limit. Closing the connection at the end makes the
  // server's remaining sends fail, so its thread can be joined.
  CannedServer server("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n", 100000);
  auto conn = server.Dial()(base::Context::Background(), "tcp", "a.example:80");
  ASSERT_TRUE(conn);
  auto answer = detail::HttpGet(base::Context::Background(), **conn, *base::ParseURL("http://a.example/"), kMaxReachBody);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body.size(), kMaxReachBody);
  (void)(*conn)->Close();
}

TEST(ProbeOneTest, AGigabyteAnswerIsReadTo8192Bytes) {
  // Without a length the body would run for the full 1 GiB until close. The five-second bound,
  // shorter than the eight-second probe timeout, shows that the probe stopped at its limit and did
  // not just time out.
  CannedServer server("HTTP/1.1 200 OK\r\n\r\n", std::size_t{1} << 30);
  const auto started = std::chrono::steady_clock::now();
  auto probe = ProbeOne(base::Context::Background(), server.Dial(), Target("http://a.example/"), "current");
  EXPECT_EQ(probe.Detail, "HTTP 200");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST(ProbeOneTest, ABadURLIsUnreachableOnEveryPath) {
  for (std::string_view path : {"current", "bypass"}) {
    // In turn: a space in the scheme, a scheme that is not HTTP, an empty host and an unclosed
    // IPv6 bracket. The flag proves that each is turned down before any dial, and the bypass path
    // gives the same state as the current one.
    for (std::string url : {"ht tp://x/", "ftp://a.example/", "https:///nohost", "https://[::1/"}) {
      bool dialed = false;
      DialFunc dial = [&](const base::Context&, std::string_view, std::string_view) -> base::Result<std::unique_ptr<hostnet::Conn>> {
        dialed = true;
        return base::Fail(base::Error("never"));
      };
      auto probe = ProbeOne(base::Context::Background(), dial, Target(url), path);
      EXPECT_EQ(probe.State, ReachState::ReachUnreachable) << url;
      EXPECT_EQ(probe.Detail, "this target URL could not be parsed") << url;
      EXPECT_FALSE(dialed);
    }
  }
}

// Holds its own copy of the error, so the dial stays usable after the argument is gone.
DialFunc Failing(base::Error err) {
  return [err](const base::Context&, std::string_view, std::string_view) -> base::Result<std::unique_ptr<hostnet::Conn>> {
    return base::Fail(err);
  };
}

TEST(ProbeOneTest, ANameFailureIsUndeterminedOnlyOverTheBypass) {
  // Has the shape of a real bypass failure: the sentinel, the name in brackets, then the cause.
  // The probe must find the sentinel inside it, and its detail shows the sentinel's text alone.
  const base::Error resolve = base::Errorf("{} ({}): {}", base::Error(ErrBypassResolve), "api.anthropic.com", base::Error("i/o timeout"));
  auto bypass = ProbeOne(base::Context::Background(), Failing(resolve), Target("https://api.anthropic.com/"), "bypass");
  EXPECT_EQ(bypass.State, ReachState::ReachUndetermined);
  EXPECT_EQ(bypass.Detail, "the name could not be resolved over the physical network interface");
  // The same error on the current path counts as an ordinary connection failure, so only the path
  // name decides between the two outcomes.
  auto current = ProbeOne(base::Context::Background(), Failing(resolve), Target("https://api.anthropic.com/"), "current");
  EXPECT_EQ(current.State, leakcheck::JudgeReach(0, "", true));
  EXPECT_EQ(current.Detail, "this path could not be reached");
}

TEST(BypassDialTest, AnIPv6OnlyHostHasNoIPv4Address) {
  // A resolver that answers every A query with no addresses, over a local UDP socket.
  int server = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // Port 0 lets the kernel pick a free port; getsockname reads it back for the resolver address
  // below.
  sockaddr_in addr{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}, .sin_zero = {}};
  ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(server, reinterpret_cast<sockaddr*>(&addr), &len);
  std::thread answer([server] {
    char q[512];
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    const ssize_t n = ::recvfrom(server, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    // A DNS header is 12 bytes, so anything shorter cannot be answered.
    if (n < 12) return;
    // These two bytes turn the query into a response with recursion available and no error. The ID
    // and question are echoed, and the answer count stays zero as in the query.
    q[2] = static_cast<char>(0x81);
    q[3] = static_cast<char>(0x80);
    ::sendto(server, q, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), from_len);
  });
  auto bound = std::make_shared<hostnet::BoundInterfaceDialer>(0);
  auto dial = detail::BypassDialOver(bound, "127.0.0.1:" + std::to_string(ntohs(addr.sin_port)));
  // Even when asked for tcp6, the bypass dial looks for an IPv4 address, hence the message below.
  auto conn = dial(base::Context::Background(), "tcp6", "v6only.example:443");
  // The thread still uses the socket, so it is joined before the descriptor is closed.
  answer.join();
  ::close(server);
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().message(),
            "the name could not be resolved over the physical network interface (v6only.example): no IPv4 address");
  EXPECT_TRUE(base::Is(conn.error(), ErrBypassResolve));
  auto probe = ProbeOne(base::Context::Background(), Failing(conn.error()), Target("https://v6only.example/"), "bypass");
  EXPECT_EQ(probe.State, ReachState::ReachUndetermined);
}

TEST(ReachBudgetTest, EightSecondsAProbeAndFiveOfSlack) {
  DialFunc dial = Failing(base::Error("x"));
  // With four targets, one path takes 4 × 8 + 5 = 37 seconds and two take 8 × 8 + 5 = 69; without
  // a path only the slack is left.
  EXPECT_EQ(ReachBudgetFor({}), std::chrono::seconds(5));
  EXPECT_EQ(ReachBudgetFor({.BypassDial = dial}), std::chrono::seconds(37));
  EXPECT_EQ(ReachBudgetFor({.CurrentDial = dial, .BypassDial = dial}), std::chrono::seconds(69));
  EXPECT_TRUE(CollectReach(base::Context::Background(), {}).empty());
  auto only_bypass = CollectReach(base::Context::Background(), {.BypassDial = dial});
  ASSERT_EQ(only_bypass.size(), 4u);
  for (const auto& p : only_bypass) EXPECT_EQ(p.Path, "bypass");
  auto both = CollectReach(base::Context::Background(), {.CurrentDial = dial, .BypassDial = dial});
  ASSERT_EQ(both.size(), 8u);
  EXPECT_EQ(both[0].Path, "current");
  EXPECT_EQ(both[0].TargetID, "anthropic_api");
  // Results are grouped by path, so index 4 is the first target again, now over the bypass.
  EXPECT_EQ(both[4].Path, "bypass");
}

// Under another VPN the default route is the tunnel's: the comparison never binds to it, and
// with no interface outside a tunnel it says so in one line.
TEST(BypassDialTest, TheDirectPathNeverBindsToATunnel) {
  ReachDeps deps = LiveReachDeps();
  // The default device utun4 and the port utun5 are tunnels and are passed over although they have
  // addresses; en1 is a hardware port but has none, so no candidate is left.
  UplinkSources only_tunnels{
      .DefaultDevice = [](const base::Context&) { return std::string("utun4"); },
      .HardwarePorts = [](const base::Context&) { return std::vector<std::string>{"utun5", "en1"}; },
      .IPv4Of = [](std::string_view device) -> std::optional<base::IPPrefix> {
        if (device == "en1") return std::nullopt;  // a port without an address
        return base::ParsePrefix("10.8.0.2/24").value();
      },
      .ScopedGateway = [](const base::Context&, std::string_view) { return std::string(); },
  };
  auto none = WithBypassOver(base::Context::Background(), deps, only_tunnels);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "no physical network interface was found to compare with: every route leads into a tunnel, or no "
            "interface outside one has an IPv4 address");
  // Here en9 has an address and is chosen, but looking it up on the machine fails. The test relies
  // on no interface of that name existing, and checks only the start of the message because the
  // cause comes from the system.
  UplinkSources missing_port = only_tunnels;
  missing_port.HardwarePorts = [](const base::Context&) { return std::vector<std::string>{"en9"}; };
  auto unknown = WithBypassOver(base::Context::Background(), deps, missing_port);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().message().starts_with("looking up the physical network interface en9: "))
      << unknown.error().message();
}

}  // namespace
}  // namespace trelm::leakserve
