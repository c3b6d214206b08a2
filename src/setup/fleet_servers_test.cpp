/*
 * Runs ApplyFleetServers against a real file in a temporary directory and reads the result back
 * through ListServers or as raw text. The cases cover an empty start, merging into an existing
 * list, migration of the older single-server layout and refusal of bad input. The tests at the end
 * pin how a name is shortened to make room for a numeric suffix, first on the function alone and
 * then through a whole batch.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "base/file.h"
#include "setup/links.h"
#include "setup/servers.h"

namespace trelm::setup {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Just the user and host vary, so links built here share their public key and short ID and count
// as one deployment.
std::string Reality(std::string_view user, std::string_view host) {
  return "vless://" + std::string(user) + "@" + std::string(host) +
         ":443?security=reality&pbk=PubKey1&sid=6ba8&sni=www.example.com";
}
// kOld and kNew differ in the user alone: their match keys are equal, which lets kNew find the
// entry that holds kOld.
const std::string kOld = Reality("b831381d-6324-4d53-ad4f-8cda48b30811", "a.example");
const std::string kNew = Reality("0f6e2f7a-1111-4222-8333-944455556666", "a.example");

class Fleet : public ::testing::Test {
 protected:
  void Put(const std::string& text) { ASSERT_TRUE(base::WriteFileAtomic(path, text)); }
  // The placeholder makes a missing or unreadable file show up as a plain text mismatch.
  std::string Read() const { return base::ReadFile(path).value_or("<none>"); }
  // Reads the file again at each call, so the expectations see what was written and not a cached
  // list.
  ServerList List() const { return ListServers(path).value(); }
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const config::Server& server : List().servers) names.push_back(server.name);
    return names;
  }

  // Must stay declared before path, whose initialiser uses it.
  base::TempDir dir;
  std::string path = dir.Join("config.yaml");
};

TEST_F(Fleet, AMissingFileStartsEmptyAndTheFirstAdoptedServerBecomesCurrent) {
  // The spaces around the first link must be trimmed. "Tokyo" clashes with "tokyo" because letter
  // case is ignored, and the suffixed name keeps the spelling it was given: "Tokyo-2".
  ASSERT_TRUE(ApplyFleetServers(path, {.Adopt = {{.Name = "tokyo", .Link = " trojan://pw@t.example:443 "},
                                                 {.Name = "Tokyo", .Link = "trojan://pw@u.example:443"}},
                                       .Remove = {},
                                       .Global = true}));
  EXPECT_THAT(Names(), ElementsAre("tokyo", "Tokyo-2"));
  EXPECT_EQ(List().current, "tokyo");
  EXPECT_EQ(List().servers[0].link, "trojan://pw@t.example:443");
  EXPECT_THAT(Read(), HasSubstr("global: true\n"));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The links contain passwords, so a newly created file must be readable and writable by its
  // owner alone. The mask drops the file type bits from st_mode.
  EXPECT_EQ(st.st_mode & 0777, 0600);

  // A file holding nothing but white space is treated like a missing one.
  Put("  \n");
  ASSERT_TRUE(ApplyFleetServers(path, {.Adopt = {{.Name = "osaka", .Link = "trojan://pw@o.example:443"}}}));
  EXPECT_THAT(Names(), ElementsAre("osaka"));
}

TEST_F(Fleet, MergesIntoTheExistingList) {
  // Three entries for three situations: "home" is current and has a match key and a UDP link,
  // "spare" has a UDP link but no match key, and "gone" has neither.
  const std::string file = "# fleet\ncurrent: home\nservers:\n  - name: home\n    link: " + kOld +
                           "\n    udp: hysteria2://pw@a.example:443\n  - name: spare\n    link: trojan://pw@s.example:443\n"
                           "    udp: hysteria2://pw@s.example:443\n  - name: gone\n    link: trojan://pw@g.example:443\n";
  const struct {
    const char* name;
    FleetServerChange change;
    // Expected names and, below, UDP links are in file order, so the cases also pin that an
    // updated entry keeps its place and a new one goes last. An entry without a UDP link is
    // expected as "".
    std::vector<std::string> names;
    std::string current;
    std::vector<std::string> udps;
  } cases[] = {
      {"removing the current server keeps it", {.Adopt = {}, .Remove = {" HOME ", "gone", ""}, .Global = {}},
       {"home", "spare"}, "home", {"hysteria2://pw@a.example:443", "hysteria2://pw@s.example:443"}},
      {"a match-key target keeps its udp and takes the fleet's name, current follows",
       {.Adopt = {{.Name = "hq", .Link = kNew, .UDP = "", .MatchKey = ServerMatchKey(kOld)}}},
       {"hq", "spare", "gone"}, "hq",
       {"hysteria2://pw@a.example:443", "hysteria2://pw@s.example:443", ""}},
      {"a replacement target loses its udp",
       {.Adopt = {{.Name = "spare", .Link = "trojan://pw@s2.example:443", .UDP = "", .MatchKey = "", .Replace = "SPARE"}}},
       {"home", "spare", "gone"}, "home", {"hysteria2://pw@a.example:443", "", ""}},
      {"a rename onto another entry's name keeps the old name",
       {.Adopt = {{.Name = "Gone", .Link = kNew, .UDP = "", .MatchKey = ServerMatchKey(kOld)}}},
       {"home", "spare", "gone"}, "home",
       {"hysteria2://pw@a.example:443", "hysteria2://pw@s.example:443", ""}},
      {"each entry is matched once; the second adoption is appended",
       {.Adopt = {{.Name = "x", .Link = "trojan://pw@x.example:443", .UDP = "", .MatchKey = "", .Replace = "spare"},
                  {.Name = "y", .Link = "trojan://pw@y.example:443", .UDP = "hysteria2://pw@y.example:443",
                   .MatchKey = "", .Replace = "x"}}},
       {"home", "x", "gone", "y"}, "home",
       {"hysteria2://pw@a.example:443", "", "", "hysteria2://pw@y.example:443"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Restores the same starting file, so no case depends on the one before it.
    Put(file);
    auto applied = ApplyFleetServers(path, c.change);
    ASSERT_TRUE(applied) << applied.error().message();
    EXPECT_EQ(Names(), c.names);
    EXPECT_EQ(List().current, c.current);
    std::vector<std::string> udps;
    for (const config::Server& server : List().servers) udps.push_back(server.udp);
    EXPECT_EQ(udps, c.udps);
    // The leading comment must survive, which holds as long as the document is edited in place and
    // not generated anew from the list.
    EXPECT_THAT(Read(), HasSubstr("# fleet\n"));
  }
}

// The old layout has a single server and a UDP transport. They become the first list entry, named
// after the link's host, and the adopted server follows it. The migrated server stays current
// because the current server is settled before the merge.
TEST_F(Fleet, ALegacyFileIsMigratedFirst) {
  Put("server: trojan://pw@legacy.example:443\nudp:\n  mode: proxy\n  transport: hysteria2://pw@legacy.example:443\n");
  ASSERT_TRUE(ApplyFleetServers(path, {.Adopt = {{.Name = "new", .Link = "trojan://pw@n.example:443"}}}));
  EXPECT_THAT(Names(), ElementsAre("legacy.example", "new"));
  EXPECT_EQ(List().current, "legacy.example");
  EXPECT_EQ(List().servers[0].udp, "hysteria2://pw@legacy.example:443");
  EXPECT_THAT(Read(), Not(HasSubstr("\nserver:")));
}

TEST_F(Fleet, EveryAdoptedServerIsCheckedBeforeTheFileIsRead) {
  const struct {
    const char* name;
    // Each bad server breaks one rule, and message is the complete expected error text. The
    // 33-byte name is one byte over the limit of 32.
    AdoptedServer bad;
    std::string message;
  } cases[] = {
      {"blank link", {.Name = "b", .Link = "  "}, "the link for server \"b\" must not be empty"},
      {"slash", {.Name = "a/b", .Link = "trojan://pw@x:1"}, "服务器名字只允许字母数字与 . _ -,got \"a/b\""},
      {"dots alone", {.Name = "..", .Link = "trojan://pw@x:1"}, "服务器名字不能只由点组成,got \"..\""},
      {"space", {.Name = "a b", .Link = "trojan://pw@x:1"}, "服务器名字只允许字母数字与 . _ -,got \"a b\""},
      {"non-ASCII", {.Name = "bücher", .Link = "trojan://pw@x:1"}, "服务器名字只允许字母数字与 . _ -,got \"bücher\""},
      {"33 bytes", {.Name = std::string(33, 'n'), .Link = "trojan://pw@x:1"},
       "服务器名字过长(33 > 32): \"" + std::string(33, 'n') + "\""},
  };
  Put("servers: [\n");  // unparsable: a read would fail with "parsing the config"
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A valid server comes first, so a refusal shows that nothing is applied before the bad one is
    // found.
    auto refused = ApplyFleetServers(path, {.Adopt = {{.Name = "ok", .Link = "trojan://pw@o:1"}, c.bad}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), c.message);
    EXPECT_EQ(Read(), "servers: [\n");
  }
}

// The limit is 32 bytes, so "-2" leaves room for 30 letters of the base and "-10" for 29.
TEST(SuffixedServerName, ShortensTheBaseUntilTheSuffixFits) {
  EXPECT_EQ(SuffixedServerName("tokyo", 2).value(), "tokyo-2");
  const std::string full(32, 'a');
  EXPECT_EQ(SuffixedServerName(full, 2).value(), std::string(30, 'a') + "-2");
  EXPECT_EQ(SuffixedServerName(full, 10).value(), std::string(29, 'a') + "-10");
}

// Both servers ask for the same name at full length. The first gets it, and the second cannot
// simply add "-2", as that would make 34 bytes, so two letters are cut.
TEST_F(Fleet, ATakenFullLengthNameGetsAShortenedSuffix) {
  const std::string full(32, 'a');
  ASSERT_TRUE(ApplyFleetServers(path, {.Adopt = {{.Name = full, .Link = "trojan://pw@a:1"},
                                                 {.Name = full, .Link = "trojan://pw@b:1"}}}));
  EXPECT_THAT(Names(), ElementsAre(full, std::string(30, 'a') + "-2"));
}

}  // namespace
}  // namespace trelm::setup
