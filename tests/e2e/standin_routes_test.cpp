// The stand-in's `route` and `netstat` on a real Linux routing table, in a namespace of the
// test's own: its answers are macOS's words, the tables it leaves are those `ip` would leave
// for the same changes, and the routes it reads are those `ip` lists.
#include <algorithm>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/process.h"
#include "base/strings.h"
#include "linux_state.h"
#include "support/netns.h"
#include "trelm_test_paths.h"
#include "wait_until.h"

namespace trelm {
namespace {

using testing::HasSubstr;
using testsupport::NetNamespace;

// What one run of the stand-in printed and how it ended.
struct Answer {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// A namespace with "en0" leading to 192.168.77.1 and fe80::1, as a Mac's Ethernet port.
base::Result<std::unique_ptr<NetNamespace>> MacLikeNamespace() {
  // A failed creation is handed on as it is, so callers see its own error message.
  auto ns = NetNamespace::Create();
  if (!ns) return ns;
  for (const auto& argv : std::vector<std::vector<std::string>>{
           // Fixed hardware addresses give twins the same link-local addresses.
           {"ip", "link", "add", "en0", "address", "02:00:00:00:77:02", "type", "veth", "peer",
            "name", "en0peer", "address", "02:00:00:00:77:01"},
           {"ip", "addr", "add", "192.168.77.2/24", "dev", "en0"},
           {"ip", "-6", "addr", "add", "2001:db8:77::2/64", "dev", "en0", "nodad"},
           {"ip", "link", "set", "en0peer", "up"},
           {"ip", "link", "set", "en0", "up"},
           {"ip", "route", "add", "default", "via", "192.168.77.1", "dev", "en0"},
       }) {
    // The first command that fails ends the set-up, since the later ones build on it.
    if (auto done = (*ns)->Exec(argv); !done) return base::Fail(done.error());
  }
  // The kernel gives both ends their link-local addresses (and their local routes) only once
  // it has seen the carrier and finished duplicate detection, after `ip link set up` returned.
  const auto settled = [&] {
    // A failed command makes the condition false, so it is tried again until the time limit.
    auto link_local = (*ns)->Exec({"ip", "-6", "addr", "show", "scope", "link"});
    // Splitting at "fe80::" gives one piece more than there are addresses, so 3 pieces mean 2
    // addresses, one for en0 and one for en0peer. The loopback's ::1 has host scope and is not in
    // this listing. "tentative" is the flag `ip` shows while duplicate detection is still running.
    return link_local && base::Split(*link_local, "fe80::").size() == 3 &&
           link_local->find("tentative") == std::string::npos;
  };
  // Without this wait, two namespaces could be compared while one still lacks its link-local
  // routes, and equal changes would seem to leave different tables.
  if (!e2e::WaitUntil(settled, std::chrono::seconds(10))) {
    return base::Fail(base::Error("the link-local addresses of en0 and en0peer did not settle"));
  }
  return ns;
}

// Each test gets a fresh fixture and with it a fresh namespace, so routes added by one test cannot
// reach another. SetUp builds the namespace and works out the number of en0's scoped table; Route
// and Standin run commands in it, and Tables takes a text snapshot for comparing two namespaces.
class StandinRoutesTest : public testing::Test {
 protected:
  void SetUp() override {
    testsupport::SkipUnlessRoot();
    // Marking the test as skipped inside the helper does not leave SetUp, so it has to return by
    // itself before it needs root.
    if (IsSkipped()) return;
    auto ns = MacLikeNamespace();
    ASSERT_TRUE(ns) << ns.error().message();
    ns_ = std::move(*ns);
    // The JSON output is an array with one object for the one link asked for, hence at(0) below.
    // With an ifindex of 3, for example, the scoped table is "1003".
    auto shown = ns_->Exec({"ip", "-j", "link", "show", "en0"});
    ASSERT_TRUE(shown) << shown.error().message();
    // Routes scoped to en0 live in the table numbered after its index.
    scoped_table_ =
        std::to_string(1000 + nlohmann::json::parse(*shown).at(0).at("ifindex").get<int>());
  }

