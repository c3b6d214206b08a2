#include "cli/settings/egress_commands.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>

#include "base/file.h"
#include "cli/testing/fake_socket_server.h"

namespace trelm::cli {
namespace {

using namespace std::chrono_literals;

// A TCP listener on a loopback port of its own; closed, the port refuses.
struct LoopbackListener {
  int fd = -1;
  int port = 0;
  // Binding to port 0 lets the kernel choose a free port, so tests do not compete for a fixed one.
  // getsockname then has to read the choice back, and port stays 0 if a step fails.
  LoopbackListener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{
        .sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}, .sin_zero = {}};
    socklen_t length = sizeof(addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(fd, 64) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
      return;
    }
    port = ntohs(addr.sin_port);
  }
  ~LoopbackListener() { Close(); }
  // The descriptor becomes -1 after closing, so the destructor does nothing after an explicit
  // Close. The port is kept, which lets Address still name the endpoint that now refuses.
  void Close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port); }
};

TEST(RenderEgressList, NoneSomeAndNothingHandedOver) {
  EXPECT_EQ(renderEgressList({}, {}),
            "No named egresses are configured.\n\nThey are the fallback for when a mesh like "
            "Tailscale will not work — if a mesh works, use the mesh\n(turn on a subnet router on "
            "that internal machine or on the VPS — trelm does not get in its way).\n\nIf you "
            "really need one:\n  trelm egress add office 127.0.0.1:1080\n  trelm egress route "
            "office 10.84.0.0/16\n");
  EXPECT_EQ(renderEgressList({{.Name = "office",
                               .SOCKS5 = "127.0.0.1:1080",
                               .Routes = {"10.84.0.0/16", "10.85.0.0/16"}},
                              {.Name = "lab", .SOCKS5 = "127.0.0.1:1081"}},
                             {{"office", true}, {"lab", false}}),
            "Named egresses:\n"
            "  office           127.0.0.1:1080         listening\n"
            "    10.84.0.0/16\n    10.85.0.0/16\n"
            "  lab              127.0.0.1:1081         unreachable — did the SOCKS5 you had open "
            "go away?\n"
            "    (nothing has been handed to it yet — it does nothing right now)\n"
            "\nThis is an allowlist: only the prefixes listed above go through an egress; every "
            "other private address goes direct as before.\n");
}

// Results must come back in the order of the addresses, although the probes run together. Besides
// one open and one closed port, the list holds a private address, a host name, a port above 65535
// and a port that is not a number; each has to give false rather than fail the whole call.
TEST(ProbeListening, ListeningRefusingAndNeverDialled) {
  LoopbackListener open;
  LoopbackListener closed;
  const std::string refused = closed.Address();
  closed.Close();
  EXPECT_THAT(probeListening({open.Address(), refused, "10.0.0.1:1080", "localhost:1080",
                              "127.0.0.1:99999", "[::1]:x"},
                             300ms),
              testing::ElementsAre(true, false, false, false, false, false));
  // The listener does not call accept. The kernel completes the handshake from the backlog, and
  // that alone makes the dial succeed.
  EXPECT_TRUE(dialLoopback(open.Address(), 300ms));
  EXPECT_FALSE(dialLoopback("192.0.2.1:1080", 300ms));
}

TEST(ListEgresses, FiftyThatHangAreProbedSideBySideWithinAboutOneLimit) {
  // A listener whose backlog is full leaves further connects pending, as a SOCKS5 server that
  // stopped answering does.
  LoopbackListener stalled;
  // A second listen on the same socket replaces the backlog of 64 with 0. Linux still queues one
  // completed connection at that setting, and the filler below takes it.
  ASSERT_EQ(::listen(stalled.fd, 0), 0);
  // The backlog's one place taken, every probe's connect stays pending.
  const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{.sin_family = AF_INET,
                 .sin_port = htons(static_cast<uint16_t>(stalled.port)),
                 .sin_addr = {htonl(INADDR_LOOPBACK)},
                 .sin_zero = {}};
  // This connect must succeed before the listing runs, and filler stays open until the end, since
  // nothing accepts it and its place in the queue has to remain occupied.
  ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
  base::TempDir dir;
  fakes::FakeSocketServer guardian(dir.Join("guardian.sock"));
  std::string settings = R"({"udp_mode":"proxy","egresses":[)";
  // All fifty entries share the stalled address, so each probe can end just by running out of
  // time. The comma is left out before e0 to keep the array valid JSON.
  for (int i = 0; i < 50; ++i) {
    settings += fmt::format(R"({}{{"name":"e{}","socks5":"{}","routes":[]}})", i == 0 ? "" : ",",
                            i, stalled.Address());
  }
  guardian.OnJSON("GET /v1/settings", 200, {settings + "]}"});
  std::ostringstream out;
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(listEgresses(base::Context::Background(), guardian.Path(), out));
  const auto took = std::chrono::steady_clock::now() - started;
  // The last entry, e49, must still have a row, so a timed-out probe does not drop its egress from
  // the listing.
  EXPECT_THAT(out.str(), testing::HasSubstr("  e49 "));
  EXPECT_THAT(out.str(), testing::Not(testing::HasSubstr(" listening")));
  // The bound leaves room for one probe limit plus overhead. Probing the fifty one after another
  // would add up fifty limits and overrun it.
  EXPECT_LT(took, 1500ms);
  ::close(filler);
}

