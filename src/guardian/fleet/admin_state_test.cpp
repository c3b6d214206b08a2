/*
 * Checks the administrator's record on disk and the rules for names, SSH targets, credentials and
 * server matching. The FleetFixture tests write through Save and read through State, or load
 * admin_path_ directly, and WriteRecordFile plants broken content. SampleState and kSampleFile
 * describe the same record as a struct and as text, so a change to the format has to be made in
 * both. The remaining tests touch no files and mostly run tables of inputs with the expected
 * answer. The last test covers how a server rename carries over into the record.
 */
#include "guardian/fleet/admin_state.h"

#include <sys/stat.h>

#include <regex>

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/file.h"
#include "guardian/fleet/fleet_fixture.h"
#include "guardian/servers/fleet_rename.h"
#include "setup/links.h"

namespace trelm::guardian {
namespace {

// Ana and Bo differ in their optional fields: one has a password and a slot, the other is revoked
// and retired. Together they show each optional member key both written and left out. sign_priv
// has exactly the 64 bytes that decodeAdminState demands.
adminState SampleState() {
  return {
      .fleet_id = "00112233445566778899aabbccddeeff",
      .admin = "Ops",
      .sign_priv = std::string(64, 'k'),
      .version = 3,
      .servers = {{.id = "a1a1a1a1a1a1a1a1", .name = "tokyo", .ssh = "root@tokyo", .match_key = "mk"},
                  {.id = "b2b2b2b2b2b2b2b2", .name = "osaka", .ssh = "osaka"}},
      .members = {{.name = "Ana",
                   .key = std::string(32, 'm'),
                   .cred = {.uuid = "u-1", .hy2_password = "p-1"},
                   .ready = {"a1a1a1a1a1a1a1a1"},
                   .slots = {{.id = "c3c3c3c3c3c3c3c3", .cred = {.uuid = "u-2"}, .state = "issued", .name = "mac",
                              .issued_at = 1'800'000'000}}},
                  {.name = "Bo", .key = std::string(32, 'n'), .cred = {.uuid = "u-3"}, .revoked = true,
                   .shared_retired = true}},
  };
}

// Every key in its place, byte strings in padded base64, empty lists written, no "self".
constexpr std::string_view kSampleFile = R"({
  "fleet_id": "00112233445566778899aabbccddeeff",
  "admin": "Ops",
  "sign_priv": "a2tra2tra2tra2tra2tra2tra2tra2tra2tra2tra2tra2tra2tra2tra2tra2tra2tra2tra2tra2tra2traw==",
  "version": 3,
  "servers": [
    {
      "id": "a1a1a1a1a1a1a1a1",
      "name": "tokyo",
      "ssh": "root@tokyo",
      "match_key": "mk"
    },
    {
      "id": "b2b2b2b2b2b2b2b2",
      "name": "osaka",
      "ssh": "osaka"
    }
  ],
  "members": [
    {
      "name": "Ana",
      "key": "bW1tbW1tbW1tbW1tbW1tbW1tbW1tbW1tbW1tbW1tbW0=",
      "cred": {
        "uuid": "u-1",
        "hy2_password": "p-1"
      },
      "ready": [
        "a1a1a1a1a1a1a1a1"
      ],
      "slots": [
        {
          "id": "c3c3c3c3c3c3c3c3",
          "cred": {
            "uuid": "u-2"
          },
          "ready": [],
          "state": "issued",
          "name": "mac",
          "issued_at": 1800000000
        }
      ]
    },
    {
      "name": "Bo",
      "key": "bm5ubm5ubm5ubm5ubm5ubm5ubm5ubm5ubm5ubm5ubm4=",
      "cred": {
        "uuid": "u-3"
      },
      "ready": [],
      "revoked": true,
      "shared_retired": true
    }
  ]
}
)";

TEST_F(FleetFixture, AdminFileIsWrittenByteForByteAndReadsBackTheSameRecord) {
  Save(SampleState());
  EXPECT_EQ(base::ReadFile(admin_path_).value(), kSampleFile);
  EXPECT_EQ(State(), SampleState());
  // Saving what was just read must give the same bytes, so a load followed by a save cannot drift.
  Save(State());
  EXPECT_EQ(base::ReadFile(admin_path_).value(), kSampleFile);

  adminState fresh = newAdminState("Ops");
  Save(fresh);
  const std::string text = base::ReadFile(admin_path_).value();
  // The closing brace right after "members" shows that an empty "self" adds no key, while both
  // empty lists are still written.
  EXPECT_NE(text.find("\"servers\": [],\n  \"members\": []\n}\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("self"), std::string::npos);
  EXPECT_EQ(fresh.version, 0);
  EXPECT_TRUE(std::regex_match(fresh.fleet_id, std::regex("[0-9a-f]{32}")));
}

TEST_F(FleetFixture, SecretsAreOwnerOnlyEvenInAFolderThatWasOpen) {
  const std::string folder = dir_.Join("fleet");
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  // mkdir's mode is cut by the umask; under 077 the folder would start at 0700 and the test would
  // prove nothing. chmod forces it open.
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  Save(SampleState());
  struct stat info {};
  ASSERT_EQ(::stat(folder.c_str(), &info), 0);
  // The mask drops the file type bits that st_mode also holds.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(admin_path_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(FleetFixture, ARecordThatCannotCountIsAnErrorAndAMissingOneIsNone) {
  auto missing = loadAdminState(admin_path_);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->exists);

  Save(SampleState());
  const std::string whole = base::ReadFile(admin_path_).value();
  // Half of the text ends inside the JSON, so parsing fails before any field is checked.
  WriteRecordFile(whole.substr(0, whole.size() / 2));
  auto truncated = loadAdminState(admin_path_);
  ASSERT_FALSE(truncated);
  EXPECT_TRUE(truncated.error().message().starts_with("admin.json is not valid: ")) << truncated.error().message();

  adminState short_key = SampleState();
  // Well-formed JSON and base64, but half the needed key length, so this reaches the completeness
  // check and not the parse error.
  short_key.sign_priv = std::string(32, 'k');
  Save(short_key);
  auto incomplete = loadAdminState(admin_path_);
  ASSERT_FALSE(incomplete);
  EXPECT_TRUE(base::Is(incomplete.error(), errAdminStateIncomplete));
  EXPECT_EQ(incomplete.error().message(), "admin.json is missing its fleet id or signing key");
}

// Builds 1000 members with 5 slots each, 5000 slots in all, to show that the read limit leaves
// room for a large fleet.
TEST_F(FleetFixture, AFleetOfAThousandMembersWithTheirSlotsLoads) {
  adminState state = SampleState();
  state.members.clear();
  for (int i = 0; i < 1000; ++i) {
    adminMember member = newAdminMember("member-" + std::to_string(i));
    member.ready = {"a1a1a1a1a1a1a1a1", "b2b2b2b2b2b2b2b2"};
    for (int j = 0; j < 5; ++j) member.slots.push_back({.id = randomHex(8), .cred = newMemberCredential(), .state = "spare"});
    state.members.push_back(std::move(member));
  }
  Save(state);
  // 1 << 20 is 1,048,576 bytes. The check keeps the test honest: if the format shrank below that,
  // the load would no longer prove much about the limit.
  EXPECT_GT(base::ReadFile(admin_path_).value().size(), std::size_t{1} << 20);
  EXPECT_EQ(State(), state);
}

TEST(AdminNames, TheOneRuleOfFleetNames) {
  // Each character takes three bytes in UTF-8, so this name is at the limit of 64 code points with
  // 192 bytes; a limit in bytes would refuse it.
  const std::string cjk64 = [] {
    std::string s;
    for (int i = 0; i < 64; ++i) s += "名";
    return s;
  }();
  struct Case {
    std::string name;
    std::optional<std::string> want;
  };
  // One more character tips the name over the limit. The ideographic space U+3000 is trimmed at
  // the end, while a tab or U+0085 inside is refused. "a\x7f" "b" is split because a hex escape
  // takes every hex digit that follows and would swallow the b.
  const Case cases[] = {
      {cjk64, cjk64},
      {cjk64 + "名", std::nullopt},
      {"  Ana Lee \u3000", "Ana Lee"},
      {"", std::nullopt},
      {" \t ", std::nullopt},
      {"a\tb", std::nullopt},
      {"a\nb", std::nullopt},
      {"a\u0085b", std::nullopt},
      {"a\x7f" "b", std::nullopt},
      {"bad \xff utf8", std::nullopt},
      {"Zoë", "Zoë"},
  };
  for (const Case& c : cases) {
    // Some names hold control characters or broken UTF-8, so a failure prints them as base64.
    EXPECT_EQ(validAdminName(c.name), c.want) << base::kBase64Std.Encode(c.name);
  }
  EXPECT_EQ(cjk64.size(), 192u);
}

TEST(AdminNames, SSHTargetsAreNeverOptions) {
  struct Case {
    std::string target;
    bool ok;
  };
  // The second row has its dash behind spaces, which catches a check made before trimming. U+00A0
  // is white space outside ASCII, and 255 against 256 bytes pins the limit from both sides.
  const Case cases[] = {
      {"-oProxyCommand=x", false},
      {"  -oProxyCommand=x", false},
      {"root@203.0.113.7", true},
      {"tokyo-box", true},
      {" root@h ", true},
      {"root @h", false},
      {"root\u00a0@h", false},
      {"root\x01@h", false},
      {"", false},
      {std::string(255, 'a'), true},
      {std::string(256, 'a'), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(validSSHTarget(c.target).has_value(), c.ok) << c.target;
  }
  // The table checks only acceptance; this checks that the spaces are gone from the result.
  EXPECT_EQ(validSSHTarget(" root@h "), "root@h");
}

TEST(AdminNames, MemberNamesMatchWhateverTheirLetterCase) {
  EXPECT_TRUE(sameMemberName("ANA", "ana"));
  // Ë is outside ASCII, so this passes only where one of the two UTF-8 locales exists.
  EXPECT_TRUE(sameMemberName("ZOË", "zoë"));
  // Full case folding would turn ß into ss and match; the one-to-one folding used here does not.
  EXPECT_FALSE(sameMemberName("Straße", "STRASSE"));
  EXPECT_FALSE(sameMemberName("ana", "anna"));
}

TEST(AdminCredentials, UUIDsAreVersionFourAndPasswordsThirtyTwoDigits) {
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  // Repeated because the values are random: without the variant mask, a digit would still land in
  // [89ab] one time in four.
  for (int i = 0; i < 64; ++i) {
    const fleet::Credential cred = newMemberCredential();
    EXPECT_TRUE(std::regex_match(cred.uuid, uuid)) << cred.uuid;
    EXPECT_TRUE(std::regex_match(cred.hy2_password, std::regex("[0-9a-f]{32}"))) << cred.hy2_password;
  }
  EXPECT_TRUE(std::regex_match(randomHex(8), std::regex("[0-9a-f]{16}")));
  const adminMember member = newAdminMember("Ana");
  EXPECT_EQ(member.key.size(), 32u);
  EXPECT_TRUE(member.ready.empty());
}

TEST(AdminConfigServer, ByNameThenByTheOneMatchingDeploymentKey) {
  const std::string tokyo = RealityLink(kAdminUser, "tokyo.example");
  const std::vector<config::Server> servers = {{.name = "Tokyo", .link = tokyo},
                                               {.name = "osaka", .link = RealityLink(kAdminUser, "osaka.example")}};
  const std::string key = setup::ServerMatchKey(tokyo);
  // With an empty key the lookups below would stop at the empty-key test and say nothing about
  // matching.
  ASSERT_FALSE(key.empty());
  // The spaces and the lower-case t show that the name rule ignores both.
  EXPECT_EQ(adminConfigServer(servers, {.name = " tokyo "})->name, "Tokyo");
  EXPECT_EQ(adminConfigServer(servers, {.name = "renamed", .match_key = key})->name, "Tokyo");
  EXPECT_FALSE(adminConfigServer(servers, {.name = "renamed"}));
  auto twice = servers;
  // Another user on the same host gives the same match key, so two configured links now carry it.
  twice.push_back({.name = "copy", .link = RealityLink("0f6e2f7a-1111-4222-8333-944455556666", "tokyo.example")});
  EXPECT_FALSE(adminConfigServer(twice, {.name = "renamed", .match_key = key}));
  // The key is ambiguous here, but the name is found first and the key is not consulted.
  EXPECT_EQ(adminConfigServer(twice, {.name = "osaka", .match_key = key})->name, "osaka");
}

TEST_F(FleetFixture, AServerRenameFollowsTheRecordAndLeavesItAloneWhenNothingMatches) {
  adminState state = SampleState();
  state.servers[0].match_key = setup::ServerMatchKey(RealityLink(kAdminUser, "tokyo.example"));
  Save(state);
  const std::string before = base::ReadFile(admin_path_).value();
  struct stat info {};
  ASSERT_EQ(::stat(admin_path_.c_str(), &info), 0);
  // Equal bytes cannot show whether the file was rewritten with the same content; an unchanged
  // time, down to the nanosecond, shows that nothing was written.
  const auto mtime = info.st_mtim;
  followFleetServerRename(config_path_, "nowhere", "elsewhere", RealityLink(kAdminUser, "kyoto.example"));
  EXPECT_EQ(base::ReadFile(admin_path_).value(), before);
  ASSERT_EQ(::stat(admin_path_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mtim.tv_sec, mtime.tv_sec);
  EXPECT_EQ(info.st_mtim.tv_nsec, mtime.tv_nsec);

  // The old name matches despite its letter case. The new link yields no match key, so the stored
  // one is expected to be empty.
  followFleetServerRename(config_path_, "OSAKA", "Osaka-2", "trojan://pw@osaka.example:443");
  EXPECT_EQ(State().servers[1].name, "Osaka-2");
  EXPECT_EQ(State().servers[1].match_key, "");
  // No server is called "gone", so tokyo is found through its match key, although the link belongs
  // to a different user.
  followFleetServerRename(config_path_, "gone", "Tokyo-2", RealityLink("0f6e2f7a-1111-4222-8333-944455556666",
                                                                          "tokyo.example"));
  EXPECT_EQ(State().servers[0].name, "Tokyo-2");

  // A record that does not parse must stay as it is; replacing it with a fresh one would lose
  // whatever could still be recovered from it.
  WriteRecordFile("{\"fleet_id\":");
  followFleetServerRename(config_path_, "Tokyo-2", "x", "");
  EXPECT_EQ(base::ReadFile(admin_path_).value(), "{\"fleet_id\":");
}

}  // namespace
}  // namespace trelm::guardian
