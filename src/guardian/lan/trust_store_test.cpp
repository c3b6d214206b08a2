#include "guardian/lan/trust_store.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "base/json_writer.h"
#include "base/time_text.h"
#include "guardian/lan/log_capture.h"

namespace trelm::guardian::lan {
namespace {

using ::testing::HasSubstr;

TEST(LanKeyIDTest, IsTheFirstEightDigestBytesInLowerCaseHex) {
  EXPECT_EQ(LanKeyID("spki"), "6feecc8c16c5551d");
  EXPECT_EQ(LanKeyID(""), "e3b0c44298fc1c14");
}

LanTrustEntry Entry(std::string id, std::string name = "") {
  return {.KeyID = std::move(id), .Key = "a2V5", .Role = "manager", .Source = "pairing", .Name = std::move(name),
          .AddedAt = base::ParseRFC3339("2026-12-16T01:02:03.5Z")->time};
}

std::vector<std::string> IDs(const std::vector<LanTrustEntry>& entries) {
  std::vector<std::string> ids;
  for (const auto& e : entries) ids.push_back(e.KeyID);
  return ids;
}

class TrustStoreTest : public ::testing::Test {
 protected:
  base::TempDir dir_;
  std::string path_ = dir_.Join("router-trust.json");
  ConfigEditLock edits_;
  LanTrustStore store_{path_, edits_};
};

TEST_F(TrustStoreTest, TheFileIsAnIndentedListInOrderOfAddition) {
  ASSERT_TRUE(store_.Add(Entry("00000000000000aa", "Pixel")));
  ASSERT_TRUE(store_.Add(Entry("00000000000000bb")));
  EXPECT_EQ(base::ReadFile(path_).value_or(""),
            "[\n"
            "  {\n"
            "    \"key_id\": \"00000000000000aa\",\n"
            "    \"key\": \"a2V5\",\n"
            "    \"role\": \"manager\",\n"
            "    \"source\": \"pairing\",\n"
            "    \"name\": \"Pixel\",\n"
            "    \"added_at\": \"2026-12-16T01:02:03.5Z\"\n"
            "  },\n"
            "  {\n"
            "    \"key_id\": \"00000000000000bb\",\n"
            "    \"key\": \"a2V5\",\n"
            "    \"role\": \"manager\",\n"
            "    \"source\": \"pairing\",\n"
            "    \"added_at\": \"2026-12-16T01:02:03.5Z\"\n"
            "  }\n"
            "]");
  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The public form has whole seconds and never the key.
  EXPECT_EQ(base::json::Encode(ToJson(Entry("00000000000000aa", "Pixel").Public())).value_or(""),
            R"({"key_id":"00000000000000aa","role":"manager","source":"pairing","name":"Pixel","added_at":"2026-12-16T01:02:03Z"})");
  auto [found, ok] = store_.Find("00000000000000bb");
  ASSERT_TRUE(ok);
  EXPECT_EQ(found.AddedAt, Entry("x").AddedAt);
}

TEST_F(TrustStoreTest, HoldsSixteenKeysAndReplacesAKeyAddedAgain) {
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(store_.Add(Entry(fmt::format("{:016x}", i))));
  const std::string full = base::ReadFile(path_).value_or("");
  auto refused = store_.Add(Entry("ffffffffffffffff"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "trust list is full");
  EXPECT_EQ(base::ReadFile(path_).value_or(""), full);

  ASSERT_TRUE(store_.Add(Entry(fmt::format("{:016x}", 3), "again")));
  auto listed = store_.List();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 16u);
  EXPECT_EQ(listed->back().KeyID, fmt::format("{:016x}", 3));
  EXPECT_EQ(listed->back().Name, "again");
  EXPECT_EQ(IDs(*listed)[3], fmt::format("{:016x}", 4));
}

TEST_F(TrustStoreTest, AMissingFileTrustsNobodyWithoutAnError) {
  auto listed = store_.List();
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_TRUE(listed->empty());
  EXPECT_FALSE(store_.Find("00000000000000aa").second);
  auto removed = store_.Remove("00000000000000aa");
  ASSERT_TRUE(removed);
  EXPECT_FALSE(*removed);
  // Nothing to remove writes nothing.
  EXPECT_FALSE(base::ReadFile(path_));
}

TEST_F(TrustStoreTest, ABrokenFileFailsClosedAndIsNeverOverwritten) {
  for (const std::string broken : {"{\"key_id\":\"00000000000000aa\"}", "[{\"key_id\": 5}]", "not json", "[{}] x"}) {
    ASSERT_TRUE(base::WriteFileAtomic(path_, broken));
    LogCapture log;
    EXPECT_FALSE(store_.Find("00000000000000aa").second) << broken;
    EXPECT_THAT(log.Text(), HasSubstr("guardian_lan_trust_unreadable path=" + path_ + " err="));
    EXPECT_THAT(log.Text(), HasSubstr("(trusting nobody)"));
    EXPECT_FALSE(store_.Add(Entry("00000000000000aa")));
    EXPECT_FALSE(store_.Remove("00000000000000aa"));
    EXPECT_FALSE(store_.List());
    EXPECT_EQ(base::ReadFile(path_).value_or(""), broken);
  }
}

TEST_F(TrustStoreTest, ReadingIgnoresUnknownKeysAndRemoveDropsTheEntry) {
  ASSERT_TRUE(base::WriteFileAtomic(
      path_, R"([{"key_id":"00000000000000aa","key":"a2V5","role":"viewer","source":"pairing","added_at":"2026-12-16T09:02:03+08:00","extra":1},
                 {"key_id":"00000000000000bb","key":"a2V5","role":"manager","source":"pairing","added_at":"2026-12-16T01:02:03Z"}])"));
  auto [viewer, found] = store_.Find("00000000000000aa");
  ASSERT_TRUE(found);
  EXPECT_EQ(viewer.Role, "viewer");
  EXPECT_EQ(viewer.AddedAt, base::ParseRFC3339("2026-12-16T01:02:03Z")->time);
  auto removed = store_.Remove("00000000000000aa");
  ASSERT_TRUE(removed);
  EXPECT_TRUE(*removed);
  auto listed = store_.List();
  ASSERT_TRUE(listed);
  EXPECT_EQ(IDs(*listed), std::vector<std::string>{"00000000000000bb"});
}

}  // namespace
}  // namespace trelm::guardian::lan
