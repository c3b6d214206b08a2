/*
 * Runs Collect and TerminalProxyChecks against an in-memory Mac, so the results depend on recorded
 * command output and not on the host. Quiet gives the baseline in which no optional check has
 * anything to say. Each test changes a few recorded answers, turns the fake into a Machine with
 * Get, and compares status, detail and hint word for word. One table covers the branches of the
 * separate checks, and the last test turns all of them on at once to fix their order.
 */
#include "platformcheck/platformcheck.h"

#include <map>
#include <set>

#include <gtest/gtest.h>

namespace trelm::platformcheck {
namespace {

// The two half-size routes, 0/1 and 128.0/1, together cover all of IPv4 and point at utun7. That
// is also the default value of tun below, so the baseline reads them as the Core's own. A test
// that changes tun makes the same table show a foreign tunnel.
const std::string kTable =
    "Routing tables\n\nInternet:\nDestination        Gateway            Flags        Netif Expire\n"
    "default            192.168.1.1        UGScg          en0\n"
    "0/1                198.18.0.1         UGSc         utun7\n"
    "128.0/1            198.18.0.1         UGSc         utun7\n"
    "192.168.1          link#6             UCS            en0      !\n";

// A Mac whose commands answer from recorded outputs; an unlisted command fails as pgrep does
// when nothing matches.
struct FakeMac {
  // Matched against the second argument of pgrep, exactly and with case, so "openvpn" and
  // "OpenVPN" are different entries here.
  std::set<std::string> processes;  // pgrep patterns that match
  // The key is the full command line joined by single spaces. A changed flag or argument order in
  // the checks misses its entry and turns into a failed command, not a crash. A stored Result may
  // itself be an error.
  std::map<std::string, base::Result<std::string>> outputs;  // "program arg arg" -> output
  std::map<std::string, std::string> env;
  // Equal to the interface in kTable on purpose; change one without the other and the quiet test
  // starts to report tunnel_claims.
  std::string tun = "utun7";
  bool token = false;

