/*
 * Checks the start failure texts word for word in English, with one Chinese sample, and the server
 * digest and host:port helpers they are built from. Whole texts are compared for a choice of
 * reasons; a second test walks the full list of reasons and checks just what they share, so that
 * none loses its wording unnoticed.
 */
#include "core/state/start_failure_hint.h"

#include <gtest/gtest.h>

#include "core/state/language_scope.h"

namespace trelm::menu {
namespace {

class StartFailureHintTest : public ::testing::Test {
 protected:
  // A fresh fixture is built per test, so the language is set before the body runs and released
  // after it.
  LanguageScope english_{MenuLanguage::english};
};

// Both digests hold the same other server; they differ in whether the current address is known,
// which selects the headline variant.
const CoreStartFailureServers kKnown{"203.0.113.7:443", {"backup (198.51.100.2)"}};
const CoreStartFailureServers kUnknown{"", {"backup (198.51.100.2)"}};

TEST_F(StartFailureHintTest, NoHint) {
  EXPECT_EQ(coreStartFailureHint(std::nullopt, kKnown), std::nullopt);
  EXPECT_EQ(coreStartFailureHint("guardian_busy", kKnown), std::nullopt);
  // The prefix is right but the reason unknown: no hint, in place of a generic one.
  EXPECT_EQ(coreStartFailureHint("core_not_a_reason", kKnown), std::nullopt);
  EXPECT_EQ(coreStartFailureHint("core_", kKnown), std::nullopt);
  // "other" is a known reason, so it is the upper-case prefix that is refused here.
  EXPECT_EQ(coreStartFailureHint("CORE_other", kKnown), std::nullopt);
}

TEST_F(StartFailureHintTest, WholeTexts) {
  struct Case {
    std::string code;
    CoreStartFailureServers servers;
    std::string want;
  };
  // The tails are appended in the order the code adds them, the log line before the other servers.
  // A case that ends in full alone proves that no other server was named.
  const std::string full = "\n  • Full reason: sudo tail -50 /var/log/trelm.log";
  const std::string others =
      "\n  • You also have another server configured: backup (198.51.100.2) — switch to it in "
      "Servers…";
  // Pairs with kKnown and kUnknown show what an unknown address removes: the nc check for
  // tunnel_unreachable, the route command for tunnel_local_route. The local route and config cases
  // carry a backup server and still must not name it. The host without a port gets the link
  // advice, and the bracketed IPv6 address reaches nc without brackets.
  const Case cases[] = {
      {"core_tunnel_unreachable", kKnown,
       "trelm could not start: trelm cannot reach 203.0.113.7:443 — no TCP connection was "
       "established to that address.\n  • That machine may be down or may have changed IP, but "
       "this Mac's own network could be at fault too. Check it yourself: nc -z 203.0.113.7 443" +
           full + others},
      {"core_tunnel_unreachable", kUnknown,
       "trelm could not start: trelm cannot reach your server — no TCP connection was "
       "established to that address.\n  • That machine may be down or may have changed IP, but "
       "this Mac's own network could be at fault too." +
           full + others},
      {"core_tunnel_local_route", kKnown,
       "trelm could not start: 203.0.113.7:443 answers when trelm dials it straight out of the "
       "network interface, but not along the route the tunnel takes on this Mac.\n  • Something "
       "on this Mac sends traffic for that server elsewhere — another VPN that is connected, or "
       "a route an earlier run left behind. Turn the other VPN off, then turn trelm on "
       "again.\n  • To see where that traffic goes: route -n get 203.0.113.7 — the interface it "
       "names is where the tunnel went." +
           full},
      {"core_tunnel_local_route", kUnknown,
       "trelm could not start: your server answers when trelm dials it straight out of the "
       "network interface, but not along the route the tunnel takes on this Mac.\n  • Something "
       "on this Mac sends traffic for that server elsewhere — another VPN that is connected, or "
       "a route an earlier run left behind. Turn the other VPN off, then turn trelm on again." +
           full},
      {"core_tunnel_unhealthy_undetermined_udp_transport", kKnown,
       "trelm could not start: the tunnel did not come up, and trelm could not tell whether that "
       "server is still there — it runs a UDP transport (hysteria2/QUIC), which a single TCP "
       "probe cannot observe.\n  • To confirm that machine is alive, try ping or ssh to "
       "203.0.113.7" +
           full + others},
      {"core_tunnel_unhealthy_undetermined", {"tokyo.example.com", {}},
       "trelm could not start: the tunnel did not come up, and trelm could not tell whether that "
       "server is still there (the check itself did not complete).\n  • Check that the server "
       "link in the configuration is still right" +
           full},
      {"core_tunnel_unhealthy_undetermined", {"[2001:db8::1]:443", {}},
       "trelm could not start: the tunnel did not come up, and trelm could not tell whether that "
       "server is still there (the check itself did not complete).\n  • To check the server "
       "yourself: nc -z 2001:db8::1 443" +
           full},
      {"core_config_unusable", kKnown,
       "trelm could not start: a rule, CIDR, hosts entry or server link in the configuration is "
       "unusable. Fix it, then turn trelm off and on again." +
           full},
  };
  for (const auto& c : cases) EXPECT_EQ(coreStartFailureHint(c.code, c.servers), c.want) << c.code;
}

TEST_F(StartFailureHintTest, EveryListedReasonHasAText) {
  // The list is written by hand, so a reason added to the code has to be added here too.
  for (const char* reason :
       {"tunnel_unreachable", "tunnel_handshake_failed", "tunnel_local_route",
        "tunnel_unhealthy_undetermined_udp_transport", "tunnel_unhealthy_undetermined_local_dial",
        "tunnel_unhealthy_undetermined", "config_unusable", "config_unreadable",
        "provision_failed", "tun_open_failed", "hijack_failed", "other"}) {
    const auto hint = coreStartFailureHint(std::string("core_") + reason, kKnown);
    // Stops the test on a missing hint, as the checks below dereference it.
    ASSERT_TRUE(hint) << reason;
    EXPECT_TRUE(hint->starts_with("trelm could not start: ")) << *hint;
    EXPECT_FALSE(hint->ends_with("\n"));
    // Searches for a fixed piece of the English line, so it depends on the fixture's language.
    const bool namesOthers = hint->find("another server configured") != std::string::npos;
    // The other server is offered for the tunnel reasons except the local route, whose wording
    // blames this Mac.
    EXPECT_EQ(namesOthers, std::string_view(reason).starts_with("tunnel_") &&
                               std::string_view(reason) != "tunnel_local_route")
        << reason;
  }
}

TEST_F(StartFailureHintTest, InChinese) {
  // Overrides the fixture's English; as a local it ends before the fixture's own scope does.
  LanguageScope chinese(MenuLanguage::simplifiedChinese);
  EXPECT_EQ(coreStartFailureHint("core_hijack_failed", {}),
            "trelm 无法启动：TUN 已建立，但接管默认路由失败。\n  • 完整原因：sudo tail -50 "
            "/var/log/trelm.log");
}

TEST_F(StartFailureHintTest, ServerDigest) {
  // One entry for each way to label: a name equal to its host but for case, a different host, the
  // current server, which stays out of the others, and no host.
  EXPECT_EQ(coreStartFailureServers({
                {"Tokyo", "tokyo", 443, false},
                {"backup", "198.51.100.2", 8443, false},
                {"main", "203.0.113.7", 443, true},
                {"nohost", "", 0, false},
            }),
            (CoreStartFailureServers{"203.0.113.7:443", {"Tokyo", "backup (198.51.100.2)", "nohost"}}));
  // Port 0 here and -1 below both mean unknown and leave the bare host.
  EXPECT_EQ(coreStartFailureServers({{"a", "203.0.113.7", 0, true}}).currentHostPort,
            "203.0.113.7");
  EXPECT_EQ(coreStartFailureServers({{"a", "203.0.113.7", -1, true}}).currentHostPort,
            "203.0.113.7");
  EXPECT_EQ(coreStartFailureServers({{"a", "", 443, true}}).currentHostPort, "");
  // A later current server replaces an earlier one, also with an empty host.
  EXPECT_EQ(coreStartFailureServers({{"a", "h1", 1, true}, {"b", "", 2, true}}).currentHostPort,
            "");
  // An empty list gives the default digest, which the hint treats as an unknown server.
  EXPECT_EQ(coreStartFailureServers({}), CoreStartFailureServers{});
}

TEST_F(StartFailureHintTest, HostPortHelpers) {
  EXPECT_EQ(coreStartFailureHostOnly("[2001:db8::1]:443"), "2001:db8::1");
  EXPECT_EQ(coreStartFailureNCCommand("[2001:db8::1]:443"), "nc -z 2001:db8::1 443");
  EXPECT_TRUE(coreStartFailureNCCheckable("[2001:db8::1]:443"));
  EXPECT_EQ(coreStartFailureHostOnly("tokyo.example.com"), "tokyo.example.com");
  EXPECT_FALSE(coreStartFailureNCCheckable("tokyo.example.com"));
  EXPECT_EQ(coreStartFailureSelfCheckSuffix("tokyo.example.com"), "");
  // A colon is not enough: the parts on both sides of it must be non-empty.
  EXPECT_FALSE(coreStartFailureNCCheckable(":443"));
  EXPECT_FALSE(coreStartFailureNCCheckable("host:"));
  // The leading space is part of the result, as the suffix is appended straight to a sentence.
  EXPECT_EQ(coreStartFailureSelfCheckSuffix("203.0.113.7:443"),
            " Check it yourself: nc -z 203.0.113.7 443");
}

}  // namespace
}  // namespace trelm::menu