  Answer Standin(NetNamespace& ns, std::vector<std::string> args) {
    base::ProcessSpec spec{.path = TRELM_MACOS_STANDIN_PATH, .args = std::move(args)};
    auto ran = ns.Run(std::move(spec));
    EXPECT_TRUE(ran) << ran.error().message();
    // Must return before `ran` is read, as a failed run holds no output.
    if (!ran) return {};
    return {ran->exit_code, ran->output, ran->error_output};
  }
  Answer Route(std::vector<std::string> args) {
    args.insert(args.begin(), "route");
    return Standin(*ns_, std::move(args));
  }

  // The tables with every detail `ip` shows (protocol, scope, type), and the rules.
  static std::string Tables(NetNamespace& ns) {
    // Without -d, `ip` leaves out details such as the protocol "boot", and two tables that differ
    // there would look the same. The "--" after each listing keeps the four apart, so a line
    // cannot pass from one listing to the next unnoticed.
    std::string all;
    for (const auto& argv : std::vector<std::vector<std::string>>{
             {"ip", "-d", "route", "show", "table", "all"},
             {"ip", "-d", "-6", "route", "show", "table", "all"},
             {"ip", "-d", "rule"},
             {"ip", "-d", "-6", "rule"}}) {
      auto shown = ns.Exec(argv);
      // A listing that fails is recorded as a test failure here, so two empty snapshots cannot
      // pass as equal.
      EXPECT_TRUE(shown) << shown.error().message();
      all += (shown ? *shown : "") + "--\n";
    }
    return all;
  }

