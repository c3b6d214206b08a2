/*
 * Checks the refresher against a real bypassStore, with a config file in a temporary directory and
 * lookups answered from a table. RefreshFixture seeds the store with earlier addresses; a test
 * runs one refresh and then compares the store, the static answers handed to the setter and the
 * log. The remaining tests go through wireBypass or call resolveAll directly with a scripted
 * resolver, as the fixture bypasses both.
 */
#include "supervisor/bypass/refresh.h"

#include <fstream>
#include <map>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "base/log.h"
#include "supervisor/bypass/server_bypass.h"
#include "supervisor/dns/resolvers.h"

namespace trelm::supervisor::detail {
namespace {

using testing::Contains;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::UnorderedElementsAre;

base::IPAddr IP(std::string_view text) { return *base::ParseAddr(text); }

std::string Link(std::string_view host) {
  return "trojan://secret@" + std::string(host) + ":443#x";
}

// Server a (current) and b; "extra" lines are appended as they are.
std::string TwoServers(const std::string& extra = "") {
  // The text ends at the top level of the YAML, so extra takes whole top-level blocks such as dns
  // or hosts.
  return "servers:\n  - name: a\n    link: " + Link("a.test") + "\n  - name: b\n    link: " +
         Link("b.test") + "\ncurrent: a\n" + extra;
}

// Stands both in the seeded store and in what extraCIDRs returns, so by itself it does not make a
// refresh report a change.
constexpr const char* kRelay = "100.64.0.0/10";

using answerTable = std::map<std::string, std::vector<base::IPAddr>>;

// The callbacks given to the refresher capture this, so a fixture has to stay at the address where
// it was built.
class RefreshFixture {
 public:
  RefreshFixture(const std::string& yaml, answerTable answers, serverAddrMap earlier,
                 std::string fakeStart = "198.18.0.0/15")
      : answers_(std::move(answers)) {
    // Empty YAML writes no file, which is how a case gets a missing config. The temporary stream
    // closes at the end of the statement, so the text is flushed before a refresh reads it.
    if (!yaml.empty()) std::ofstream(dir_.Join("config.yaml")) << yaml;
    store_ = std::make_shared<bypassStore>(
        mergeBypassCIDRs({addrsToCIDRs(flattenServerAddrs(earlier)), {kRelay}}), earlier,
        std::vector<ServerEndpoint>{});
    refresh_ = newBypassRefresh(
        {.configPath = dir_.Join("config.yaml"),
         .resolve = [this](const base::Context&, const std::string& host)
             -> base::Result<std::vector<base::IPAddr>> {
           const auto found = answers_.find(host);
           if (found == answers_.end()) return base::Fail(base::Error("no such host"));
           return found->second;
         },
         .store = store_,
         .setStaticA = [this](const serverAddrMap& answers) { staticA_ = answers; },
         .extraCIDRs = [] { return std::vector<std::string>{kRelay}; },
         .fakeipCIDR = std::move(fakeStart)});
  }

  base::Result<bool> Refresh(const std::vector<std::string>& required = {}) {
    return refresh_(base::Context::Background(), required);
  }

  std::shared_ptr<bypassStore> store_;
  // Stays empty until the setter runs, which tells a setter not called from one called with no
  // answers.
  std::optional<serverAddrMap> staticA_;