// The address travels from the settings JSON through the probe to the printed row, so "listening"
// here depends on the real socket opened above and not on anything the Guardian says.
TEST(ListEgresses, ProbesWhatTheGuardianLists) {
  base::TempDir dir;
  fakes::FakeSocketServer guardian(dir.Join("guardian.sock"));
  LoopbackListener open;
  guardian.OnJSON("GET /v1/settings", 200,
                  {R"({"udp_mode":"proxy","egresses":[{"name":"office","socks5":")" +
                   open.Address() + R"(","routes":["10.84.0.0/16"]}]})"});
  std::ostringstream out;
  ASSERT_TRUE(listEgresses(base::Context::Background(), guardian.Path(), out));
  EXPECT_THAT(out.str(), testing::HasSubstr("  office           " + open.Address()));
  EXPECT_THAT(out.str(), testing::HasSubstr(" listening\n    10.84.0.0/16\n"));
}

TEST(EgressChanges, UsageTextsAndTheChangeSent) {
  base::TempDir dir;
  fakes::FakeSocketServer guardian(dir.Join("guardian.sock"));
  guardian.OnJSON("POST /v1/settings", 200, {R"({"udp_mode":"proxy","applied":"now"})"});
  std::ostringstream out;
  const auto ctx = base::Context::Background();
  EXPECT_EQ(egressAdd(ctx, guardian.Path(), {"office"}, out).error().message(),
            "usage: trelm egress add <name> <socks5>   (for example: trelm egress add office "
            "127.0.0.1:1080)");
  // An argument of blanks counts as missing, just like one that was left out.
  EXPECT_EQ(egressRoute(ctx, guardian.Path(), {"office", " "}, out).error().message(),
            "usage: trelm egress route <name> <cidr>   (for example: trelm egress route office "
            "10.84.0.0/16)");
  EXPECT_EQ(egressRemove(ctx, guardian.Path(), {}, out).error().message(),
            "usage: trelm egress rm <name>");
  // This has to come before the valid calls below: it shows that the three usage errors were found
  // without contacting the Guardian.
  EXPECT_TRUE(guardian.Requests().empty());

  // The blanks around the name are trimmed before sending, as the first expected body shows
  // "office" without them.
  ASSERT_TRUE(egressAdd(ctx, guardian.Path(), {" office ", "127.0.0.1:1080"}, out));
  ASSERT_TRUE(egressRoute(ctx, guardian.Path(), {"office", "10.84.0.0/16"}, out));
  ASSERT_TRUE(egressRemove(ctx, guardian.Path(), {"office"}, out));
  EXPECT_THAT(
      guardian.Bodies("POST /v1/settings"),
      testing::ElementsAre(R"({"action":"egress_add","name":"office","socks5":"127.0.0.1:1080"})",
                           R"({"action":"egress_route","name":"office","cidr":"10.84.0.0/16"})",
                           R"({"action":"egress_remove","name":"office"})"));
  EXPECT_THAT(out.str(),
              testing::StartsWith("✓ egress office → 127.0.0.1:1080\n  Next: trelm egress "
                                  "route office <prefix>\n  Applied:"));
  EXPECT_THAT(out.str(), testing::HasSubstr("✓ 10.84.0.0/16 is now handed to the egress office\n"));
  EXPECT_THAT(
      out.str(),
      testing::HasSubstr("✓ deleted the egress office, along with the prefixes handed to it\n"));
}

// The refusal text comes from the Guardian's reply, prefixed with "nothing was changed: ". The
// output stream must stay empty, so that no success line is printed for a change that was turned
// down.
TEST(EgressChanges, ANonLoopbackAddressRefusedByTheGuardianChangesNothing) {
  base::TempDir dir;
  fakes::FakeSocketServer guardian(dir.Join("guardian.sock"));
  guardian.OnJSON(
      "POST /v1/settings", 400,
      {R"({"error":"egress office: socks5 must be loopback","code":"settings_invalid"})"});
  std::ostringstream out;
  auto refused =
      egressAdd(base::Context::Background(), guardian.Path(), {"office", "10.0.0.1:1080"}, out);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "nothing was changed: egress office: socks5 must be loopback");
  EXPECT_EQ(out.str(), "");
}

}  // namespace
}  // namespace trelm::cli
