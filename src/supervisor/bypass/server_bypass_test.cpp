/*
 * Checks the choice of bypass links, their resolution with its failure and retention rules, and
 * the list helpers, then the store and the ledger of installed routes. Resolution runs against a
 * fixed table of answers, so those cases need no network; the ListOperations case does call the
 * system resolver. Log output is captured and compared as whole messages, so rewording a message
 * in the code means changing it here too. The ledger cases work on real files in a temporary
 * directory.
 */
#include "supervisor/bypass/server_bypass.h"

#include <filesystem>
#include <map>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "base/log.h"
#include "base/strings.h"
#include "hostnet/route_change.h"
#include "supervisor/bypass/bypass_ledger.h"

namespace trelm::supervisor::detail {
namespace {

using testing::ElementsAre;

// Dereferences without a check, so the text must be a valid address.
base::IPAddr IP(std::string_view text) { return *base::ParseAddr(text); }

// Equal hosts give equal text, which matters because links are matched as whole strings.
std::string Link(std::string_view host) {
  return "trojan://secret@" + std::string(host) + ":443#x";
}

// A parse error marks the test as failed but lets it go on with an empty configuration.
config::Config Parse(const std::string& yaml) {
  auto cfg = config::Parse(yaml);
  EXPECT_TRUE(cfg) << cfg.error().message();
  return cfg ? *cfg : config::Config{};
}

// Servers A (current, with a UDP link on host c) and B.
config::Config TwoServers() {
  return Parse("servers:\n  - name: a\n    link: " + Link("a.test") + "\n    udp: " +
               Link("c.test") + "\n  - name: b\n    link: " + Link("b.test") +
               "\ncurrent: a\n");
}

hostResolver Table(std::map<std::string, std::vector<base::IPAddr>> answers) {
  // The lambda owns the map, so the resolver outlives the argument it was built from. An unknown
  // host gives an empty answer, which the code under test takes as a failed lookup.
  return [answers = std::move(answers)](const std::string& host) {
    const auto found = answers.find(host);
    return found == answers.end() ? std::vector<base::IPAddr>{} : found->second;
  };
}

TEST(ServerBypassTest, LinksOfServersAndOfTransports) {
  EXPECT_THAT(bypassLinks(TwoServers()),
              ElementsAre(bypassLink{Link("a.test"), true}, bypassLink{Link("c.test"), true},
                          bypassLink{Link("b.test"), false}));
  const auto plain = Parse("transports: ['" + Link("t.test") + "']\nudp:\n  mode: proxy\n  transport: " +
                           Link("u.test") + "\n");
  EXPECT_THAT(bypassLinks(plain),
              ElementsAre(bypassLink{Link("t.test"), true}, bypassLink{Link("u.test"), true}));
  // The link of b is raised to required in its place, the empty text is ignored, and the unknown
  // link is appended at the end.
  EXPECT_THAT(unionRequired(bypassLinks(TwoServers()), {Link("b.test"), "", Link("n.test")}),
              ElementsAre(bypassLink{Link("a.test"), true}, bypassLink{Link("c.test"), true},
                          bypassLink{Link("b.test"), true}, bypassLink{Link("n.test"), true}));
}

TEST(ServerBypassTest, ResolvesRequiredServersAndSkipsOthers) {
  base::LogCapture log;
  // b.test is missing from the table. Being neither current nor required, it costs a log message
  // and not the whole resolution.
  auto resolved = resolveServerBypassWith(
      TwoServers(), Table({{"a.test", {IP("1.2.3.4"), IP("::ffff:1.2.3.4")}},
                           {"c.test", {IP("1.2.3.4"), IP("2001:db8::1")}}}));
  ASSERT_TRUE(resolved) << resolved.error().message();
  EXPECT_EQ(resolved->serverStatic.size(), 2u);
  // The flat list keeps repeats and mapped forms just as the resolver gave them;
  // flattenServerAddrs below reduces the same four entries to two.
  EXPECT_THAT(resolved->addrs, ElementsAre(IP("1.2.3.4"), IP("::ffff:1.2.3.4"), IP("1.2.3.4"),
                                           IP("2001:db8::1")));
  EXPECT_THAT(log.Messages(),
              ElementsAre("skipping a server bypass (it is not the selected one and cannot be "
                          "switched to right now): the transport server \"b.test\" could not be "
                          "resolved to an IP (the bypass needs one, or the tunnel loops back on "
                          "itself)"));
  EXPECT_THAT(flattenServerAddrs(resolved->serverStatic),
              ElementsAre(IP("1.2.3.4"), IP("2001:db8::1")));
  // The IPv6 address of c is dropped and the mapped address of a comes out as plain IPv4.
  EXPECT_THAT(*ConfiguredServerBypass(TwoServers(), Table({{"a.test", {IP("::ffff:1.2.3.4")}},
                                                            {"c.test", {IP("2001:db8::1")}}})),
              ElementsAre("1.2.3.4/32"));
}

TEST(ServerBypassTest, ResolutionFailures) {
  struct Case {
    std::string name;
    std::map<std::string, std::vector<base::IPAddr>> answers;
    std::vector<std::string> required;
    bool retain;
    std::string error;  // empty: succeeds with a's retained address
  };
  const std::string unresolved_a =
      "the transport server \"a.test\" could not be resolved to an IP (the bypass needs one, "
      "or the tunnel loops back on itself)";
  // Server a is the current one, so its link is required in each case, yet the second case still
  // keeps its old address: retention is refused just for hosts of links passed in requiredLinks,
  // as the third case does. In the last case a fails first, so its own error is reported and not
  // the general one about no address at all.
  const std::vector<Case> cases = {
      {"required server unresolved", {{"c.test", {IP("5.5.5.5")}}}, {}, false, unresolved_a},
      {"retained when not required", {{"c.test", {IP("5.5.5.5")}}}, {}, true, ""},
      {"a required link is not retained", {{"c.test", {IP("5.5.5.5")}}}, {Link("a.test")}, true,
       unresolved_a},
      {"nothing at all", {}, {}, false, unresolved_a},
  };
  const serverAddrMap previous = {{"a.test", {IP("9.9.9.9")}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::LogCapture log;
    auto resolved = resolveServerBypassRetaining(TwoServers(), c.required, Table(c.answers),
                                                 c.retain ? &previous : nullptr);
    if (!c.error.empty()) {
      ASSERT_FALSE(resolved);
      EXPECT_EQ(resolved.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(resolved) << resolved.error().message();
    EXPECT_THAT(resolved->serverStatic.at("a.test"), ElementsAre(IP("9.9.9.9")));
    // The retained host is logged first because a comes first in link order; the message about
    // skipping b.test follows it.
    EXPECT_EQ(log.Messages().front(),
              "bypass refresh: \"a.test\" did not resolve this round, so the previously resolved "
              "address is kept (dropping out of the bypass would loop the tunnel)");
  }
  // With nothing required the single failure is skipped, and the empty address list then causes
  // the general error.
  config::Config no_current;  // no server is the current one, so none is required
  no_current.servers = {{"a", Link("a.test"), ""}};
  const auto none = resolveServerBypassWith(no_current, Table({}));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no transport server IP could be resolved (the bypass needs one)");
}

TEST(ServerBypassTest, ListOperations) {
  EXPECT_THAT(addrsToCIDRs({IP("::ffff:1.2.3.4").Unmap(), IP("fe80::1%eth0"), base::IPAddr(),
                            IP("1.2.3.4")}),
              ElementsAre("1.2.3.4/32", "fe80::1/128", "1.2.3.4/32"));
  EXPECT_THAT(mergeBypassCIDRs({{"b", "", "a"}, {"a", "c"}}), ElementsAre("b", "a", "c"));
  EXPECT_TRUE(equalStringSets({"a", "b", "a"}, {"a", "a", "b"}));
  // Both sides hold the same two distinct texts, but sorted they read a, b, b and a, a, b, so the
  // counts decide.
  EXPECT_FALSE(equalStringSets({"a", "b", "b"}, {"a", "a", "b"}));
  EXPECT_THAT(hostToAddrs("::ffff:10.1.2.3"), ElementsAre(IP("10.1.2.3")));
  // Contains, because localhost may also resolve to the IPv6 loopback.
  EXPECT_THAT(hostToAddrs("localhost"), testing::Contains(IP("127.0.0.1")));
  // The .invalid top-level domain is reserved and never resolves in the public DNS.
  EXPECT_TRUE(hostToAddrs("no-such-host.invalid").empty());
}

TEST(BypassStoreTest, HandsOutCopiesAndKnowsTheServers) {
  bypassStore store({"1.2.3.4/32"}, {{"a.test", {IP("::ffff:1.2.3.4"), IP("2001:db8::1")}}},
                    {});
  auto cidrs = store.cidrs();
  // Changes the returned copy; the next call must still give the stored list.
  cidrs.push_back("changed");
  EXPECT_THAT(store.cidrs(), ElementsAre("1.2.3.4/32"));
  EXPECT_TRUE(store.isServer(IP("1.2.3.4")));
  EXPECT_FALSE(store.isServer(IP("::ffff:1.2.3.4")));  // the query is not unmapped
  EXPECT_TRUE(store.isServer(IP("2001:db8::1")));
  EXPECT_FALSE(store.isServer(IP("1.2.3.5")));
  EXPECT_THAT(store.serverAddrs(), ElementsAre(IP("1.2.3.4"), IP("2001:db8::1")));
  // set() replaces the earlier contents: with an empty server map the old address is no longer a
  // server, and routerPlan() gives the new prefixes and endpoints together.
  store.set({"5.6.7.8/32"}, {}, {{"5.6.7.8", "tcp", 443}});
  EXPECT_FALSE(store.isServer(IP("1.2.3.4")));
  const auto [plan_cidrs, endpoints] = store.routerPlan();
  EXPECT_THAT(plan_cidrs, ElementsAre("5.6.7.8/32"));
  EXPECT_THAT(endpoints, ElementsAre(ServerEndpoint{"5.6.7.8", "tcp", 443}));
}

TEST(BypassLedgerTest, RecordFormatAndDrop) {
  base::TempDir dir;
  const bypassLedger ledger(dir.path() + "/bypass-routes.json");
  EXPECT_TRUE(ledger.load().empty());  // missing
  // Saved out of order and with a repeat, to show that the record is sorted and free of
  // duplicates.
  ledger.save({"b", "a", "a"});
  EXPECT_EQ(*base::ReadFile(ledger.path()), R"(["a","b"])");
  ledger.remove({"a", "b"});
  EXPECT_FALSE(std::filesystem::exists(ledger.path())) << "an empty record is no file";
  EXPECT_TRUE(ledger.load().empty());
  // Removing from a missing record must not create a file.
  ledger.remove({"a"});
  EXPECT_FALSE(std::filesystem::exists(ledger.path()));
  ASSERT_TRUE(base::WriteFileAtomic(ledger.path(), "null"));
  EXPECT_TRUE(ledger.load().empty()) << "as an earlier version wrote it";
  ASSERT_TRUE(base::WriteFileAtomic(ledger.path(), "[\"a\",1]"));
  EXPECT_TRUE(ledger.load().empty());  // malformed

  ledger.save({"1.1.1.1/32", "2.2.2.2/32", "3.3.3.3/32", "2001:db8::1/128", "4.4.4.4/32"});
  // The callback runs on several threads at once, so the list of calls needs its own lock.
  std::mutex calls_mu;
  std::vector<std::string> calls;
  base::LogCapture log;
  const auto removed = dropBypassRoutesNotIn(ledger, {"4.4.4.4/32"}, [&](const std::vector<std::string>& args) -> base::Status {
    {
      std::lock_guard lock(calls_mu);
      calls.push_back(base::JoinStrings(args, " "));
    }
    // A route that is already gone counts as settled: it leaves the ledger but is not reported
    // among the removed ones.
    if (args.back() == "2.2.2.2/32") {
      return base::Fail(base::Errorf("route: {}", base::Error(hostnet::ErrDarwinRouteNotInTable)));
    }
    // Another failure keeps the route in the ledger, so a later run can try again.
    if (args.back() == "3.3.3.3/32") return base::Fail(base::Error("exit status 1: busy"));
    return base::Ok();
  });
  // The deletes run together; what they did is told in the record's order.
  EXPECT_THAT(removed, ElementsAre("1.1.1.1/32", "2001:db8::1/128"));
  EXPECT_THAT(calls, testing::UnorderedElementsAre(
                         "-n delete -net 1.1.1.1/32", "-n delete -net 2.2.2.2/32",
                         "-n delete -inet6 -net 2001:db8::1/128", "-n delete -net 3.3.3.3/32"));
  // What remains is the route that failed to go and the one still wanted.
  EXPECT_THAT(ledger.load(), ElementsAre("3.3.3.3/32", "4.4.4.4/32"));
  EXPECT_THAT(log.Messages(),
              ElementsAre("a bypass route trelm installed earlier could not be removed (will "
                          "retry): 3.3.3.3/32: exit status 1: busy",
                          "removed 2 bypass route(s) trelm installed earlier that are no longer "
                          "wanted: 1.1.1.1/32 2001:db8::1/128"));
}

}  // namespace
}  // namespace trelm::supervisor::detail
