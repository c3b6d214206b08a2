/*
 * Runs the canary against loopback sockets and injected lookups, and the uplink code against fake
 * interface tables and canned command output. The sockets play the STUN and TLS servers, so the
 * tests can compare what arrives with what Marks recorded. Lookup functions passed to the
 * constructor answer for host names, which keeps these rounds off the system resolver. For the
 * live uplink sources, an environment variable points the command runner at a small shell script.
 */
#include "leakserve/canary.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>

#include "base/dir.h"
#include "base/file.h"
#include "platform/system_command.h"

namespace trelm::leakserve {
namespace {

using namespace std::chrono_literals;

// A loopback socket of the given type, bound to a kernel-chosen port, closed at the end.
struct LocalSocket {
  explicit LocalSocket(int type) : fd(::socket(AF_INET, type, 0)) {
    sockaddr_in addr{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}, .sin_zero = {}};
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    // Receives give up after two seconds, so a datagram that does not come fails the test instead
    // of hanging it.
    timeval limit{.tv_sec = 2, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  }
  ~LocalSocket() { ::close(fd); }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port); }
  int fd;
  std::uint16_t port = 0;
};

// Both bytes go through unsigned char, since a negative char would spread its sign bits over the
// result. The bytes 04 9C give 0x049C, which is 1180.
std::uint16_t be16(const std::string& s, std::size_t at) {
  return static_cast<std::uint16_t>((static_cast<unsigned char>(s[at]) << 8) | static_cast<unsigned char>(s[at + 1]));
}

void ExpectStunProbe(const std::string& p) {
  // The 1200 bytes are a 20-byte header, a 4-byte attribute header and 1176 zero bytes. The ASSERT
  // returns early on a wrong size, so the reads below stay in range. Bytes 8 to 19 are the random
  // transaction ID, left to the caller to check.
  ASSERT_EQ(p.size(), 1200u);
  EXPECT_EQ(be16(p, 0), 0x0001);
  EXPECT_EQ(be16(p, 2), 1180);
  EXPECT_EQ(p.substr(4, 4), std::string("\x21\x12\xa4\x42", 4));
  EXPECT_EQ(be16(p, 20), 0x8888);
  EXPECT_EQ(be16(p, 22), 1176);
  EXPECT_EQ(p.substr(24), std::string(1176, '\0'));
}

// Knows one name and fails for others, the random DNS names among them. Both strings are captured
// by value because the lambda outlives this call.
CanaryLookup resolveTo(std::string name, std::string addr) {
  return [name, addr](const std::string& host) -> base::Result<std::vector<base::IPAddr>> {
    if (host == name) return std::vector<base::IPAddr>{*base::ParseAddr(addr)};
    return base::Fail(base::Error("lookup " + host + ": no such host"));
  };
}

