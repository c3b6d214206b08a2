/*
 * Checks the socket audit and the stray-connection filter on hand-built socket lists, without real
 * processes or bundles. Conn builds a socket and Machine answers the audit's two lookups from its
 * maps, so a test fills the maps, passes Input to the audit and compares the report, in part as
 * whole JSON text. The stray-connection test has its own socket builder, because that filter also
 * depends on the local address and the interface binding.
 */
#include "appattr/audit.h"

#include <map>

#include <gtest/gtest.h>

#include "base/json_writer.h"

namespace trelm::appattr {
namespace {

base::IPAddr A(std::string_view text) { return *base::ParseAddr(text); }

// An empty remote leaves the address invalid, which the audit counts as an unknown remote. A
// remote port of 0 makes a socket without a peer, which it skips.
PCB Conn(std::int32_t epid, std::string_view remote, std::uint16_t rport = 443,
         std::int32_t last = 0) {
  PCB pcb;
  pcb.LocalPort = 50000;
  pcb.RemotePort = rport;
  pcb.EPID = epid;
  pcb.LastPID = last;
  if (!remote.empty()) pcb.RemoteAddr = A(remote);
  return pcb;
}

// Processes by pid and bundle flags by bundle path, as the audit's two lookups.
struct Machine {
  std::map<std::int32_t, SocketProcess> processes;
  std::map<std::string, BundleFlags> bundles;
  // Counts each call of the flag lookup, those that find nothing included.
  int flag_reads = 0;