 private:
  base::TempDir dir_;
  answerTable answers_;
  bypassRefresh refresh_;
};

TEST(BypassRefreshTest, Table) {
  const serverAddrMap earlier = {{"a.test", {IP("192.0.2.1")}}, {"b.test", {IP("192.0.2.2")}}};
  struct Case {
    std::string name;
    std::string yaml;
    answerTable answers;
    // Links whose hosts must resolve this round: for them an earlier address is not accepted in
    // place of an answer.
    std::vector<std::string> required;
    std::string fakeStart = "198.18.0.0/15";
    // Expected: the error's text (empty for success), the change and the stored list.
    std::string error;
    bool changed = false;
    std::vector<std::string> cidrs;
    std::vector<std::string> log;
  };
  const std::vector<Case> cases = {
      {.name = "same answers",
       .yaml = TwoServers(),
       .answers = {{"a.test", {IP("192.0.2.1")}}, {"b.test", {IP("192.0.2.2")}}},
       .cidrs = {"192.0.2.1/32", "192.0.2.2/32", "100.64.0.0/10"}},
      {.name = "a server moved",
       .yaml = TwoServers(),
       .answers = {{"a.test", {IP("::ffff:192.0.2.9")}}, {"b.test", {IP("192.0.2.2")}}},
       .changed = true,
       .cidrs = {"192.0.2.9/32", "192.0.2.2/32", "100.64.0.0/10"}},
      {.name = "nothing resolves: earlier answers kept",
       .yaml = TwoServers(),
       .cidrs = {"192.0.2.1/32", "192.0.2.2/32", "100.64.0.0/10"},
       .log = {"bypass refresh: \"a.test\" did not resolve this round, so the previously "
               "resolved address is kept (dropping out of the bypass would loop the tunnel)",
               "bypass refresh: \"b.test\" did not resolve this round, so the previously "
               "resolved address is kept (dropping out of the bypass would loop the tunnel)"}},
      {.name = "a required link does not resolve",
       .yaml = TwoServers(),
       .answers = {{"a.test", {IP("192.0.2.1")}}},
       .required = {Link("b.test")},
       .error = "the transport server \"b.test\" could not be resolved to an IP (the bypass "
                "needs one, or the tunnel loops back on itself)"},
      {.name = "a fake-IP answer is dropped",
       .yaml = TwoServers(),
       .answers = {{"a.test", {IP("198.18.0.7"), IP("192.0.2.5")}}, {"b.test", {IP("192.0.2.2")}}},
       .changed = true,
       .cidrs = {"192.0.2.5/32", "192.0.2.2/32", "100.64.0.0/10"},
       .log = {"bypass refresh discarded a fake-IP answer host=a.test addr=198.18.0.7 (the "
               "resolver was pointing at trelm itself)"}},
      {.name = "only a fake-IP answer for a required host",
       .yaml = TwoServers(),
       .answers = {{"a.test", {IP("198.18.0.7")}}, {"b.test", {IP("192.0.2.2")}}},
       .required = {Link("a.test")},
       .error = "the transport server \"a.test\" could not be resolved to an IP (the bypass "
                "needs one, or the tunnel loops back on itself)"},
      {.name = "the re-read fake-IP range is used when the start value is empty",
       .yaml = TwoServers("dns:\n  fakeip_cidr: 10.66.0.0/16\n"),
       .answers = {{"a.test", {IP("10.66.0.3"), IP("192.0.2.1")}}, {"b.test", {IP("192.0.2.2")}}},
       .fakeStart = "",
       .cidrs = {"192.0.2.1/32", "192.0.2.2/32", "100.64.0.0/10"},
       .log = {"bypass refresh discarded a fake-IP answer host=a.test addr=10.66.0.3 (the "
               "resolver was pointing at trelm itself)"}},
      {.name = "no fake-IP range at all: nothing filtered",
       .yaml = TwoServers(),
       .answers = {{"a.test", {IP("198.18.0.7")}}, {"b.test", {IP("192.0.2.2")}}},
       .fakeStart = "not a prefix",
       .changed = true,
       .cidrs = {"198.18.0.7/32", "192.0.2.2/32", "100.64.0.0/10"}},
      {.name = "a new server in the file",
       .yaml = TwoServers().replace(TwoServers().find("current"), 0,
                                    "  - name: c\n    link: " + Link("203.0.113.4") + "\n"),
       .answers = {{"a.test", {IP("192.0.2.1")}},
                   {"b.test", {IP("192.0.2.2")}},
                   {"203.0.113.4", {IP("203.0.113.4")}}},
       .changed = true,
       .cidrs = {"192.0.2.1/32", "192.0.2.2/32", "203.0.113.4/32", "100.64.0.0/10"}},
      {.name = "the file is gone", .error = "re-reading the config: "},
      {.name = "the file does not parse", .yaml = "servers: [", .error = "re-reading the config: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RefreshFixture fixture(c.yaml, c.answers, earlier, c.fakeStart);
    const auto before = fixture.store_->cidrs();
    // Starts after the fixture is built, so it holds the messages of the refresh alone.
    base::LogCapture log;
    auto changed = fixture.Refresh(c.required);
    if (!c.error.empty()) {
      ASSERT_FALSE(changed);
      // A substring, because the re-read errors go on with the text of the file or parser error.
      EXPECT_THAT(changed.error().message(), HasSubstr(c.error));
      // A failed refresh has to leave the prefixes and the server entries as they were and must
      // not call the setter.
      EXPECT_EQ(fixture.store_->cidrs(), before);
      EXPECT_EQ(fixture.store_->serverEntries(), earlier);
      EXPECT_FALSE(fixture.staticA_);
      continue;
    }
    ASSERT_TRUE(changed) << changed.error().message();
    EXPECT_EQ(*changed, c.changed);
    EXPECT_EQ(fixture.store_->cidrs(), c.cidrs);
    EXPECT_TRUE(fixture.staticA_);
    // Compared in full, so a case without log lines also checks that the refresh was silent.
    EXPECT_EQ(log.Messages(), c.log);
  }
}

TEST(BypassRefreshTest, HostOverridesReachTheStaticAnswersButNeverReplaceAServer) {
  const serverAddrMap earlier = {{"a.test", {IP("192.0.2.1")}}, {"b.test", {IP("192.0.2.2")}}};
  RefreshFixture fixture(TwoServers("hosts:\n  a.test: 10.9.9.9\n  nas.home: 10.0.0.5\n"),
                         {{"a.test", {IP("192.0.2.1")}}, {"b.test", {IP("192.0.2.2")}}}, earlier);
  base::LogCapture log;
  auto changed = fixture.Refresh();
  ASSERT_TRUE(changed) << changed.error().message();
  // The added nas.home answer is no part of the bypass: the store still lists the two servers and
  // the refresh reports no change.
  EXPECT_FALSE(*changed);
  EXPECT_EQ(fixture.store_->serverEntries(), earlier);
  ASSERT_TRUE(fixture.staticA_);
  EXPECT_EQ(*fixture.staticA_, (serverAddrMap{{"a.test", {IP("192.0.2.1")}},
                                              {"b.test", {IP("192.0.2.2")}},
                                              {"nas.home", {IP("10.0.0.5")}}}));
  EXPECT_THAT(log.Messages(), ElementsAre("hosts_override_ignored host=a.test reason=transport_server"));
}

TEST(BypassRefreshTest, UnknownConfigPathRefusesTheRefresh) {
  // configPath is left empty. The resolver is unset as well, but the path is checked first, so no
  // lookup is reached.
  auto wiring = wireBypass({.serverStatics = {{"a.test", {IP("192.0.2.1")}}}});
  auto changed = wiring.refresh(base::Context::Background(), {});
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message(),
            "the config path is unknown, so the bypass cannot be refreshed");
}

TEST(BypassRefreshTest, WiringSeedsTheStoreAndPublishesIPv4ServerPrefixes) {
  auto wiring = wireBypass(
      {.serverStatics = {{"b.test", {IP("203.0.113.9"), IP("2001:db8::1")}},
                         {"a.test", {IP("::ffff:192.0.2.1"), IP("203.0.113.9")}}},
       .extraCIDRs = [] { return std::vector<std::string>{"100.64.0.0/10", "192.0.2.1/32"}; }});
  EXPECT_EQ(wiring.store->cidrs(), (std::vector<std::string>{"192.0.2.1/32", "203.0.113.9/32",
                                                             "2001:db8::1/128", "100.64.0.0/10"}));
  EXPECT_THAT(wiring.runtimeServerBypass(), ElementsAre("192.0.2.1/32", "203.0.113.9/32"));
}

// Answers Resolve with `one` and ResolveAll with `all`.
class scriptedResolver final : public UpstreamResolver {
 public:
  // Deriving from UpstreamResolver lets the dynamic_cast in resolveAll succeed, which opens the
  // ResolveAll path.
  scriptedResolver(base::Result<base::IPAddr> one, base::Result<std::vector<base::IPAddr>> all)
      : one_(std::move(one)), all_(std::move(all)) {}
  base::Result<base::IPAddr> Resolve(const base::Context&, std::string_view) const override {
    return one_;
  }
  base::Result<std::vector<base::IPAddr>> ResolveAll(const base::Context&,
                                                     std::string_view) const override {
    return all_;
  }