  std::unique_ptr<NetNamespace> ns_;
  // Kept as text because it goes into `ip` arguments and expected output, both as the table's
  // number and as the preference of its rule.
  std::string scoped_table_;
};

// The cases run in order on one routing table, and many depend on what earlier ones left there.
// Adding or reordering a case can change the answers of those after it.
TEST_F(StandinRoutesTest, ChangesAnswerInMacOSWords) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string out;
    std::string err;
  };
  // Both deletes and changes of a missing route give this same error text; what they print on
  // standard output differs.
  const std::string not_in_table = "route: writing to routing socket: not in table\n";
  const Case cases[] = {
      {{"-n", "add", "-net", "10.99.0.0/24", "192.168.77.1"}, 0,
       "add net 10.99.0.0: gateway 192.168.77.1\n", ""},
      {{"-n", "add", "-net", "10.99.0.0/24", "192.168.77.1"}, 1,
       "add net 10.99.0.0: gateway 192.168.77.1: File exists\n",
       "route: writing to routing socket: File exists\n"},
      {{"-n", "add", "-host", "10.98.0.7", "192.168.77.1"}, 0,
       "add host 10.98.0.7: gateway 192.168.77.1\n", ""},
      {{"-n", "delete", "-net", "10.98.0.0/24"}, 1, "delete net 10.98.0.0: not in table\n",
       not_in_table},
      {{"-n", "change", "-net", "10.98.0.0/24", "192.168.77.1"}, 1,
       "change net 10.98.0.0: gateway 192.168.77.1: not in table\n", not_in_table},
      {{"-n", "change", "-net", "10.99.0.0/24", "-interface", "en0"}, 0,
       "change net 10.99.0.0: gateway en0\n", ""},
      {{"-n", "add", "-net", "10.97.0.0/16", "10.1.2.3"}, 1,
       "add net 10.97.0.0: gateway 10.1.2.3: Network is unreachable\n",
       "route: writing to routing socket: Network is unreachable\n"},
      {{"-n", "add", "-net", "10.96.0.0/16", "-interface", "utun9"}, 68, "",
       "route: bad address: utun9\n"},
      {{"-n", "add", "-inet6", "-net", "2001:db8:1::/48", "fe80::1%utun9"}, 1,
       "add net 2001:db8:1::: gateway fe80::1%utun9: bad address: fe80::1%utun9\n",
       "route: writing to routing socket: bad address: fe80::1%utun9\n"},
      {{"-q", "-n", "add", "-net", "10.95.0.0/16", "192.168.77.1"}, 0, "", ""},
      {{"-n", "add", "-inet6", "-net", "2001:db8:1::/48", "fe80::1%en0"}, 0,
       "add net 2001:db8:1::: gateway fe80::1%en0\n", ""},
      {{"-n", "add", "-net", "172.16.0.0/12", "127.0.0.1", "-reject"}, 0,
       "add net 172.16.0.0: gateway 127.0.0.1\n", ""},
      {{"-n", "add", "-inet6", "-net", "::/1", "::1", "-reject"}, 0, "add net ::: gateway ::1\n",
       ""},
      {{"-n", "change", "-inet6", "-net", "::/1", "::1", "-reject"}, 0,
       "change net ::: gateway ::1\n", ""},
      {{"-n", "delete", "-inet6", "-net", "8000::/1"}, 1, "delete net 8000::: not in table\n",
       not_in_table},
      {{"-n", "delete", "-net", "10.95.0.0/16"}, 0, "delete net 10.95.0.0\n", ""},
      {{"-n", "add", "-ifscope", "en0", "default", "192.168.77.1"}, 0,
       "add net default: gateway 192.168.77.1\n", ""},
      {{"-n", "add", "-ifscope", "en0", "default", "192.168.77.1"}, 1,
       "add net default: gateway 192.168.77.1: File exists\n",
       "route: writing to routing socket: File exists\n"},
  };
  // The checks do not stop the loop, so one wrong answer still lets the remaining cases run, and
  // the trace names the command it came from.
  for (const auto& c : cases) {
    SCOPED_TRACE(base::JoinStrings(c.args, " "));
    const Answer answer = Route(c.args);
    EXPECT_EQ(answer.exit_code, c.exit_code);
    EXPECT_EQ(answer.out, c.out);
    EXPECT_EQ(answer.err, c.err);
  }
  auto v4 = ns_->Exec({"ip", "route", "show", "table", "all"});
  auto v6 = ns_->Exec({"ip", "-6", "route", "show", "table", "all"});
  auto rules = ns_->Exec({"ip", "rule"});
  ASSERT_TRUE(v4 && v6 && rules);
  // Reject routes are Linux's unreachable routes; the scoped default has its table and rule.
  EXPECT_THAT(*v4, HasSubstr("\nunreachable 172.16.0.0/12 \n"));
  EXPECT_THAT(*v4, HasSubstr("10.99.0.0/24 dev en0 scope link \n"));
  EXPECT_THAT(*v4, HasSubstr("10.98.0.7 via 192.168.77.1 dev en0 \n"));
  EXPECT_THAT(*v4, HasSubstr("default via 192.168.77.1 dev en0 table " + scoped_table_ + " \n"));
  // The quiet add printed nothing; the later delete ending with 0 is what shows that it took
  // effect, and this shows the route is gone again.
  EXPECT_THAT(*v4, testing::Not(HasSubstr("10.95.0.0")));
  // The device lo and the metric 1024 were not given in the command; they are what Linux fills in
  // for such an IPv6 route.
  EXPECT_THAT(*v6, HasSubstr("unreachable ::/1 dev lo metric 1024 pref medium\n"));
  EXPECT_THAT(*v6, HasSubstr("2001:db8:1::/48 via fe80::1 dev en0 metric 1024 pref medium\n"));
  // The number appears twice, as the rule's preference and as its table: for table 1003 the line
  // starts with "1003:" and ends with "lookup 1003".
  EXPECT_THAT(*rules, HasSubstr(scoped_table_ + ":\tfrom all oif en0 lookup " + scoped_table_));

