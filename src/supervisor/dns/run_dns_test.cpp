/*
 * Checks how the DNS setup for a run is put together, first through its helper functions and then
 * through prepareRunDNS as a whole. The helper tests pass literal hosts, rules and server strings.
 * The fixture tests parse a small YAML config, replace server resolution with a fixed answer and
 * record undo callbacks instead of running them. One link ties the cases together: its host
 * a.example.com is the name the stub resolves and also the name a hosts override tries to take
 * over.
 */
#include "supervisor/dns/run_dns.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "supervisor/dns/http_test_peer.h"

namespace trelm::supervisor {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The host here must stay equal to the key returned by the resolve_servers stub in Platform,
// because the fixture tests look up that name in staticA.
constexpr const char* kLink = "trojan://secret@a.example.com:443?sni=a.example.com#A";
// Handed to prepareRunDNS as config_fault, so base::Is can tell a marked configuration error from
// one that was passed through.
inline const base::Sentinel ErrTestConfig{"test config fault"};

// Dereferences the parse result without a check, so pass valid address literals only.
base::IPAddr Addr(std::string_view text) { return *base::ParseAddr(text); }

std::vector<std::string> Texts(const std::vector<base::IPAddr>& addrs) {
  std::vector<std::string> out;
  for (const base::IPAddr& addr : addrs) out.push_back(addr.String());
  return out;
}

// a.example.com appears on both sides: the two server addresses survive in merged, and the
// override is reported in ignored. nas.home has no server entry, so its override lands in both
// applied and merged.
TEST(MergeHostOverrides, NeverReplacesATransportServersAddresses) {
  const HostAddrs servers = {{"a.example.com", {Addr("192.0.2.1"), Addr("192.0.2.2")}}};
  const std::map<std::string, base::IPAddr> overrides = {
      {"a.example.com", Addr("10.0.0.1")},
      {"nas.home", Addr("10.0.0.2")},
  };
  MergedHosts merged = mergeHostOverrides(servers, overrides);
  EXPECT_THAT(merged.ignored, ElementsAre("a.example.com"));
  ASSERT_EQ(merged.applied.size(), 1u);
  EXPECT_EQ(merged.applied.at("nas.home").String(), "10.0.0.2");
  EXPECT_THAT(Texts(merged.merged.at("a.example.com")), ElementsAre("192.0.2.1", "192.0.2.2"));
  EXPECT_THAT(Texts(merged.merged.at("nas.home")), ElementsAre("10.0.0.2"));
}

// "A.Example.com." and "a.example.com" differ in case and in the final dot, yet count as one host,
// so that override is ignored. The other two names sort before and after it, which shows that one
// ignored entry does not stop the rest: two of three are applied.
TEST(MergeHostOverrides, ServerNamesAreComparedNormalised) {
  MergedHosts merged = mergeHostOverrides({{"A.Example.com.", {Addr("192.0.2.1")}}},
                                          {{"a.example.com", Addr("10.0.0.1")},
                                           {"b.example.com", Addr("10.0.0.3")},
                                           {"0.example.com", Addr("10.0.0.4")}});
  EXPECT_THAT(merged.ignored, ElementsAre("a.example.com"));
  EXPECT_EQ(merged.applied.size(), 2u);
}

// One configured rule with two servers stays a single route, and each overlay suffix adds its own
// route after it, giving 1 + 2 = 3. Overlay resolvers come without a port, so 53 is appended, and
// the IPv6 one is bracketed to keep its own colons apart from the port.
TEST(BuildSplitRoutes, ConfiguredRulesThenOverlaySuffixes) {
  const std::vector<config::SplitRule> rules = {
      {.domains = {"corp.example"}, .servers = {"10.1.0.53:53", "10.1.0.54:53"}}};
  auto routes = buildSplitRoutes(rules, {{.Suffix = "tail.ts.net", .Resolver = "100.100.100.100"},
                                         {.Suffix = "v6.overlay", .Resolver = "fd00::53"}});
  ASSERT_EQ(routes.size(), 3u);
  EXPECT_THAT(routes[0].Servers, ElementsAre("10.1.0.53:53", "10.1.0.54:53"));
  EXPECT_TRUE(routes[0].Match->Match("corp.example"));
  EXPECT_THAT(routes[1].Servers, ElementsAre("100.100.100.100:53"));
  EXPECT_THAT(routes[2].Servers, ElementsAre("[fd00::53]:53"));
  // The overlay suffix matches the name itself and names below it at any of the tested depths, but
  // on a label boundary: "nottail.ts.net" ends in the same characters without a dot before them,
  // and "ts.net" is the parent, so both must miss.
  struct Case {
    std::string name;
    bool match;
  } names[] = {{"tail.ts.net", true}, {"box.tail.ts.net", true}, {"a.b.tail.ts.net", true},
               {"ts.net", false}, {"nottail.ts.net", false}};
  for (const Case& c : names) EXPECT_EQ(routes[1].Match->Match(c.name), c.match) << c.name;
}

// The IPv6 case guards against taking a colon as proof of a port: "2400:3200::1" is full of colons
// and still needs ":53" and brackets. The upper-case URL shows that the scheme is recognised in
// either case and the text is returned as written.
TEST(FakeipFilterServer, KeepsDoHAndAddsPort53OnlyWhenMissing) {
  struct Case {
    std::string china, want;
  } cases[] = {
      {"223.5.5.5", "223.5.5.5:53"},
      {"223.5.5.5:5353", "223.5.5.5:5353"},
      {"2400:3200::1", "[2400:3200::1]:53"},
      {"https://dns.alidns.com/resolve", "https://dns.alidns.com/resolve"},
      {"HTTPS://DNS.Example/q", "HTTPS://DNS.Example/q"},
  };
  for (const Case& c : cases) EXPECT_EQ(fakeipFilterServer(c.china), c.want) << c.china;
}

// Supplies prepareRunDNS with a parsed config, a platform that needs no real name lookup, and a
// recorder for undo steps. The fixture never runs the undos itself, so a test that opens something
// has to call its undo.
class PrepareRunDNSTest : public ::testing::Test {
 protected:
  // The extra text is appended after the server line as top-level YAML, so it has to start at
  // column zero and bring its own line breaks.
  config::Config Config(const std::string& extra = "") const {
    auto parsed = config::Parse(std::string("server: ") + kLink + "\n" + extra);
    EXPECT_TRUE(parsed.has_value()) << parsed.error().message();
    return *parsed;
  }
  // The overlay callbacks stay unset here, so tests using this platform as it is also cover a run
  // without overlay detection. Tests that need other behaviour change their own returned copy.
  DNSPlatform Platform() const {
    return DNSPlatform{
        .direct_dialer = testing::UnboundDialer(),
        .resolve_servers = [](const config::Config&) -> base::Result<HostAddrs> {
          return HostAddrs{{"a.example.com", {Addr("192.0.2.10")}}};
        },
    };
  }
  // Name and callback are pushed together, so the same index in both vectors belongs to one
  // registration. The returned function captures this and must not outlive the fixture.
  RegisterUndo Recorder() {
    return [this](std::string name, std::function<void()> undo) {
      undo_names_.push_back(name);
      undos_.push_back(std::move(undo));
    };
  }

