/*
 * Runs ReplacePairingManagers against a trust store file in a temporary directory and checks which
 * key ids remain, in which order, and what happens when the store is full or its file unreadable.
 */
#include <gtest/gtest.h>

#include "base/file.h"
#include "guardian/pairing/lan_routes.h"

namespace trelm::guardian {
namespace {

lan::LanTrustEntry Entry(std::string id, std::string role, std::string source = "pairing") {
  return {.KeyID = std::move(id), .Key = "AA==", .Role = std::move(role), .Source = std::move(source)};
}

std::vector<std::string> IDs(lan::LanTrustStore& store) {
  std::vector<std::string> ids;
  auto entries = store.List();
  EXPECT_TRUE(entries);
  // A failed List is reported above and yields an empty vector, as there is no value to read.
  if (entries) {
    for (const auto& e : *entries) ids.push_back(e.KeyID);
  }
  return ids;
}

TEST(ReplacePairingManagers, KeepsViewersAndManagersFromElsewhere) {
  base::TempDir dir;
  ConfigEditLock edits;
  lan::LanTrustStore store(dir.Join("router-trust.json"), edits);
  for (auto e : {Entry("m1", "manager"), Entry("v1", "viewer"), Entry("m2", "manager", "fleet"),
                 Entry("m3", "manager")}) {
    ASSERT_TRUE(store.Add(e));
  }
  // m1 and m3 go as managers from pairing, m2 stays because its source is fleet, and m4 is
  // appended.
  ASSERT_TRUE(ReplacePairingManagers(store, Entry("m4", "manager")));
  EXPECT_EQ(IDs(store), (std::vector<std::string>{"v1", "m2", "m4"}));
  // v1 goes by its key id although it is a viewer, m4 as a pairing manager.
  ASSERT_TRUE(ReplacePairingManagers(store, Entry("v1", "manager")));
  EXPECT_EQ(IDs(store), (std::vector<std::string>{"m2", "v1"})) << "the same key id moves to the end";
}

TEST(ReplacePairingManagers, AppliesNoLimitAndLeavesABrokenFileAlone) {
  base::TempDir dir;
  ConfigEditLock edits;
  lan::LanTrustStore store(dir.Join("router-trust.json"), edits);
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(store.Add(Entry("v" + std::to_string(i), "viewer")));
  // Add refuses the seventeenth entry, yet the replacement below brings the store to 17.
  EXPECT_FALSE(store.Add(Entry("v16", "viewer")));
  ASSERT_TRUE(ReplacePairingManagers(store, Entry("m", "manager")));
  EXPECT_EQ(IDs(store).size(), 17u);

  ASSERT_TRUE(base::WriteFileAtomic(store.path(), "{not a list"));
  EXPECT_FALSE(ReplacePairingManagers(store, Entry("m", "manager")));
  EXPECT_EQ(*base::ReadFile(store.path()), "{not a list");
}

}  // namespace
}  // namespace trelm::guardian