  // The scoped table's rule goes with its last route.
  const Answer deleted = Route({"-n", "delete", "-ifscope", "en0", "default"});
  EXPECT_EQ(deleted.exit_code, 0) << deleted.err;
  // A delete that names no gateway is answered without the gateway part.
  EXPECT_EQ(deleted.out, "delete net default\n");
  rules = ns_->Exec({"ip", "rule"});
  ASSERT_TRUE(rules);
  // Searching for the bare number is enough, as it does not occur in the default rules, whose
  // preferences are 0, 32766 and 32767.
  EXPECT_THAT(*rules, testing::Not(HasSubstr(scoped_table_)));
}

TEST_F(StandinRoutesTest, LookupsAnswerInMacOSLayout) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"-n", "add", "-net", "10.99.0.0/24", "192.168.77.1"},
           {"-n", "add", "-net", "172.16.0.0/12", "127.0.0.1", "-reject"},
           {"-n", "add", "-inet6", "-net", "::/1", "::1", "-reject"},
           {"-n", "add", "-inet6", "-net", "2001:db8:1::/48", "fe80::1%en0"},
           {"-n", "add", "-ifscope", "en0", "default", "192.168.77.1"}}) {
    // Stops at once on failure, because the lookups below would otherwise be answered by the
    // default route and mislead.
    ASSERT_EQ(Route(args).exit_code, 0) << base::JoinStrings(args, " ");
  }
  // The part of the answer that does not depend on the destination's prefix; 1500 is the MTU of
  // en0.
  const std::string metrics =
      " recvpipe  sendpipe  ssthresh  rtt,msec    rttvar  hopcount      mtu     expire\n"
      "       0         0         0         0         0         0      1500         0 \n";
  Answer got = Route({"-n", "get", "10.99.0.5"});
  EXPECT_EQ(got.exit_code, 0) << got.err;
  EXPECT_EQ(got.out,
            "   route to: 10.99.0.5\n"
            "destination: 10.99.0.0\n"
            "       mask: 255.255.255.0\n"
            "    gateway: 192.168.77.1\n"
            "  interface: en0\n"
            "      flags: <UP,GATEWAY,DONE,STATIC,PRCLONING>\n" +
                metrics);
  got = Route({"-n", "get", "172.20.1.1"});
  EXPECT_THAT(got.out, HasSubstr("    gateway: 127.0.0.1\n  interface: lo0\n"));
  EXPECT_THAT(got.out, HasSubstr("      flags: <UP,REJECT,DONE,STATIC>\n"));
  got = Route({"-n", "get", "-inet6", "::5"});
  EXPECT_THAT(got.out, HasSubstr("    gateway: ::1\n  interface: lo0\n"));
  EXPECT_THAT(got.out, HasSubstr("<UP,REJECT,DONE,STATIC>"));
  // This address also lies in the rejected ::/1, whose range ends at 7fff:..., so the answer shows
  // that the /48 is preferred to it.
  got = Route({"-n", "get", "-inet6", "2001:db8:1::9"});
  EXPECT_THAT(got.out, HasSubstr("    gateway: fe80::1%en0\n  interface: en0\n"));
  got = Route({"-n", "get", "-ifscope", "en0", "8.8.8.8"});
  EXPECT_THAT(got.out, HasSubstr("<UP,GATEWAY,DONE,STATIC,PRCLONING,IFSCOPE>"));
  // lo0 is a known interface without a scoped route, which is a failed lookup with exit code 1;
  // the unknown utun9 below is a bad argument with 68.
  got = Route({"-n", "get", "-ifscope", "lo0", "8.8.8.8"});
  EXPECT_EQ(got.exit_code, 1);
  EXPECT_EQ(got.out, "");
  EXPECT_EQ(got.err, "route: writing to routing socket: not in table\n");
  got = Route({"-n", "get", "-ifscope", "utun9", "8.8.8.8"});
  EXPECT_EQ(got.exit_code, 68);
  EXPECT_EQ(got.err, "route: bad address: utun9\n");

  const Answer netstat = Standin(*ns_, {"netstat", "-rn", "-f", "inet"});
  EXPECT_EQ(netstat.exit_code, 0) << netstat.err;
  EXPECT_THAT(netstat.out, HasSubstr("\n172.16/12          127.0.0.1          URS"));
  EXPECT_THAT(netstat.out, HasSubstr("\ndefault            192.168.77.1       UGSI"));
}