  // The lambdas hold a pointer to this FakeMac, so it must outlive the Machine. Fields changed
  // after Get are still seen by later calls.
  Machine Get() const {
    return Machine{
        .run = [this](const base::Context&, std::string_view program, const std::vector<std::string>& args)
            -> base::Result<std::string> {
          // Builds the lookup key as program, space, argument and so on: "/sbin/ifconfig" alone
          // when there are no arguments, "/usr/sbin/scutil --proxy" with one.
          std::string key(program);
          for (const auto& a : args) key += " " + a;
          // Handled before the outputs lookup, so a pgrep answer comes from processes alone; an
          // entry for it in outputs would have no effect.
          if (program == "/usr/bin/pgrep") {
            if (processes.contains(args.at(1))) return "4242 /Applications/" + args.at(1);
            // This text reaches the expected details, as in "could not inspect routes: exit status
            // 1", so changing it breaks those cases.
            return base::Fail(base::Error("exit status 1"));
          }
          if (auto it = outputs.find(key); it != outputs.end()) return it->second;
          return base::Fail(base::Error("exit status 1"));
        },
        .getenv = [this](std::string_view name) -> std::optional<std::string> {
          auto it = env.find(std::string(name));
          if (it == env.end()) return std::nullopt;
          return it->second;
        },
        .tun_name = [this](const base::Context&) { return tun; },
        .token_file_exists = [this] { return token; },
    };
  }
};

// Only the routing table and an empty pf anchor are recorded. Both scutil commands, ifconfig and
// route fail here, and the quiet test shows that a failed "--nc list" produces no packet_tunnel
// check.
FakeMac Quiet() {
  FakeMac mac;
  mac.outputs.emplace("/usr/sbin/netstat -rn -f inet", kTable);
  mac.outputs.emplace("/sbin/pfctl -a com.apple/250.trelm -s rules", "");
  return mac;
}

// The pointer goes into the caller's vector and is valid only while that vector lives unchanged;
// nullptr means the check was not reported.
const doctor::Check* Find(const std::vector<doctor::Check>& checks, std::string_view name) {
  for (const auto& c : checks) {
    if (c.Name == name) return &c;
  }
  return nullptr;
}

std::vector<std::string> Names(const std::vector<doctor::Check>& checks) {
  std::vector<std::string> out;
  for (const auto& c : checks) out.push_back(c.Name);
  return out;
}

// The first and last checks appear even with nothing to report, and the list is compared whole, so
// an extra check fails the test as well.
TEST(Collect, AQuietMacGivesTheTerminalAndPfChecksOnly) {
  FakeMac mac = Quiet();
  auto checks = Collect(base::Context::Background(), mac.Get());
  EXPECT_EQ(Names(checks), (std::vector<std::string>{"terminal_proxy", "pf_reset_residue"}));
  EXPECT_EQ(checks[0].Status, "info");
  EXPECT_EQ(checks[0].Detail, "not set");
  EXPECT_EQ(checks[1].Status, "ok");
  EXPECT_EQ(checks[1].Detail, "no leftover trelm pf rules or token");
  EXPECT_EQ(checks[1].Hint, "");
}

// Text before "@" is replaced, but an empty user part, as in "@proxy:1", stays as it is. Blank
// values count as unset, and inner runs of whitespace shrink to one space. The long case sits
// exactly on the limit: 9 characters of "NO_PROXY=", 168 of the value and 3 dots make 180.
TEST(TerminalProxy, HidesCredentialsAndShortensTheDetail) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string status, detail;
  } cases[] = {
      {{{"HTTPS_PROXY", "http://user:pw@proxy:8080"}}, "ok", "HTTPS_PROXY=http://<redacted>@proxy:8080"},
      {{{"http_proxy", " @proxy:1 "}, {"NO_PROXY", "localhost"}}, "ok", "NO_PROXY=localhost; http_proxy=@proxy:1"},
      {{{"ALL_PROXY", "me@socks:1080"}}, "ok", "ALL_PROXY=<redacted>@socks:1080"},
      {{{"HTTP_PROXY", "   "}}, "info", "not set"},
      {{{"NO_PROXY", std::string(200, 'a')}}, "ok", "NO_PROXY=" + std::string(168, 'a') + "..."},
      {{{"NO_PROXY", "a\n\t b"}}, "ok", "NO_PROXY=a b"},
  };
  for (const auto& c : cases) {
    // A bare FakeMac is enough, since this check runs no command.
    FakeMac mac;
    mac.env = c.env;
    auto checks = TerminalProxyChecks(mac.Get());
    // Must stop the test here, because the lines below index checks[0].
    ASSERT_EQ(checks.size(), 1u);
    EXPECT_EQ(checks[0].Name, "terminal_proxy");
    EXPECT_EQ(checks[0].Status, c.status);
    EXPECT_EQ(checks[0].Detail, c.detail);
    EXPECT_LE(checks[0].Detail.size(), 180u);
  }
}

