/*
 * Writes admin.json and member.json into a temporary fleet folder and checks what the two loaders
 * make of them. The results have two layers, which the tests check in turn: the outer one tells
 * whether reading failed, the inner one whether there is a role at all. The refused records differ
 * from valid ones in a single respect where possible, so that the exact message points to one
 * check.
 */
#include "fleetfile/roles.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/file.h"

namespace trelm::fleetfile {
namespace {

class RolesTest : public ::testing::Test {
 protected:
  // `dir_` is already built when this body runs, although it is declared further down. The folder
  // is made here so that Write can place its files in it.
  RolesTest() { ::mkdir(dir_.Join("fleet").c_str(), 0700); }
  void Write(const std::string& name, const std::string& text) {
    ASSERT_TRUE(base::WriteFileAtomic(dir_.Join("fleet/" + name), text).has_value());
  }
  std::string Config() const { return dir_.Join("config.yaml"); }
  base::TempDir dir_;
};

// The loaders check just the decoded length of a key, so a repeated letter will do.
const std::string kKey64 = base::kBase64Std.Encode(std::string(64, 'k'));
const std::string kKey32 = base::kBase64Std.Encode(std::string(32, 'k'));

TEST_F(RolesTest, MissingRecordsAreNoRole) {
  auto admin = LoadAdminView(Config());
  ASSERT_TRUE(admin.has_value());
  EXPECT_FALSE(admin->has_value());
  auto member = LoadMemberView(Config());
  ASSERT_TRUE(member.has_value());
  EXPECT_FALSE(member->has_value());
}

TEST_F(RolesTest, ALargeFleetsRecordIsReadWhole) {
  std::string members;
  for (int i = 0; i < 1000; ++i) {
    // 1000 members with a 1500-character note each come to over 1.5 MB, more than the 1 MiB
    // allowed for a member record, so this passes only under the administrator's larger limit.
    members += std::string(i == 0 ? "" : ",") + "{\"name\":\"m" + std::to_string(i) + "\",\"note\":\"" +
               std::string(1500, 'x') + "\"}";
  }
  Write("admin.json", "{\"fleet_id\":\"f\",\"sign_priv\":\"" + kKey64 + "\",\"members\":[" + members + "]}");
  auto admin = LoadAdminView(Config());
  ASSERT_TRUE(admin.has_value()) << admin.error().message();
  ASSERT_TRUE(admin->has_value());
  EXPECT_EQ((*admin)->active_members, 1000);
}

TEST_F(RolesTest, AdministratorRecord) {
  struct Case {
    std::string text;
    std::string error;  // empty: read
  };
  const Case cases[] = {
      {"{\"fleet_id\":\"f\",\"sign_priv\":\"" + kKey64 + "\",\"servers\":[{\"id\":\"s1\",\"name\":\"a\","
       "\"match_key\":\"reality:k:1\"}],\"members\":[{\"name\":\"x\"},{\"name\":\"y\",\"revoked\":true},{\"name\":\"z\","
       "\"revoked\":false}]}",
       ""},
      {"{not json", "admin.json is not valid: invalid JSON"},
      {"{\"fleet_id\":\"\",\"sign_priv\":\"" + kKey64 + "\"}", "admin.json is missing its fleet id or signing key"},
      {"{\"fleet_id\":\"f\",\"sign_priv\":\"" + kKey32 + "\"}", "admin.json is missing its fleet id or signing key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Each case replaces the file that the one before it left behind.
    Write("admin.json", c.text);
    auto admin = LoadAdminView(Config());
    if (!c.error.empty()) {
      ASSERT_FALSE(admin.has_value());
      EXPECT_EQ(admin.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(admin.has_value() && admin->has_value());
    // x has no "revoked" and z has it false, so these two count; y is revoked.
    EXPECT_EQ((*admin)->active_members, 2);
    ASSERT_EQ((*admin)->servers.size(), 1u);
    EXPECT_EQ((*admin)->servers[0].match_key, "reality:k:1");
  }
}

TEST_F(RolesTest, MemberRecord) {
  Write("member.json", "{\"fleet_id\":\"f\",\"key\":\"" + kKey32 + "\",\"sign_pub\":\"" + kKey32 +
                           "\",\"admin\":\"Ann\",\"names\":{\"s1\":\"tokyo\",\"s2\":5}}");
  auto member = LoadMemberView(Config());
  ASSERT_TRUE(member.has_value() && member->has_value());
  EXPECT_EQ((*member)->admin, "Ann");
  EXPECT_EQ((*member)->names, (std::map<std::string, std::string>{{"s1", "tokyo"}}));

  // A 64-byte key is refused where 32 bytes are wanted: the length must match exactly, not just
  // reach a minimum.
  Write("member.json", "{\"fleet_id\":\"f\",\"key\":\"" + kKey64 + "\",\"sign_pub\":\"" + kKey32 + "\"}");
  auto short_key = LoadMemberView(Config());
  ASSERT_FALSE(short_key.has_value());
  EXPECT_EQ(short_key.error().message(), "member.json is missing its fleet id or keys");

  // An array is valid JSON but not an object, and gets the same message as text that does not
  // parse.
  Write("member.json", "[]");
  EXPECT_EQ(LoadMemberView(Config()).error().message(), "member.json is not valid JSON");
}

}  // namespace
}  // namespace trelm::fleetfile