// The same macOS commands through the stand-in in one namespace and as `ip` commands in a
// twin: the kernel holds the same routes and rules, down to their protocol, scope and type.
TEST_F(StandinRoutesTest, TablesEndAsIpLeavesThem) {
  auto twin = MacLikeNamespace();
  ASSERT_TRUE(twin) << twin.error().message();
  struct Step {
    std::vector<std::string> route;
    std::vector<std::string> ip;
  };
  const Step steps[] = {
      {{"-n", "add", "-net", "10.99.0.0/24", "192.168.77.1"},
       {"ip", "-4", "route", "add", "10.99.0.0/24", "via", "192.168.77.1"}},
      {{"-n", "add", "-host", "10.98.0.7", "192.168.77.1"},
       {"ip", "-4", "route", "add", "10.98.0.7/32", "via", "192.168.77.1"}},
      {{"-n", "add", "-net", "10.97.0.0/16", "-interface", "en0"},
       {"ip", "-4", "route", "add", "10.97.0.0/16", "dev", "en0"}},
      {{"-n", "change", "-net", "10.97.0.0/16", "192.168.77.1"},
       {"ip", "-4", "route", "replace", "10.97.0.0/16", "via", "192.168.77.1"}},
      {{"-n", "add", "-net", "172.16.0.0/12", "127.0.0.1", "-reject"},
       {"ip", "-4", "route", "add", "unreachable", "172.16.0.0/12"}},
      {{"-n", "add", "-net", "10.96.0.0/16", "127.0.0.1", "-blackhole"},
       {"ip", "-4", "route", "add", "blackhole", "10.96.0.0/16"}},
      {{"-n", "add", "-inet6", "-net", "::/1", "::1", "-reject"},
       {"ip", "-6", "route", "add", "unreachable", "::/1"}},
      {{"-n", "add", "-inet6", "-net", "2001:db8:1::/48", "fe80::1%en0"},
       {"ip", "-6", "route", "add", "2001:db8:1::/48", "via", "fe80::1", "dev", "en0"}},
      {{"-n", "add", "-ifscope", "en0", "default", "192.168.77.1"},
       {"ip", "-4", "rule", "add", "oif", "en0", "lookup", scoped_table_, "pref", scoped_table_}},
      {{},
       {"ip", "-4", "route", "add", "0.0.0.0/0", "table", scoped_table_, "via", "192.168.77.1",
        "dev", "en0"}},
      {{"-n", "add", "-inet6", "-ifscope", "en0", "default", "fe80::1%en0"},
       {"ip", "-6", "rule", "add", "oif", "en0", "lookup", scoped_table_, "pref", scoped_table_}},
      {{},
       {"ip", "-6", "route", "add", "::/0", "table", scoped_table_, "via", "fe80::1", "dev",
        "en0"}},
      {{"-n", "delete", "-net", "10.99.0.0/24"}, {"ip", "-4", "route", "del", "10.99.0.0/24"}},
  };
  for (const auto& step : steps) {
    if (!step.route.empty()) {
      const Answer answer = Route(step.route);
      EXPECT_EQ(answer.exit_code, 0) << base::JoinStrings(step.route, " ") << ": " << answer.err;
    }
    EXPECT_TRUE((*twin)->Exec(step.ip)) << base::JoinStrings(step.ip, " ");
  }
  // Compared once at the end, since between the two halves of a scoped add the twin has the rule
  // but not yet its route.
  EXPECT_EQ(Tables(*ns_), Tables(**twin));
}