// Cases that replace one of Quiet's recorded outputs use insert_or_assign, since emplace keeps an
// existing key and the case would silently test the baseline. Commands that Quiet leaves out can
// be added with emplace.
TEST(Collect, EachCheckBranch) {
  struct Case {
    std::string name;  // what the case sets up
    std::function<void(FakeMac&)> setup;
    std::string check, status, detail, hint;
  };
  const std::vector<Case> cases = {
      {"tailscale with its route", [](FakeMac& m) {
         m.processes = {"tailscaled"};
         m.outputs.insert_or_assign("/usr/sbin/netstat -rn -f inet", kTable + "100.64/10  link#20  UCS  utun3\n");
       }, "tailscale", "ok", "overlay route present", ""},
      {"tailscale routes unreadable", [](FakeMac& m) {
         m.processes = {"Tailscale"};
         m.outputs.insert_or_assign("/usr/sbin/netstat -rn -f inet", base::Result<std::string>(base::Fail(base::Error("exit status 1"))));
       }, "tailscale", "warn", "could not inspect routes: exit status 1", ""},
      {"tailscale route get fails", [](FakeMac& m) { m.processes = {"tailscaled"}; }, "tailscale", "warn",
       "installed/running, overlay route not visible", ""},
      {"tailscale through utun3", [](FakeMac& m) {
         m.processes = {"tailscaled"};
         m.outputs.emplace("/sbin/route -n get 100.100.100.100", "   route to: 100.100.100.100\n  interface: utun3\n");
       }, "tailscale", "warn",
       "installed/running, but Tailscale 100.x route is absent and traffic currently follows utun3",
       "wait for Tailscale to reconnect, then run trelm leak-check --json"},
      {"tailscale through en0", [](FakeMac& m) {
         m.processes = {"tailscaled"};
         m.outputs.emplace("/sbin/route -n get 100.100.100.100", "interface: en0");
       }, "tailscale", "warn", "installed/running, overlay route not visible", ""},
      {"zerotier ifconfig fails", [](FakeMac& m) { m.processes = {"zerotier-one"}; }, "zerotier", "info",
       "detected, but interface state was not inspected: exit status 1", ""},
      {"zerotier interface", [](FakeMac& m) {
         // The interface name is in capitals and on the second line, so the match has to ignore
         // case and look past the first line.
         m.processes = {"ZeroTier"};
         m.outputs.emplace("/sbin/ifconfig", "lo0: flags=8049\nFETH2039: flags=8863<UP>\n");
       }, "zerotier", "ok", "overlay interface present", ""},
      {"zerotier without interface", [](FakeMac& m) {
         m.processes = {"ZeroTier"};
         m.outputs.emplace("/sbin/ifconfig", "en0: flags=8863\n");
       }, "zerotier", "info", "detected; managed routes are app/network specific and not owned by trelm",
       "if ZeroTier cannot connect, restart it after trelm is on"},
      {"routing table unreadable", [](FakeMac& m) { m.outputs.erase("/usr/sbin/netstat -rn -f inet"); }, "tunnel_claims",
       "info", "the routing table could not be read, so it is not known whether another tunnel is taking public traffic",
       ""},
      {"another full tunnel", [](FakeMac& m) { m.tun = "utun9"; }, "tunnel_claims", "warn",
       "another tunnel has claimed public address space: utun7 (0.0.0.0/1, 128.0.0.0/1)",
       "that is a full-tunnel VPN's behaviour, whatever product it belongs to — turn it off, or expect it and not "
       "trelm to carry this traffic"},
      {"warp by its daemon alone", [](FakeMac& m) { m.processes = {"warp-svc"}; }, "warp", "info",
       "Cloudflare WARP is running",
       "whether it is actually carrying your traffic is answered by the routing table, not by this line"},
      {"wireguard", [](FakeMac& m) { m.processes = {"WireGuard"}; }, "wireguard", "info", "WireGuard is running",
       "whether it is taking traffic is answered by the routing table; a WireGuard tunnel is only a competitor when "
       "its AllowedIPs cover public space"},
      {"openvpn", [](FakeMac& m) { m.processes = {"openvpn"}; }, "openvpn", "info", "OpenVPN is running",
       "whether it is taking traffic is answered by the routing table; a split-tunnel OpenVPN coexists with trelm"},
      {"local proxy, scutil fails", [](FakeMac& m) { m.processes = {"mihomo"}; }, "local_proxy", "info",
       "local proxy app detected; system proxy state was not inspected", ""},
      {"local proxy with system proxy", [](FakeMac& m) {
         m.processes = {"clash"};
         m.outputs.emplace("/usr/sbin/scutil --proxy", "<dictionary> {\n  HTTPEnable : 1\n  HTTPPort : 7890\n}");
       }, "local_proxy", "warn", "local proxy app detected and macOS system proxy is enabled",
       "turn off the other proxy app's system proxy mode or verify app traffic with trelm apps"},
      {"local proxy, system proxy off", [](FakeMac& m) {
         // "XHTTPEnable : 1" is a decoy: it contains "HTTPEnable : 1", so a plain substring search
         // would wrongly report the system proxy as on.
         m.processes = {"Surge"};
         m.outputs.emplace("/usr/sbin/scutil --proxy", "<dictionary> {\n  HTTPEnable : 0\n  XHTTPEnable : 1\n}");
       }, "local_proxy", "info", "local proxy app detected; macOS system proxy is off", ""},
      {"vpn service connecting", [](FakeMac& m) {
         // Three things are fixed here: the header line is not taken for a service, "(Connecting)"
         // counts like a connected one, and the detail drops the star and state and folds tabs and
         // spaces into single spaces.
         m.outputs.emplace("/usr/sbin/scutil --nc list",
                           "Available network connection services in the current set (*=enabled):\n"
                           "* (Connecting)   ABC   IPSec    corp\tvpn  \n");
       }, "packet_tunnel", "warn", "macOS VPN service connected: ABC IPSec corp vpn",
       "whether it is taking public traffic is answered by the routing table; a split-tunnel VPN coexists with trelm"},
      {"pf unreadable without token", [](FakeMac& m) {
         m.outputs.insert_or_assign("/sbin/pfctl -a com.apple/250.trelm -s rules",
                                    base::Result<std::string>(base::Fail(base::Error("exit status 1"))));
       }, "pf_reset_residue", "not_checked", "could not read trelm's pf anchor (pfctl needs root): exit status 1",
       "sudo trelm doctor"},
      {"pf unreadable with token", [](FakeMac& m) {
         // The token alone is enough for a warning, so an unreadable anchor no longer ends in
         // not_checked as it does in the case above.
         m.token = true;
         m.outputs.insert_or_assign("/sbin/pfctl -a com.apple/250.trelm -s rules",
                                    base::Result<std::string>(base::Fail(base::Error("exit status 1"))));
       }, "pf_reset_residue", "warn",
       "trelm's pf token file is still present: a pf reference from a previous Core was never released",
       "trelm down clears it (then trelm up)"},
      {"pf rules and token", [](FakeMac& m) {
         m.token = true;
         m.outputs.insert_or_assign("/sbin/pfctl -a com.apple/250.trelm -s rules", "block return out on en0 all");
       }, "pf_reset_residue", "warn",
       "trelm's pf reset anchor still holds rules and its pf token file is still present (a previous Core did not "
       "finish tearing down; non-root public TCP/UDP on the physical interface is being rejected)",
       "trelm down clears it (then trelm up)"},
      {"pf rules alone", [](FakeMac& m) {
         m.outputs.insert_or_assign("/sbin/pfctl -a com.apple/250.trelm -s rules", "block return out on en0 all");
       }, "pf_reset_residue", "warn",
       "trelm's pf reset anchor still holds rules (a previous Core did not finish tearing down; non-root public "
       "TCP/UDP on the physical interface is being rejected)",
       "trelm down clears it (then trelm up)"},
  };
  for (const auto& c : cases) {
    // Built anew for each case, so no setup leaks into the next one.
    FakeMac mac = Quiet();
    c.setup(mac);
    auto checks = Collect(base::Context::Background(), mac.Get());
    const doctor::Check* found = Find(checks, c.check);
    // A missing check ends the whole test, and later cases do not run; the EXPECT lines below let
    // the loop go on.
    ASSERT_NE(found, nullptr) << c.name;
    EXPECT_EQ(found->Status, c.status) << c.name;
    EXPECT_EQ(found->Detail, c.detail) << c.name;
    EXPECT_EQ(found->Hint, c.hint) << c.name;
    // Every detail and hint travels as a phrase whose rendering is the text.
    ASSERT_TRUE(found->DetailPhrase) << c.name;
    EXPECT_EQ(found->DetailPhrase->String(), c.detail) << c.name;
    // The two checks that are always present must frame the list whatever the case set up.
    EXPECT_EQ(checks.front().Name, "terminal_proxy") << c.name;
    EXPECT_EQ(checks.back().Name, "pf_reset_residue") << c.name;
  }
}

// Setting tun to utun9 turns kTable's utun7 routes into a foreign claim. The scutil proxy query
// stays unrecorded, yet local_proxy is still listed, because the running process alone is enough
// for it.
TEST(Collect, KeepsItsOrderWithEverythingPresent) {
  FakeMac mac = Quiet();
  mac.tun = "utun9";
  mac.processes = {"tailscaled", "ZeroTier", "warp-svc", "WireGuard", "OpenVPN", "mihomo"};
  mac.outputs.emplace("/usr/sbin/scutil --nc list", "* (Connected)  X  VPN  \"Work\"  [VPN:x]\n");
  EXPECT_EQ(Names(Collect(base::Context::Background(), mac.Get())),
            (std::vector<std::string>{"terminal_proxy", "tailscale", "zerotier", "tunnel_claims", "warp", "wireguard",
                                      "openvpn", "local_proxy", "packet_tunnel", "pf_reset_residue"}));
}

}  // namespace
}  // namespace trelm::platformcheck