  // The lookups capture this Machine, so it must outlive the input made from it.
  SocketAuditInput Input(std::vector<PCB> pcbs) {
    return {std::move(pcbs),
            [this](std::int32_t pid) -> std::optional<SocketProcess> {
              const auto found = processes.find(pid);
              if (found == processes.end()) return std::nullopt;
              return found->second;
            },
            [this](std::string_view bundle) -> std::optional<BundleFlags> {
              ++flag_reads;
              const auto found = bundles.find(std::string(bundle));
              if (found == bundles.end()) return std::nullopt;
              return found->second;
            }};
  }
};

std::string Json(const SocketAuditReport& report) {
  return *base::json::Encode(ToJson(report));
}

// Both sockets are dropped for their zero port before an owner is sought, so "unnamed" stays 0,
// and "apps" is an empty list, not null.
TEST(AuditSockets, ListeningOnlyGivesAnEmptyList) {
  Machine m;
  m.processes[5] = {"/usr/bin/tool", 1};
  const auto report = AuditSockets(m.Input({Conn(5, "", 0), Conn(5, "0.0.0.0", 0)}));
  EXPECT_EQ(Json(report), R"({"apps":[],"unnamed":0,"fanout_threshold":50})");
}

TEST(AuditSockets, NamesCountsAndReasons) {
  Machine m;
  m.processes[10] = {"/Applications/Mail.app/Contents/MacOS/Mail", 300};
  // The helper's own .app lies inside Mail.app. The single Mail entry expected below means that
  // the outer bundle gives the name.
  m.processes[11] = {"/Applications/Mail.app/Contents/XPCServices/Fetch.app/Contents/MacOS/f", 10};
  m.processes[20] = {"/usr/libexec/syncd", 1};
  m.processes[30] = {"/Applications/Agent.app/Contents/MacOS/agent", 300};
  // This bundle gets no entry in m.bundles, so its flags cannot be read and the result is
  // "background_unknown".
  m.processes[40] = {"/Applications/Broken.app/Contents/MacOS/broken", 300};
  m.processes[50] = {"/Applications/Both.app/Contents/MacOS/both", 300};
  m.processes[60] = {"", 300};
  // Flags that are readable but both false make Mail a known foreground application.
  m.bundles["/Applications/Mail.app"] = {};
  m.bundles["/Applications/Agent.app"] = {.UIElement = true};
  m.bundles["/Applications/Both.app"] = {.UIElement = true, .BackgroundOnly = true};
  const auto report = AuditSockets(m.Input({
      Conn(10, "203.0.113.1"),
      Conn(11, "203.0.113.2"),          // a helper of the same bundle folds in
      Conn(10, "203.0.113.1"),          // the same remote twice counts once
      Conn(10, "127.0.0.1"),            // loopback: ignored
      Conn(10, "::ffff:127.0.0.1"),     // mapped loopback: ignored
      Conn(10, ""),                     // IPv6: an unknown remote
      Conn(20, "198.51.100.5"),
      Conn(99, "198.51.100.6", 443, 30),  // effective owner gone: the last user
      Conn(30, "198.51.100.7", 443, 20),  // effective owner wins when readable
      Conn(40, "198.51.100.8"),
      Conn(50, "198.51.100.9"),
      Conn(60, "198.51.100.10"),  // empty executable path: unnamed
      Conn(77, "198.51.100.11"),  // no such process: unnamed
  }));
  EXPECT_EQ(Json(report),
            R"({"apps":[)"
            R"({"app":"Mail","connections":4,"remotes":2,"remotes_unknown":1,"background":false},)"
            R"({"app":"Agent","connections":2,"remotes":2,"background":true,"background_why":["ui_element"]},)"
            R"({"app":"Both","connections":1,"remotes":1,"background":true,"background_why":["ui_element"]},)"
            R"({"app":"Broken","connections":1,"remotes":1,"background":false,"background_unknown":true},)"
            R"({"app":"syncd","connections":1,"remotes":1,"background":true,"background_why":["outside_app_bundle","launchd"]}],)"
            R"("unnamed":2,"fanout_threshold":50})");
  // The four are Mail, Agent, Both and Broken, whose failed read counts too; syncd lies in no
  // bundle.
  EXPECT_EQ(m.flag_reads, 4) << "each bundle's flags are read once per audit";
}

TEST(AuditSockets, FanoutNeedsBackgroundAndFiftyRemotes) {
  // 49 and 50 lie on either side of the threshold, which is itself enough for a fan-out.
  for (const int remotes : {49, 50}) {
    for (const bool background : {true, false}) {
      Machine m;
      // The parent pid 300 keeps the launchd reason out, so the path alone decides: /usr/bin/bg is
      // background for lying outside a bundle.
      m.processes[1] = {background ? "/usr/bin/bg" : "/A/Fg.app/Contents/MacOS/fg", 300};
      m.bundles["/A/Fg.app"] = {};
      std::vector<PCB> pcbs;
      for (int i = 0; i < remotes; ++i) pcbs.push_back(Conn(1, "198.51.100." + std::to_string(i + 1)));
      const auto report = AuditSockets(m.Input(pcbs));
      ASSERT_EQ(report.Apps.size(), 1u);
      EXPECT_EQ(report.Apps[0].Fanout, background && remotes == 50) << remotes << background;
    }
  }
}

TEST(AuditSockets, EqualEntriesSortByNameAndRemotesListAscending) {
  Machine m;
  m.processes[1] = {"/usr/bin/zeta", 300};
  m.processes[2] = {"/usr/bin/alpha", 300};
  const auto input = m.Input({Conn(1, "203.0.113.9"), Conn(2, "2001:db8::1"),
                              Conn(1, "198.51.100.1"), Conn(1, "2001:db8::2"), Conn(2, "")});
  const auto report = AuditSockets(input);
  ASSERT_EQ(report.Apps.size(), 2u);
  EXPECT_EQ(report.Apps[0].App, "zeta");  // 3 remotes
  // The same input in the other order: by name alone, alpha comes before zeta despite having fewer
  // remotes.
  const auto remotes = SocketRemotesByApp(input);
  ASSERT_EQ(remotes.size(), 2u);
  // alpha's second socket has no known remote and so leaves no trace in this list.
  EXPECT_EQ(remotes[0], (SocketAppRemotes{"alpha", true, {A("2001:db8::1")}}));
  EXPECT_EQ(remotes[1], (SocketAppRemotes{"zeta", true,
                                          {A("198.51.100.1"), A("203.0.113.9"), A("2001:db8::2")}}));
  Machine tie;
  tie.processes[1] = {"/usr/bin/b", 300};
  tie.processes[2] = {"/usr/bin/a", 300};
  // b comes first in the input with equal counts, so only the comparison by name can put a in
  // front.
  const auto tied = AuditSockets(tie.Input({Conn(1, "203.0.113.1"), Conn(2, "203.0.113.2")}));
  EXPECT_EQ(tied.Apps[0].App, "a");
  EXPECT_EQ(tied.Apps[1].App, "b");
}

TEST(StrayConnections, KeepsOnlyUnroutedPublicTrafficOfOthers) {
  const base::IPAddr physical = A("192.0.2.10");
  const auto pcb = [&](std::string_view local, std::string_view remote, std::int32_t last,
                       bool bound = false) {
    PCB p;
    p.LocalAddr = A(local);
    p.RemoteAddr = A(remote);
    p.LastPID = last;
    p.RemotePort = 443;
    p.BoundToInterface = bound;
    return p;
  };
  // Each rejected row differs from the first in one property only, so a check that stops working
  // shows up as an extra stray connection.
  const std::vector<PCB> pcbs = {
      pcb("192.0.2.10", "203.0.113.5", 100),        // stray
      pcb("192.0.2.10", "203.0.113.5", 100, true),  // bound to an interface
      pcb("198.18.0.1", "203.0.113.5", 100),        // the tunnel's own address
      pcb("192.0.2.10", "10.1.2.3", 100),
      pcb("192.0.2.10", "100.64.1.1", 100),
      pcb("192.0.2.10", "198.18.4.4", 100),
      pcb("192.0.2.10", "224.0.0.251", 100),
      pcb("192.0.2.10", "255.255.255.255", 100),
      pcb("192.0.2.10", "203.0.113.5", 7),          // one of the caller's own
      pcb("192.0.2.10", "198.51.100.20", 100),      // routed around on purpose
      pcb("192.0.2.10", "8.8.8.8", 101),            // stray
  };
  const auto own = [](std::int32_t pid) { return pid == 7; };
  // The second prefix is default-constructed and invalid; it must be passed over without matching
  // any remote.
  const std::vector<base::IPPrefix> around = {*base::ParsePrefix("198.51.100.0/24"), {}};
  const auto stray = StrayConnections(pcbs, {A("::ffff:192.0.2.10")}, own, around);
  ASSERT_EQ(stray.size(), 2u);
  EXPECT_EQ(stray[0], pcbs[0]);
  EXPECT_EQ(stray[1], pcbs[10]);
  // Without an own function and routed-around prefixes, rows 8 and 9 (counted from 0) join rows 0
  // and 10, which makes four.
  EXPECT_EQ(StrayConnections(pcbs, {physical}, nullptr, {}).size(), 4u);
}

}  // namespace
}  // namespace trelm::appattr