// A route as a line of its fields, to compare two readings.
std::string RouteLine(const standin::LinuxRoute& route) {
  // Text lets a failed comparison print readable routes. A field left out here, such as the scope,
  // is not compared.
  return fmt::format("{} {}/{} gw={} dev={} table={} proto={} metric={}", route.type,
                     standin::FormatIpAddress(route.destination.address),
                     route.destination.length, route.gateway, route.device, route.table,
                     route.protocol, route.metric);
}

TEST_F(StandinRoutesTest, RoutesReadThroughTheRoutingSocketAreThoseIpLists) {
  // The mix covers the forms a reader can get wrong: routes without a device, a set protocol, a
  // set metric, a route with two next hops, and one outside the main table.
  for (const auto& argv : std::vector<std::vector<std::string>>{
           {"ip", "route", "add", "unreachable", "172.16.0.0/12"},
           {"ip", "route", "add", "blackhole", "10.96.0.0/16", "proto", "static"},
           {"ip", "route", "add", "10.97.0.0/16", "dev", "en0", "metric", "7"},
           {"ip", "route", "add", "10.5.0.0/16", "nexthop", "via", "192.168.77.1", "nexthop",
            "via", "192.168.77.3"},
           {"ip", "route", "add", "default", "via", "192.168.77.1", "dev", "en0", "table",
            scoped_table_},
           {"ip", "-6", "route", "add", "unreachable", "::/1"},
           {"ip", "-6", "route", "add", "2001:db8:1::/48", "via", "fe80::1", "dev", "en0"},
       }) {
    ASSERT_TRUE(ns_->Exec(argv)) << base::JoinStrings(argv, " ");
  }
  // The two families are read by separate calls, so each is compared by itself.
  for (const bool ipv6 : {false, true}) {
    SCOPED_TRACE(ipv6 ? "IPv6" : "IPv4");
    auto listed = ns_->Exec({"ip", "-j", ipv6 ? "-6" : "-4", "route", "show", "table", "all"});
    ASSERT_TRUE(listed);
    auto parsed = standin::ParseRoutes(nlohmann::json::parse(*listed), ipv6);
    ASSERT_TRUE(parsed) << parsed.error().message();
    // Declared outside because the reading happens in a callback. Two things can fail and both are
    // checked: entering the namespace, and the reading itself.
    base::Result<standin::RoutingState> read;
    ASSERT_TRUE(ns_->RunInside([&] { read = standin::ReadRoutingState(ipv6); }));
    ASSERT_TRUE(read) << read.error().message();
    std::vector<std::string> expected, got;
    for (const auto& route : *parsed) expected.push_back(RouteLine(route));
    for (const auto& route : read->routes) got.push_back(RouteLine(route));
    // The order counts too: both readings must list the routes in the same sequence.
    EXPECT_EQ(got, expected);
    // Two empty readings would also be equal; this makes sure there was something to compare.
    EXPECT_GT(got.size(), 5u);

    auto shown = ns_->Exec({"ip", "-j", "addr", "show"});
    ASSERT_TRUE(shown);
    auto listed_links = standin::ParseLinks(nlohmann::json::parse(*shown));
    ASSERT_TRUE(listed_links) << listed_links.error().message();
    // Reduces the links to index, name and MTU, the properties compared here.
    const auto link_lines = [](const std::vector<standin::LinuxLink>& links) {
      std::vector<std::string> lines;
      for (const auto& link : links) {
        lines.push_back(fmt::format("{} {} {}", link.index, link.name, link.mtu));
      }
      return lines;
    };
    EXPECT_EQ(link_lines(read->links), link_lines(*listed_links));
  }
}

}  // namespace
}  // namespace trelm
