/*
 * Checks the comparison by itself, then the two-step lookup through a site made of lambdas, so no
 * network is needed. The last case runs the site the program is built with and pins its error
 * text.
 */
#include "cli/release_check.h"

#include <gtest/gtest.h>

namespace trelm::cli {
namespace {

// The rows cover both ways to get false: equal versions, and an empty latest version even though
// it differs from "v0.5.21".
TEST(ReleaseCheckTest, AnUpdateIsAvailableWhenTheManifestNamesAnotherOrTheCurrentIsUnknown) {
  struct Case {
    std::string current, latest;
    bool available;
  };
  const std::vector<Case> cases = {
      {"v0.5.21", "v0.5.22", true}, {"v0.5.21", "v0.5.21", false}, {"dev", "v0.5.21", true},
      {"unknown", "v0.5.21", true}, {"", "v0.5.21", true},         {"v0.5.21", "", false},
  };
  for (const auto& c : cases) {
    const auto availability = AvailabilityOf(c.current, c.latest);
    EXPECT_EQ(availability.Available, c.available) << c.current << " -> " << c.latest;
    EXPECT_EQ(availability.Current, c.current);
    EXPECT_EQ(availability.Latest, c.latest);
    EXPECT_TRUE(availability.Verified);
  }
}

// One site object serves both halves: first both callbacks succeed, then the manifest step is
// replaced by one that fails while the tag step still works.
TEST(ReleaseCheckTest, TheTagThenItsVerifiedManifestAndAnyFailureIsTheError) {
  std::string asked_tag;
  ReleaseSite site{
      .LatestTag = [](const base::Context& ctx) -> base::Result<std::string> {
        // The caller passes a background context, which has no deadline, so one seen here must
        // have been added by the check.
        EXPECT_TRUE(ctx.Deadline().has_value()) << "the 15 s client";
        return std::string("v0.6.0");
      },
      .VerifiedManifestVersion = [&](const base::Context&, const std::string& tag) -> base::Result<std::string> {
        asked_tag = tag;
        return std::string("v0.6.0");
      },
  };
  auto checked = CheckReleaseAvailability(base::Context::Background(), site, "v0.5.21");
  ASSERT_TRUE(checked);
  EXPECT_EQ(asked_tag, "v0.6.0");
  EXPECT_TRUE(checked->Available);

  site.VerifiedManifestVersion = [](const base::Context&, const std::string&) -> base::Result<std::string> {
    return base::Fail(base::Error("verify update manifest: bad signature"));
  };
  auto refused = CheckReleaseAvailability(base::Context::Background(), site, "v0.5.21");
  ASSERT_FALSE(refused);
  // The callback's message has to come through unchanged, with no prefix added.
  EXPECT_EQ(refused.error().message(), "verify update manifest: bad signature");

  auto here = checkLatestReleaseAvailability(base::Context::Background());
  ASSERT_FALSE(here);
  EXPECT_EQ(here.error().message(), "looking up the latest version: no release site is configured in this build");
}

}  // namespace
}  // namespace trelm::cli
