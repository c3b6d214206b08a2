/*
 * Exercises the health wait, the diagnosis and the bound-then-unbound dial with a fake tunnel
 * runner and loopback sockets. StartedTunnel fixes the outcome of the health probe, Listener and
 * ClosedPort give ports that answer or refuse, and Real and Failing give the dial functions, so
 * each verdict can be provoked without an outside network. Error texts and log messages are mostly
 * compared word for word, so rewording one in the code under test needs the same change here.
 */
#include "supervisor/transport/health.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "base/system_error.h"
#include "hostnet/bound_dialer.h"
#include "supervisor/lifecycle/start_failure.h"
#include "tunnel/fake_runner_testing.h"

namespace trelm::supervisor::detail {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::MatchesRegex;

// Stops at the colon so that each test can append its port.
const std::string kSSLink = "ss://Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTpzM2NyM3Q@127.0.0.1:";

// The probe's answer is fixed for the tunnel's whole life, so it either turns healthy or never
// does. The tunnel comes back already started, and the caller has to stop it.
std::shared_ptr<tunnel::Tunnel> StartedTunnel(bool healthy, std::vector<std::string> lines = {}) {
  auto tunnel = tunnel::New(
      "127.0.0.1:1",
      [lines](const std::string&) -> base::Result<std::shared_ptr<tunnel::Runner>> {
        // The factory holds its own copy of the lines, so each runner it makes starts with the
        // same error output.
        return std::make_shared<tunnel::FakeRunner>(lines);
      },
      [healthy](const std::string&) -> base::Result<std::int64_t> {
        if (healthy) return 7;
        return base::Fail(base::Error("probe failed"));
      });
  tunnel->Start();
  return tunnel;
}

TEST(WaitTunnelHealthy, HealthyReturnsAndTimeoutShowsTheLastFiveErrorLines) {
  auto healthy = StartedTunnel(true);
  EXPECT_TRUE(waitTunnelHealthy(base::Context::Background(), *healthy, 5s));
  healthy->Stop();

  // Seven lines against a limit of five: l1 and l2 must be dropped and the rest keep their order.
  // The 300 ms span several 100 ms ticks, so the loop goes round more than once before the
  // deadline.
  auto sick = StartedTunnel(false, {"l1", "l2", "l3", "l4", "l5", "l6", "l7"});
  auto waited = waitTunnelHealthy(base::Context::Background(), *sick, 300ms);
  sick->Stop();
  ASSERT_FALSE(waited);
  // The restart count depends on timing and is left open. The pattern has to match the whole
  // message, so a sixth output line would fail it, and [^\n]* keeps the last error on the first
  // line.
  EXPECT_THAT(waited.error().message(),
              MatchesRegex("the trelm tunnel health check timed out after 300ms: restarts=[0-9]+; "
                           "the tunnel's last error: [^\n]*probe failed"
                           "\n  l3\n  l4\n  l5\n  l6\n  l7"));
  EXPECT_EQ(StartFailureCode(waited.error()), "tunnel_unhealthy_undetermined");
}

TEST(WaitTunnelHealthy, CancellationIsReturnedWithoutDiagnosis) {
  auto sick = StartedTunnel(false);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancelled before the wait starts: the first round finds the tunnel unhealthy and then the
  // ended context, before it looks at the 5 s deadline, so the test does not wait.
  cancel();
  // Counts calls of the dial itself; it must stay 0, because a cancellation is returned before the
  // factory is even asked.
  int dials = 0;
  auto waited = awaitTunnelHealthOrDiagnose(ctx, *sick, 5s, kSSLink + "9", [&] {
    return diagnosisDial([&](const base::Context&, std::string_view, std::string_view)
                             -> base::Result<std::unique_ptr<hostnet::Conn>> {
      ++dials;
      return base::Fail(base::Error("unused"));
    });
  });
  sick->Stop();
  ASSERT_FALSE(waited);
  EXPECT_TRUE(base::Is(waited.error(), base::ErrCanceled));
  EXPECT_EQ(StartFailureCode(waited.error()), "other");
  EXPECT_EQ(dials, 0);
}

// A listener on loopback that accepts nothing itself: the kernel completes the handshake.
struct Listener {
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd, 8);
    // The bind above was given port 0, which makes the kernel choose a free one. getsockname
    // writes the chosen port back into `addr` in network byte order, hence the ntohs.
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  ~Listener() { ::close(fd); }
  int fd = -1;
  int port = 0;
};

