/*
 * Checks the editors for rules, egresses and the UDP mode against a config file in a temporary
 * folder, and the built-in presets in memory. The file tests write a small YAML text, call the
 * editors by path and read the result back through the matching query or as raw text. Comparing
 * the raw text before and after is what shows that a call without a real change keeps the bytes.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "base/file.h"
#include "policy/edit.h"
#include "preset/preset.h"
#include "setup/egress.h"
#include "setup/rules.h"

namespace trelm::setup {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr std::string_view kServer = "server: ss://YWVzLTI1Ni1nY206cGFzcw@example.net:8388\n";

class ConfigFile : public ::testing::Test {
 protected:
  // The assertion returns from this helper only, so a failed write marks the test as failed but
  // the test body goes on.
  void Write(std::string_view text) { ASSERT_TRUE(base::WriteFileAtomic(path, text)); }
  std::string Read() const { return base::ReadFile(path).value(); }

  base::TempDir dir;
  std::string path = dir.Join("config.yaml");
};

TEST_F(ConfigFile, ListRulesGathersEveryEntryInFileOrderAsWritten) {
  // The two direct lists are joined in file order, with the leading blank and the capitals kept.
  // The `via` entry between them adds to neither list.
  Write(std::string(kServer) +
        "rules:\n  - direct: [\" Example.COM\"]\n  - via: lab\n    cidr: [10.0.0.0/8]\n  - proxy: [b.org]\n  - direct: "
        "[c.net]\n");
  auto rules = ListRules(path);
  ASSERT_TRUE(rules) << rules.error().message();
  EXPECT_THAT(rules->Direct, ElementsAre(" Example.COM", "c.net"));
  EXPECT_THAT(rules->Proxy, ElementsAre("b.org"));

  Write(kServer);
  rules = ListRules(path);
  ASSERT_TRUE(rules);
  EXPECT_THAT(rules->Direct, IsEmpty());
}

TEST_F(ConfigFile, ApplyGroupOnAppendsMissingPatternsQuotedAndOffRemovesThemEverywhere) {
  Write(std::string(kServer) + "# keep me\nrules:\n  - proxy: [x.org]\n  - direct:\n      - A.STEAMCONTENT.com\n");
  // Of the three patterns one is already there in capitals, so two are appended, to the direct
  // entry although the proxy entry stands first. The wildcard needs its quotes: a plain YAML
  // scalar can't begin with *, which marks an alias.
  ASSERT_TRUE(ApplyGroup(path, "direct", {"*.steamcontent.com", "a.steamcontent.com", "b.example"}, true));
  std::string text = Read();
  EXPECT_THAT(text, HasSubstr("# keep me"));
  EXPECT_THAT(text, HasSubstr("'*.steamcontent.com'"));
  auto rules = ListRules(path).value();
  // The upper-case entry counts as present; the new ones go to the first direct list.
  EXPECT_THAT(rules.Direct, ElementsAre("A.STEAMCONTENT.com", "*.steamcontent.com", "b.example"));

  // Removal ignores case too, so a.steamcontent.com takes out the capitalised entry, but it
  // compares whole patterns: the wildcard that covers that name stays.
  ASSERT_TRUE(ApplyGroup(path, "direct", {"a.steamcontent.com", "b.example"}, false));
  EXPECT_THAT(ListRules(path).value().Direct, ElementsAre("*.steamcontent.com"));
  EXPECT_THAT(ListRules(path).value().Proxy, ElementsAre("x.org"));
}

TEST_F(ConfigFile, ApplyGroupRefusesBadInputBeforeReadingTheFile) {
  // No file at all: the refusals come before any read.
  auto kind = ApplyGroup(path, "Direct", {"a.com"}, true);
  ASSERT_FALSE(kind);
  EXPECT_EQ(kind.error().message(), "a rule kind must be direct or proxy, got \"Direct\"");
  EXPECT_FALSE(ApplyGroup(path, "direct", {"not a domain"}, true));
  // An empty pattern list is no error and needs no file, since there is nothing to change.
  EXPECT_TRUE(ApplyGroup(path, "direct", {}, true));
}

TEST_F(ConfigFile, EditRulesWritesOnlyARealChange) {
  Write(std::string(kServer) + "rules:\n  - direct: [a.com]\n");
  const std::string before = Read();
  // A.com. and a.com are the same pattern once case and the trailing dot are set aside, so nothing
  // is left to add and the result is false.
  auto same = EditRules(path, {.Mode = "direct", .Add = {"A.com."}, .Remove = {}, .AllowRisk = false});
  ASSERT_TRUE(same) << same.error().message();
  EXPECT_FALSE(*same);
  EXPECT_EQ(Read(), before);
  // Adding a.com as proxy also takes it out of the direct list, so the pattern does not end up
  // under both modes.
  auto added = EditRules(path, {.Mode = "proxy", .Add = {"a.com"}, .Remove = {}, .AllowRisk = false});
  ASSERT_TRUE(added) << added.error().message();
  EXPECT_TRUE(*added);
  EXPECT_THAT(ListRules(path).value().Proxy, ElementsAre("a.com"));
  EXPECT_THAT(ListRules(path).value().Direct, IsEmpty());
}

TEST_F(ConfigFile, EgressesAddRouteListAndRemove) {
  Write(std::string(kServer) + "rules:\n  - direct: [a.com]\n");
  ASSERT_TRUE(AddEgress(path, "Lab", "127.0.0.1:1081"));
  // Updates the address of Lab and keeps its first spelling, so the list below has one entry, with
  // port 1082.
  ASSERT_TRUE(AddEgress(path, "lab", "127.0.0.1:1082"));  // same egress, other case
  ASSERT_TRUE(RouteViaEgress(path, "LAB", "10.1.0.0/16"));
  const std::string once = Read();
  ASSERT_TRUE(RouteViaEgress(path, "lab", " 10.1.0.0/16 "));
  EXPECT_EQ(Read(), once);
  auto egresses = ListEgresses(path);
  ASSERT_TRUE(egresses) << egresses.error().message();
  ASSERT_EQ(egresses->size(), 1u);
  EXPECT_EQ((*egresses)[0].Name, "Lab");
  EXPECT_EQ((*egresses)[0].Socks5, "127.0.0.1:1082");
  EXPECT_THAT((*egresses)[0].CIDR, ElementsAre("10.1.0.0/16"));

  auto missing = RouteViaEgress(path, "nope", "10.2.0.0/16");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "there is no egress named \"nope\"; add one first with trelm egress add nope <socks5 address>");
  EXPECT_FALSE(AddEgress(path, "far", "192.0.2.1:1080"));  // not on the loopback

  ASSERT_TRUE(RemoveEgress(path, "LAB"));
  EXPECT_THAT(ListEgresses(path).value(), IsEmpty());
  EXPECT_THAT(Read(), ::testing::Not(HasSubstr("egress")));
  EXPECT_THAT(ListRules(path).value().Direct, ElementsAre("a.com"));
  EXPECT_EQ(RemoveEgress(path, "lab").error().message(), "there is no egress named \"lab\"");
}

TEST_F(ConfigFile, UDPModeDefaultsToProxyAndWritesOnlyAChange) {
  Write(kServer);
  EXPECT_EQ(UDPMode(path).value(), "proxy");
  // proxy is already the mode in effect without any key for it, so setting it reports no change
  // and writes nothing.
  EXPECT_FALSE(SetUDPMode(path, "proxy").value());
  EXPECT_EQ(Read(), kServer);
  EXPECT_TRUE(SetUDPMode(path, "block").value());
  EXPECT_EQ(UDPMode(path).value(), "block");
  EXPECT_FALSE(SetUDPMode(path, "block").value());
  EXPECT_TRUE(SetUDPMode(path, "direct-realtime").value());
  EXPECT_EQ(UDPMode(path).value(), "direct-realtime");
  auto bad = SetUDPMode(path, "Block");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "udp mode must be proxy, block or direct-realtime, got \"Block\"");
}

TEST(Presets, SortedByKeyAndClassifiedByFoldedForm) {
  std::vector<std::string> keys;
  for (const preset::Preset& p : preset::All()) keys.push_back(p.Name);
  EXPECT_THAT(keys, ElementsAre("apple", "china-cdn", "douban", "gaming", "tencent"));
  // Lookup wants the exact key, while Classify ignores outer blanks and case when matching and
  // returns each pattern as it was given.
  EXPECT_FALSE(preset::Lookup("Apple"));
  ASSERT_TRUE(preset::Lookup("gaming"));
  EXPECT_EQ(preset::Lookup("gaming")->Direct.size(), 4u);
  EXPECT_EQ(preset::Lookup("gaming")->Retired.size(), 2u);

  auto classified = preset::Classify({" *.STEAMCONTENT.com ", "media.steampowered.com", "mine.example"});
  EXPECT_THAT(classified.grouped["gaming"], ElementsAre(" *.STEAMCONTENT.com ", "media.steampowered.com"));
  EXPECT_THAT(classified.custom, ElementsAre("mine.example"));
}

TEST(Presets, EveryPatternParsesAndNoneIsShared) {
  std::set<std::string> seen;
  for (const preset::Preset& p : preset::All()) {
    for (const std::string& pattern : p.AllDomains()) {
      EXPECT_TRUE(policy::Apply(std::string(kServer), {.Mode = "direct", .Add = {pattern}, .Remove = {}, .AllowRisk = true}))
          << pattern;
      // seen spans all presets, so a pattern listed twice in one preset fails as well as one
      // shared by two.
      EXPECT_TRUE(seen.insert(pattern).second) << pattern;
    }
  }
}

}  // namespace
}  // namespace trelm::setup