  std::vector<std::string> undo_names_;
  std::vector<std::function<void()>> undos_;
};

TEST_F(PrepareRunDNSTest, BuildsTheResponderWithServersAndOverrides) {
  base::LogCapture log;
  auto dns = prepareRunDNS(
      Config("hosts:\n  a.example.com: 10.0.0.1\n  nas.home: 10.0.0.2\nudp:\n  mode: proxy\n  "
             "transport: " + std::string(kLink) + "\n"),
      Platform(), Recorder(), {});
  ASSERT_TRUE(dns.has_value()) << dns.error().message();
  EXPECT_EQ(dns->serverHost, "a.example.com");
  EXPECT_THAT(Texts(dns->staticA.at("a.example.com")), ElementsAre("192.0.2.10"));
  EXPECT_THAT(Texts(dns->staticA.at("nas.home")), ElementsAre("10.0.0.2"));
  // Both kinds of static address, resolved server and applied override, must be in the direct set.
  EXPECT_TRUE(dns->splitDirect->Contains(Addr("192.0.2.10")));
  EXPECT_TRUE(dns->splitDirect->Contains(Addr("10.0.0.2")));
  EXPECT_TRUE(dns->udpEnabled);
  EXPECT_FALSE(dns->listening);
  EXPECT_EQ(dns->listener, nullptr);
  EXPECT_THAT(undo_names_, IsEmpty());
  EXPECT_EQ(dns->pool->Prefix().String(), "198.18.0.0/15");
  auto messages = log.Messages();
  EXPECT_THAT(messages, Contains("hosts_override_ignored host=a.example.com reason=transport_server"));
  EXPECT_THAT(messages, Contains("hosts_override_applied host=nas.home addr=10.0.0.2"));
  EXPECT_THAT(messages, Contains(HasSubstr("fake-ip-filter enabled: ")));
}

TEST_F(PrepareRunDNSTest, OpensTheListenerAndRegistersItsClose) {
  base::LogCapture log;
  // Port 0 lets the system choose a free port, so the test cannot clash with a running resolver.
  // The expected log line therefore takes the port from LocalAddr.
  auto dns = prepareRunDNS(Config(), Platform(), Recorder(), {.listen_dns = "127.0.0.1:0"});
  ASSERT_TRUE(dns.has_value()) << dns.error().message();
  EXPECT_TRUE(dns->listening);
  ASSERT_NE(dns->listener, nullptr);
  EXPECT_THAT(undo_names_, ElementsAre("close DNS listener"));
  EXPECT_THAT(log.Messages(), Contains("local DNS listening on udp://" + dns->listener->LocalAddr()));
  // Runs the recorded undo by hand, since nothing else in the fixture would close the listener.
  undos_[0]();
}

// The detected tenants travel as an opaque std::any: the value from detect_overlays must reach
// overlay_split_routes and also end up in dns->overlays. A different type inside it would make
// any_cast throw.
TEST_F(PrepareRunDNSTest, OverlaySplitRoutesAreLoggedAndEnabled) {
  DNSPlatform platform = Platform();
  platform.detect_overlays = [] { return std::any(std::string("tailnet")); };
  platform.overlay_split_routes = [](const std::any& tenants) {
    EXPECT_EQ(std::any_cast<std::string>(tenants), "tailnet");
    return std::vector<OverlaySplitRoute>{{.Suffix = "tail.ts.net", .Resolver = "100.100.100.100"}};
  };
  base::LogCapture log;
  auto dns = prepareRunDNS(Config(), platform, Recorder(), {});
  ASSERT_TRUE(dns.has_value());
  EXPECT_EQ(std::any_cast<std::string>(dns->overlays), "tailnet");
  EXPECT_THAT(log.Messages(), Contains("overlay coexistence: *.tail.ts.net is resolved by 100.100.100.100:53"));
  // The config has no split rules of its own, so the count of 1 is the overlay route alone.
  EXPECT_THAT(log.Messages(), Contains("split-DNS enabled: 1 rule(s)"));
}

// A bad fakeip_cidr comes from the user's config, so its error gains a prefix and carries the
// sentinel. A failed server lookup is no config fault: its message must start with the original
// text, and the sentinel must be absent even though the caller supplied one.
TEST_F(PrepareRunDNSTest, ConfigurationFaultsAreMarkedOthersPassUnchanged) {
  // Static, so the lambda below can name it without capturing it.
  static const base::Sentinel kResolveFailed{"resolve failed"};
  struct Case {
    std::string name, yaml;
    bool resolve_fails;
    std::string want;
    bool config_fault;
  } cases[] = {
      {"fake range", "dns:\n  fakeip_cidr: nonsense\n", false, "building the fake-IP pool: ", true},
      {"server resolution", "", true, "resolve failed", false},
  };
  for (const Case& c : cases) {
    DNSPlatform platform = Platform();
    if (c.resolve_fails) {
      platform.resolve_servers = [](const config::Config&) -> base::Result<HostAddrs> {
        return base::Fail(kResolveFailed);
      };
    }
    auto dns = prepareRunDNS(Config(c.yaml), platform, Recorder(), {.config_fault = &ErrTestConfig});
    ASSERT_FALSE(dns.has_value()) << c.name;
    EXPECT_TRUE(dns.error().message().starts_with(c.want)) << c.name << ": " << dns.error().message();
    EXPECT_EQ(base::Is(dns.error(), ErrTestConfig), c.config_fault) << c.name;
  }
}

// The listen address is rejected at its port. The empty undo list shows that a close is registered
// only for a listener that was really opened.
TEST_F(PrepareRunDNSTest, ABadListenAddressFailsUnchanged) {
  auto dns = prepareRunDNS(Config(), Platform(), Recorder(), {.listen_dns = "127.0.0.1:notaport"});
  ASSERT_FALSE(dns.has_value());
  EXPECT_THAT(dns.error().message(), HasSubstr("监听 DNS 127.0.0.1:notaport"));
  EXPECT_THAT(undo_names_, IsEmpty());
}

}  // namespace
}  // namespace trelm::supervisor
