/*
 * Drives retireMenuHelperWith through its outcomes with a scripted launchd and removal functions
 * that record their calls. Each row sets what exists, whether the daemon is loaded and which step
 * fails, then states the outcome, the commands run and the removals attempted. No real daemon or
 * file is involved.
 */
#include "install/retire_helper.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "install/scripted_launchd_test.h"

namespace trelm::install {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(RetireMenuHelperTest, EachOutcomeAndWhatRanForIt) {
  struct Case {
    std::string name;
    bool plist, dir, loaded;
    std::string loaded_failure, bootout_failure, remove_plist_failure, remove_dir_failure;
    std::string outcome;
    // The commands passed to Run; the Loaded query is counted separately in prints.
    std::vector<std::string> ran;
    std::vector<std::string> removed;
  };
  const std::string bootout = "bootout system/com.orvane.trelm.helper";
  // The first row says loaded and still expects no command, since with both files absent launchd
  // is not even asked. In "the plist stays" the folder is missing from the removals because the
  // failure ended the run first.
  const Case cases[] = {
      {"neither there", false, false, true, "", "", "", "", "absent", {}, {}},
      {"only the folder, not loaded", false, true, false, "", "", "", "", "retired", {}, {"plist", "dir"}},
      {"loaded", true, true, true, "", "", "", "", "retired", {bootout}, {"plist", "dir"}},
      {"the query fails", true, false, false, "launchctl print: exit status 3", "", "", "",
       "skipped:launchctl_failed", {}, {}},
      {"the bootout fails", true, false, true, "", "Boot-out failed: 5", "", "",
       "skipped:launchctl_failed", {bootout}, {}},
      {"the plist stays", true, true, false, "", "", "remove: operation not permitted", "",
       "skipped:remove_failed", {}, {"plist"}},
      {"the folder stays", true, true, false, "", "", "", "remove: directory not empty",
       "skipped:remove_failed", {}, {"plist", "dir"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedLaunchd launchd;
    launchd.loaded["com.orvane.trelm.helper"] = {c.loaded};
    if (!c.loaded_failure.empty()) launchd.loaded_failures["com.orvane.trelm.helper"] = c.loaded_failure;
    // Failures are looked up by the whole joined command line, so the key must equal the expected
    // bootout text exactly.
    if (!c.bootout_failure.empty()) launchd.failures[bootout] = {c.bootout_failure};
    std::vector<std::string> removed;
    const auto remover = [&](std::string what, std::string failure) {
      return [&removed, what, failure]() -> base::Status {
        // Recorded before the failure is decided, so a failed removal is listed as well. The
        // strings are captured by copy because the returned function outlives this call's
        // parameters.
        removed.push_back(what);
        if (failure.empty()) return base::Ok();
        return base::Fail(base::Error(failure));
      };
    };
    auto got = retireMenuHelperWith(
        base::Context::Background(),
        {.PlistExists = [&] { return c.plist; },
         .DirExists = [&] { return c.dir; },
         .RemovePlist = remover("plist", c.remove_plist_failure),
         .RemoveDir = remover("dir", c.remove_dir_failure),
         .Control = &launchd});
    EXPECT_EQ(got.outcome, c.outcome);
    EXPECT_EQ(got.failure.has_value(), c.outcome.starts_with("skipped:"));
    EXPECT_EQ(launchd.ran, c.ran);
    EXPECT_EQ(removed, c.removed);
    // One query at most: the loaded state is not asked again after the bootout.
    EXPECT_EQ(launchd.prints, c.outcome == "absent" ? 0 : 1);
  }
}

}  // namespace
}  // namespace trelm::install
