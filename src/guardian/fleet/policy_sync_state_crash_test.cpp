// The pusher rewrites its state after every push; a Guardian killed during that write must
// leave the map before it or the map after it, whole, or it would push again what the phone
// already has, or never push what it lacks.
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "base/file.h"
#include "guardian/fleet/policy_pusher.h"
#include "guardian/update/test_crash_tracer.h"

namespace trelm::guardian {
namespace {

const std::map<std::string, std::string> kBefore = {{"0123456789abcdef0123456789abcdef", std::string(64, 'a')}};
const std::map<std::string, std::string> kAfter = {{"0123456789abcdef0123456789abcdef", std::string(64, 'b')},
                                                   {"fedcba9876543210fedcba9876543210", std::string(64, 'c')}};

TEST(PolicySyncStateCrash, AKillAtEachDiskChangeOfTheWriteLeavesTheOldMapOrTheNewWhole) {
  base::TempDir dir;
  const std::string path = dir.Join("policy-sync.json");
  int crashes = 0;
  for (int n = 1; n < 1000; ++n) {
    ASSERT_TRUE(detail::savePolicySyncState(path, kBefore).has_value());
    const auto killed = testing::KilledAt(
        n, {{'w', [&] { return detail::savePolicySyncState(path, kAfter).has_value(); }}});
    const auto loaded = detail::loadPolicySyncState(path);
    if (!killed) {
      EXPECT_EQ(loaded, kAfter);
      break;
    }
    ++crashes;
    EXPECT_TRUE(loaded == kBefore || loaded == kAfter) << "killed at disk change " << n << ": "
                                                       << base::ReadFile(path).value_or("(unreadable)");
  }
  // The temporary file's creation, its bytes, its mode and the rename at least.
  EXPECT_GE(crashes, 4);
}

}  // namespace
}  // namespace trelm::guardian