 private:
  base::Result<base::IPAddr> one_;
  base::Result<std::vector<base::IPAddr>> all_;
};

TEST(BypassRefreshTest, ResolveAllPrefersEveryAddressAndFallsBackToOne) {
  // What base::Fail returns converts to both Result types, so one helper fills either column.
  const auto bad = [](std::string text) { return base::Fail(base::Error(std::move(text))); };
  struct Case {
    std::string host;
    base::Result<base::IPAddr> one;
    base::Result<std::vector<base::IPAddr>> all;
    std::string want;  // the addresses joined by ",", or the error's text
  };
  // The literal case scripts two errors, so a lookup would show in its text. A non-empty list wins
  // over the single address, an empty one falls back to it and unmaps it, and a ResolveAll error
  // is returned although Resolve would have answered 192.0.2.1.
  const std::vector<Case> cases = {
      {"::ffff:192.0.2.3", bad("unused"), bad("unused"), "192.0.2.3"},
      {"s.test", IP("192.0.2.1"), std::vector{IP("192.0.2.7"), IP("2001:db8::7")},
       "192.0.2.7,2001:db8::7"},
      {"s.test", IP("::ffff:192.0.2.1"), std::vector<base::IPAddr>{}, "192.0.2.1"},
      {"s.test", IP("192.0.2.1"), bad("all failed"), "all failed"},
      {"s.test", bad("one failed"), std::vector<base::IPAddr>{}, "one failed"},
  };
  for (const Case& c : cases) {
    const scriptedResolver resolver(c.one, c.all);
    auto got = resolveAll(base::Context::Background(), resolver, c.host);
    std::string text;
    if (!got) {
      text = got.error().message();
    } else {
      for (const auto& addr : *got) text += (text.empty() ? "" : ",") + addr.String();
    }
    EXPECT_EQ(text, c.want) << c.host;
  }
}

}  // namespace
}  // namespace trelm::supervisor::detail