TEST(Canary, EveryDatagramIsAFreshStunProbeAndItsFlowIsRecorded) {
  LocalSocket stun(SOCK_DGRAM);
  LocalSocket closed(SOCK_STREAM);  // not listening: the TLS dial is refused
  LiveCanary canary({.HTTPSAddr = closed.Address(), .TLSHost = "localhost",
                     .UDPAddr = "stun.test:" + std::to_string(stun.port), .DNSSuffix = ".canary.test"},
                    resolveTo("stun.test", "::ffff:127.0.0.1"));
  canary.Fire(base::Context::Background());

  std::set<std::string> ids;
  for (int i = 0; i < kCanaryUDPDatagrams; ++i) {
    // Larger than a probe, so an oversized datagram shows up as a wrong size and is not cut to
    // fit.
    std::string buf(2000, '\0');
    sockaddr_in from{};
    socklen_t len = sizeof(from);
    const ssize_t n = ::recvfrom(stun.fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    ASSERT_GT(n, 0) << "datagram " << i;
    buf.resize(static_cast<std::size_t>(n));
    ExpectStunProbe(buf);
    // The set drops duplicates, so a final size of four proves that the four transaction IDs
    // differ.
    ids.insert(buf.substr(8, 12));
    const auto marks = canary.Marks();
    const bool recorded = std::any_of(marks.Flows.begin(), marks.Flows.end(), [&](const leakcheck::CanaryFlow& f) {
      return f.Proto == "udp" && f.Port == ntohs(from.sin_port) && f.Dst == *base::ParseAddr("127.0.0.1");
    });
    EXPECT_TRUE(recorded) << "the datagram's source port is not among the flows";
  }
  EXPECT_EQ(ids.size(), 4u);
  EXPECT_TRUE(canary.Reached().empty());
}

TEST(Canary, TLSFlowIsRecordedEvenWhenTheHandshakeFails) {
  LocalSocket tls(SOCK_STREAM);
  ::listen(tls.fd, 4);
  LiveCanary canary({.HTTPSAddr = tls.Address(), .TLSHost = "localhost", .UDPAddr = "stun.test:3478",
                     .DNSSuffix = ".canary.test"},
                    resolveTo("none", "127.0.0.1"));
  // Fire blocks until its senders end, so the server needs its own thread. It reads the marks
  // while the round is still running: once the connection is accepted, its source port must
  // already be recorded. The plain text it sends then breaks the handshake.
  std::thread server([&] {
    const int conn = ::accept(tls.fd, nullptr, nullptr);
    sockaddr_in peer{};
    socklen_t len = sizeof(peer);
    ::getpeername(conn, reinterpret_cast<sockaddr*>(&peer), &len);
    const auto marks = canary.Marks();
    EXPECT_TRUE(marks.Flows.contains(
        {.Proto = "tcp", .Port = ntohs(peer.sin_port), .Dst = *base::ParseAddr("127.0.0.1")}));
    ::send(conn, "not TLS\n", 8, MSG_NOSIGNAL);
    ::close(conn);
  });
  canary.Fire(base::Context::Background());
  server.join();
  EXPECT_TRUE(canary.Reached().empty());
  // The unresolvable STUN host gave no UDP flow.
  for (const auto& f : canary.Marks().Flows) EXPECT_EQ(f.Proto, "tcp");
}

TEST(Canary, AFailedBindRecordsNothing) {
  LocalSocket tls(SOCK_STREAM);
  ::listen(tls.fd, 4);
  // The lookup does not know the STUN host, so no UDP flow can arise, and the failing bind stops
  // the TLS one before MarkFlow. The flow set must therefore stay empty.
  LiveCanary canary(
      {.HTTPSAddr = tls.Address(), .TLSHost = "localhost", .UDPAddr = "stun.test:3478", .DNSSuffix = ".c.test"},
      resolveTo("none", "127.0.0.1"),
      [](std::string_view, int) -> base::Result<std::uint16_t> { return base::Fail(base::Error("bind: in use")); });
  canary.Fire(base::Context::Background());
  EXPECT_TRUE(canary.Marks().Flows.empty());
  EXPECT_TRUE(canary.Reached().empty());
}

TEST(Canary, TheRandomNameIsRecordedBeforeItsLookup) {
  // The lookup needs the canary that is still being constructed, so it goes through a pointer that
  // is set before the first Fire.
  LiveCanary* self = nullptr;
  std::vector<std::string> seen;
  std::mutex mu;
  LiveCanary canary({.HTTPSAddr = "127.0.0.1:1", .TLSHost = "localhost", .UDPAddr = "stun.test:3478",
                     .DNSSuffix = ".canary.test"},
                    [&](const std::string& host) -> base::Result<std::vector<base::IPAddr>> {
                      // FireUDP asks the same lookup for the STUN host; the suffix keeps that name
                      // out of the count.
                      if (host.ends_with(".canary.test")) {
                        std::lock_guard lock(mu);
                        // Calling Marks from inside the lookup would hang if FireDNS still held
                        // the mutex.
                        EXPECT_TRUE(self->Marks().QNames.contains(host));
                        seen.push_back(host);
                      }
                      return base::Fail(base::Error("no such host"));
                    });
  self = &canary;
  canary.Fire(base::Context::Background());
  canary.Fire(base::Context::Background());
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NE(seen[0], seen[1]);
  for (const auto& name : seen) {
    // Eight random bytes make 16 hexadecimal digits, so the first other character is the suffix's
    // dot at index 16.
    EXPECT_EQ(name.size(), 16 + std::string(".canary.test").size());
    EXPECT_EQ(name.find_first_not_of("0123456789abcdef"), 16u) << name;
  }
}

TEST(Canary, BindEphemeralPicksAPortOnce) {
  LocalSocket fresh(SOCK_DGRAM);  // already bound: a second bind fails
  EXPECT_FALSE(BindEphemeral("udp4", fresh.fd));
  const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  auto port = BindEphemeral("tcp6", fd);
  ::close(fd);
  ASSERT_TRUE(port);
  EXPECT_NE(*port, 0);
}

TEST(Canary, PicksTheUplink) {
  // An empty text means an interface without a usable IPv4 address. utun4 does have one, so its
  // name alone must rule it out.
  const std::map<std::string, std::string> addrs{
      {"utun4", "10.8.0.0/24"}, {"en0", "192.168.1.0/24"}, {"en1", ""}, {"en2", "10.0.0.0/8"}, {"bridge0", ""}};
  struct Case {
    std::string label;
    std::string def;
    std::vector<std::string> ports;
    std::string want;  // device and identity, or the error
  };
  // In the second case utun4 is refused as a tunnel and en1 for want of an address, and en0 wins
  // before en2 is tried. The "gw-" text carries the device name, which shows that the gateway was
  // asked of the chosen device.
  const std::vector<Case> cases{
      {"physical default", "en0", {"en2"}, "en0 192.168.1.0/24|gw-en0"},
      {"tunnel default falls to the first port with IPv4", "utun4", {"en1", "en0", "en2"}, "en0 192.168.1.0/24|gw-en0"},
      {"default without IPv4", "en1", {"en2"}, "en2 10.0.0.0/8|gw-en2"},
      {"no default", "", {"utun4", "en2"}, "en2 10.0.0.0/8|gw-en2"},
      {"nothing usable", "utun4", {"en1", "bridge0"}, "no physical network interface with an IPv4 address"},
  };
  for (const auto& c : cases) {
    UplinkSources sources{
        .DefaultDevice = [&](const base::Context&) { return c.def; },
        .HardwarePorts = [&](const base::Context&) { return c.ports; },
        .IPv4Of = [&](std::string_view d) -> std::optional<base::IPPrefix> {
          auto found = addrs.find(std::string(d));
          if (found == addrs.end() || found->second.empty()) return std::nullopt;
          return *base::ParsePrefix(found->second);
        },
        .ScopedGateway = [](const base::Context&, std::string_view d) { return "gw-" + std::string(d); },
    };
    auto got = NetworkIdentityFrom(base::Context::Background(), sources);
    EXPECT_EQ(got ? got->Device + " " + got->Identity : got.error().message(), c.want) << c.label;
  }
}

TEST(Canary, TheUplinkAddressIsNotLinkLocal) {
  auto first = [](std::vector<std::string> texts) {
    std::vector<base::IPPrefix> addrs;
    for (const auto& t : texts) addrs.push_back(*base::ParsePrefix(t));
    auto got = detail::FirstUplinkIPv4(addrs);
    return got ? got->String() : "";
  };
  EXPECT_EQ(first({"169.254.3.4/16"}), "");
  EXPECT_EQ(first({"fe80::1/64", "::ffff:192.168.1.9/120", "169.254.3.4/16", "192.168.1.9/24", "10.0.0.2/8"}),
            "192.168.1.0/24");
  EXPECT_EQ(first({}), "");
}

// The hardware ports and the scoped gateway come from the system's own commands, run the way
// the product runs every macOS command (here a stand-in that answers both).
TEST(Canary, TheLiveUplinkSourcesAskTheSystemCommands) {
  base::TempDir dir;
  const std::string standin = dir.Join("macos-standin");
  // The script sees the command's name as its first argument, so one file answers for both
  // networksetup and route. Other calls exit with 1. Mode 0755 makes it executable.
  ASSERT_TRUE(base::WriteFileAtomic(standin,
                                    "#!/bin/sh\n"
                                    "case \"$1 $2\" in\n"
                                    "'networksetup -listallhardwareports') printf 'Hardware Port: Wi-Fi\\nDevice: en7\\n' ;;\n"
                                    "'route -n') printf '   route to: default\\n    gateway: 10.1.2.3\\n' ;;\n"
                                    "*) exit 1 ;;\n"
                                    "esac\n",
                                    {.mode = 0755}));
  const char* before = std::getenv(std::string(platform::kStandinEnv).c_str());
  // Copied because a later setenv may invalidate the pointer that getenv returned.
  const std::string saved = before ? before : "";
  ::setenv(std::string(platform::kStandinEnv).c_str(), standin.c_str(), 1);
  const UplinkSources sources = LiveUplinkSources();
  EXPECT_EQ(sources.HardwarePorts(base::Context::Background()), std::vector<std::string>{"en7"});
  EXPECT_EQ(sources.ScopedGateway(base::Context::Background(), "en7"), "10.1.2.3");
  if (before) {
    ::setenv(std::string(platform::kStandinEnv).c_str(), saved.c_str(), 1);
  } else {
    ::unsetenv(std::string(platform::kStandinEnv).c_str());
  }
}

TEST(Canary, ReadsTheCommandOutputs) {
  // An indented Device line still counts, and a bare one yields an empty string, which FindUplink
  // passes over.
  EXPECT_EQ(detail::ParseHardwarePorts("\nHardware Port: Wi-Fi\nDevice: en0\nEthernet Address: a\n\n"
                                       "Hardware Port: Thunderbolt Bridge\n  Device:  bridge0 \nDevice:\n"),
            (std::vector<std::string>{"en0", "bridge0", ""}));
  EXPECT_EQ(detail::ParseScopedGateway("   route to: default\ndestination: default\n    gateway: 192.168.1.1\n"
                                       "  interface: en0\n"),
            "192.168.1.1");
  EXPECT_EQ(detail::ParseScopedGateway("route: writing to routing socket: not in table\n"), "");
}

TEST(Canary, SleepEndsWithItsContext) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancelled before the sleep begins, so the 10 seconds must be cut short; the one-second bound
  // leaves room for a slow machine.
  cancel();
  const auto began = std::chrono::steady_clock::now();
  auto slept = SleepContext(ctx, 10s);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 1s);
  ASSERT_FALSE(slept);
  EXPECT_EQ(slept.error().message(), "context canceled");
  EXPECT_TRUE(SleepContext(base::Context::Background(), 1ms));
}

TEST(Canary, LiveTargetsFollowTheDisclosedEndpoints) {
  const CanaryTargets& t = LiveCanaryTargets();
  EXPECT_EQ(t.HTTPSAddr, "www.cloudflare.com:443");
  EXPECT_EQ(t.TLSHost, "www.cloudflare.com");
  EXPECT_EQ(t.UDPAddr, "stun.cloudflare.com:3478");
  EXPECT_EQ(t.DNSSuffix, ".cloudflare.com");
}

}  // namespace
}  // namespace trelm::leakserve
