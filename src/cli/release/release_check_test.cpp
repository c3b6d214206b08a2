/*
 * Tests the availability check without a network: the version comparison through AvailabilityOf,
 * the two look-ups through lambdas in releaseLookups, and the choice of installed version through
 * small functions that succeed, come back blank or fail. Each table row is one call with its
 * expected result.
 */
#include "cli/release/release_check.h"

#include <gtest/gtest.h>

namespace trelm::cli {
namespace {

TEST(ReleaseCheckTest, AnUpdateIsAvailableOnlyUpwardOrOverADevelopmentBuild) {
  struct Case {
    std::string current, latest;
    bool available;
  };
  // The v0.10.0 rows fail if parts are compared as text, where "10" sorts before "9". A latest
  // that is empty or has a suffix is never offered, even over "dev". "v0.5.21-local" is neither a
  // release nor one of the development names, so nothing counts as newer than it.
  const std::vector<Case> cases = {
      {"v0.5.21", "v0.5.22", true},  {"v0.5.21", "v0.5.21", false}, {"v0.5.21", "v0.5.20", false},
      {"v0.9.9", "v0.10.0", true},   {"v0.10.0", "v0.9.9", false},  {"v0.5.21", "v1.0.0", true},
      {"dev", "v0.5.21", true},      {"unknown", "v0.5.21", true},  {"", "v0.5.21", true},
      {"v0.5.21", "", false},        {"dev", "", false},            {"v0.5.21", "v0.5.22-rc1", false},
      {"v0.5.21-local", "v0.5.22", false},
  };
  for (const auto& c : cases) {
    const auto availability = AvailabilityOf(c.current, c.latest);
    EXPECT_EQ(availability.Available, c.available) << c.current << " -> " << c.latest;
    // Both versions come back exactly as given, also when they are not of the release form.
    EXPECT_EQ(availability.Current, c.current);
    EXPECT_EQ(availability.Latest, c.latest);
    EXPECT_TRUE(availability.Verified);
  }
}

TEST(ReleaseCheckTest, TheTagThenItsVerifiedManifestAndAnyFailureIsTheError) {
  std::string asked_tag;
  releaseLookups site{
      .LatestTag = [](const base::Context& ctx) -> base::Result<std::string> {
        // The look-up must receive a context with a deadline, which CheckReleaseAvailability adds
        // before its first call.
        EXPECT_TRUE(ctx.Deadline().has_value()) << "the 15 s client";
        return std::string("v0.6.0");
      },
      .VerifiedManifestVersion = [&](const base::Context&, const std::string& tag) -> base::Result<std::string> {
        // Recorded to show that the tag from the first look-up is the one the manifest is asked
        // for.
        asked_tag = tag;
        return std::string("v0.6.0");
      },
  };
  auto checked = CheckReleaseAvailability(base::Context::Background(), site, "v0.5.21");
  ASSERT_TRUE(checked);
  EXPECT_EQ(asked_tag, "v0.6.0");
  EXPECT_TRUE(checked->Available);

  // Only the second look-up is replaced, so the tag still succeeds and the error can come from
  // nowhere but the manifest.
  site.VerifiedManifestVersion = [](const base::Context&, const std::string&) -> base::Result<std::string> {
    return base::Fail(base::Error("verify update manifest: bad signature"));
  };
  auto refused = CheckReleaseAvailability(base::Context::Background(), site, "v0.5.21");
  ASSERT_FALSE(refused);
  // The message arrives as the look-up gave it, with no prefix added.
  EXPECT_EQ(refused.error().message(), "verify update manifest: bad signature");
}

TEST(ReleaseCheckTest, TheInstalledRuntimeVersionWinsOverTheProgramsWhenItNamesOne) {
  struct Case {
    std::function<base::Result<std::string>()> runtime;
    std::string compared;
  };
  // In order: a version with blanks around it is trimmed, a blank one is ignored, an error is
  // ignored, and an empty std::function is not called. The last three fall back to the program's
  // "v0.5.21".
  const std::vector<Case> cases = {
      {[] { return base::Result<std::string>(" v0.5.22 \n"); }, "v0.5.22"},
      {[] { return base::Result<std::string>("  "); }, "v0.5.21"},
      {[]() -> base::Result<std::string> { return base::Fail(base::Error("trelm runtime not installed")); }, "v0.5.21"},
      {nullptr, "v0.5.21"},
  };
  for (const auto& c : cases) EXPECT_EQ(updateCheckInstalledVersion("v0.5.21", c.runtime), c.compared);
}

}  // namespace
}  // namespace trelm::cli