// A port nothing listens on.
int ClosedPort() {
  // The port is copied into the return value before the destructor closes the socket, so a later
  // dial to that number is refused.
  Listener gone;
  return gone.port;
}

// The closure shares ownership of the dialer, which keeps it alive for as long as a copy of the
// returned function exists; std::function needs a copyable closure, which a unique_ptr would
// prevent.
diagnosisDial Real() {
  auto plain = std::make_shared<hostnet::BoundInterfaceDialer>(0);
  return [plain](const base::Context& ctx, std::string_view network, std::string_view address) {
    return plain->DialContext(ctx, network, address);
  };
}

// Gives the same error on each call, whatever the context or address. The error is copied in, so a
// temporary may be passed.
diagnosisDial Failing(base::Error err) {
  return [err](const base::Context&, std::string_view, std::string_view)
             -> base::Result<std::unique_ptr<hostnet::Conn>> { return base::Fail(err); };
}

// Wraps an error made from the errno value instead of only spelling it out: "connect" with
// ECONNREFUSED reads "connect: connection refused".
base::Error WithErrno(std::string text, int value) {
  return base::Errorf("{}: {}", text, base::ErrnoError(value));
}

// The rows cover the ways out of diagnoseUnhealthyTunnel except an ended caller context, which has
// its own test below. The missing dialer takes two rows, one for a null factory and one for an
// empty dial.
TEST(DiagnoseUnhealthyTunnel, EveryRule) {
  // Has to stay in scope until the loop is done; once it is destroyed, the rows that expect an
  // answering port would be refused.
  Listener open;
  const std::string open_link = kSSLink + std::to_string(open.port);
  const std::string closed_link = kSSLink + std::to_string(ClosedPort());
  const base::Error lookup = base::Error("lookup nosuch.invalid: no such host")
                                 .WithDetail(hostnet::LookupError{.not_found = true});
  base::Error off_path("the server answered on the physical interface, but not along the "
                       "tunnel's own route (connect: no route to host)");
  // The diagnosis goes by this detail and takes the words in its parentheses from the inner error,
  // not from the text of `off_path`.
  off_path.WithDetail(answersOffTheTunnelPath{base::Error("connect: no route to host")});
  struct Case {
    std::string name;
    std::string link;
    diagnosisDialFactory factory;
    std::string code;
    // Left empty, the text is not compared. The refused row does so, and the next test matches its
    // message by pattern.
    std::string message;
  };
  const std::vector<Case> cases = {
      {"udp transport", "hy2://pw@127.0.0.1:443", [] { return Real(); },
       "tunnel_unhealthy_undetermined_udp_transport",
       "it could not be determined whether the server is still there (hysteria2 runs over UDP, "
       "so a single TCP dial cannot observe that server): cause"},
      {"no host", "vmess://%%%", [] { return Real(); }, "tunnel_unhealthy_undetermined",
       "it could not be determined whether the server is still there (host:port could not be "
       "parsed out of the server link): cause"},
      {"no factory", open_link, nullptr, "tunnel_unhealthy_undetermined",
       "it could not be determined whether the server is still there (no diagnostic dialer is "
       "available): cause"},
      {"empty dial", open_link, [] { return diagnosisDial(); }, "tunnel_unhealthy_undetermined",
       "it could not be determined whether the server is still there (no diagnostic dialer is "
       "available): cause"},
      {"port answers", open_link, [] { return Real(); }, "tunnel_handshake_failed",
       "the TCP port on the server 127.0.0.1:" + std::to_string(open.port) +
           " is answering: cause"},
      {"off the tunnel path", open_link, [=] { return Failing(off_path); }, "tunnel_local_route",
       "the server 127.0.0.1:" + std::to_string(open.port) +
           " answers on the physical interface, but not along the tunnel's route on this "
           "machine (connect: no route to host): cause"},
      {"name does not resolve", open_link, [=] { return Failing(lookup); },
       "tunnel_unhealthy_undetermined",
       "it could not be determined whether the server is still there (the server's domain did "
       "not resolve: lookup nosuch.invalid: no such host): cause"},
      {"never left this machine", open_link,
       [] { return Failing(WithErrno("connect", ENETUNREACH)); },
       "tunnel_unhealthy_undetermined_local_dial",
       "it could not be determined whether the server is still there (this dial failed on this "
       "machine (connect: network is unreachable)): cause"},
      {"refused", closed_link, [] { return Real(); }, "tunnel_unreachable", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Carries the tag that waitTunnelHealthy puts on a time-out. The outer tag must decide the
    // code, for example tunnel_handshake_failed, while base::Is still finds this one inside.
    const base::Error cause =
        taggedStartFailure(base::Error("cause"), ErrTunnelUnhealthy);
    const base::Error got =
        diagnoseUnhealthyTunnel(base::Context::Background(), c.link, c.factory, cause);
    EXPECT_EQ(StartFailureCode(got), c.code);
    EXPECT_TRUE(base::Is(got, ErrTunnelUnhealthy)) << "the cause stays wrapped";
    if (!c.message.empty()) {
      EXPECT_EQ(got.message(), c.message);
    }
  }
}

TEST(DiagnoseUnhealthyTunnel, RefusedNamesTheAddressAndTheDialError) {
  const int port = ClosedPort();
  const base::Error got = diagnoseUnhealthyTunnel(
      base::Context::Background(), kSSLink + std::to_string(port), [] { return Real(); },
      taggedStartFailure(base::Error("cause"), ErrTunnelUnhealthy));
  // The start of the dial error is left open, but the message must name the address and end with
  // the wrapped cause.
  EXPECT_THAT(got.message(), MatchesRegex("no TCP connection to the server 127.0.0.1:" +
                                          std::to_string(port) +
                                          " was established \\(.*connection refused\\): cause"));
}

TEST(DiagnoseUnhealthyTunnel, AnEndedCallerContextIsUndetermined) {
  Listener open;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  // The dial is still made, since the context is looked at only after it fails. The server is
  // listening, so the verdict has to come from the ended context alone.
  const base::Error got = diagnoseUnhealthyTunnel(
      ctx, kSSLink + std::to_string(open.port), [] { return Failing(base::Error(base::ErrCanceled)); },
      taggedStartFailure(base::Error("cause"), ErrTunnelUnhealthy));
  EXPECT_EQ(got.message(),
            "it could not be determined whether the server is still there (the diagnosis itself "
            "was interrupted: context canceled): cause");
}

TEST(ServerDialAddress, BracketsAnIPv6Host) {
  // The user part and the query must not leak into the address. value_or turns a parse failure
  // into an empty string, which then fails the comparison.
  EXPECT_EQ(serverDialAddress("hy2://pw@[2001:db8::2]:443?insecure=true").value_or(""),
            "[2001:db8::2]:443");
  EXPECT_EQ(serverDialAddress(kSSLink + "8388").value_or(""), "127.0.0.1:8388");
  EXPECT_FALSE(serverDialAddress("vmess://%%%"));
}

TEST(DiagnosisDialWithUnboundRetry, BoundFirstConfirmedAlongTheRoutes) {
  Listener open;
  const std::string address = "127.0.0.1:" + std::to_string(open.port);
  const base::Error unreachable = WithErrno("connect", ENETUNREACH);
  const base::Error refused = WithErrno("connect", ECONNREFUSED);
  struct Case {
    std::string name;
    diagnosisDial bound;
    diagnosisDial unbound;
    bool connects;
    bool off_path;
    // The exact messages in order; an empty list asserts that nothing was logged.
    std::vector<std::string> logged;
  };
  // In the last row the unbound dial would connect, so a failed result shows that a refused bound
  // dial is not retried. In the second row the refusal comes from the unbound dial, which must
  // turn a good bound connection into the path error.
  const std::vector<Case> cases = {
      {"both connect", Real(), Real(), true, false, {}},
      {"only bound connects", Real(), Failing(refused), false, true,
       {"core_start_diagnosis_path_diverges addr=" + address +
        " unbound_err=connect: connection refused"}},
      {"bound never left", Failing(unreachable), Real(), true, false,
       {"core_start_diagnosis_unbound_retry addr=" + address +
        " bound_err=connect: network is unreachable"}},
      {"bound refused", Failing(refused), Real(), false, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each row, so the messages of one row do not count in the next.
    base::LogCapture log;
    auto conn = diagnosisDialWithUnboundRetry(c.bound, c.unbound)(base::Context::Background(),
                                                                  "tcp", address);
    EXPECT_EQ(conn.has_value(), c.connects);
    // Only a failure has an error to search for the detail, so `off_path` has no effect in the
    // rows that connect.
    if (!conn) {
      EXPECT_EQ(base::As<answersOffTheTunnelPath>(conn.error()) != nullptr, c.off_path);
    }
    EXPECT_EQ(log.Messages(), c.logged);
  }
}

}  // namespace
}  // namespace trelm::supervisor::detail
