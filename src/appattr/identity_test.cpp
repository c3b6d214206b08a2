/*
 * Checks the name and bundle taken from a path, and the background rule with and without a reader.
 * The reader is a lambda with fixed answers, so no bundle has to exist on disk.
 */
#include "appattr/identity.h"

#include <gtest/gtest.h>

namespace trelm::appattr {
namespace {

TEST(Identity, DisplayNameAndBundlePath) {
  struct Case {
    const char* path;
    const char* name;
    const char* bundle;
  } cases[] = {
      {"/Applications/Example.app/Contents/MacOS/example", "Example", "/Applications/Example.app"},
      {"/Applications/Outer.app/Contents/Helpers/Inner.app/Contents/MacOS/inner", "Outer",
       "/Applications/Outer.app"},
      {"/Applications/Example.app", "Example", "/Applications/Example.app"},
      {"  /usr/libexec/daemon \n", "daemon", ""},
      {"/usr/bin/tool", "tool", ""},
      {"/usr/lib/", "lib", ""},
      {"/", "/", ""},
      {".app", ".", ".app"},
      {".app/x", ".", ".app"},
      {"", "", ""},
  };
  // Each row goes through both functions. The nested row expects Outer from both, and the ".app"
  // rows show the "." that an empty base name becomes.
  for (const Case& c : cases) {
    EXPECT_EQ(DisplayName(c.path), c.name) << c.path;
    EXPECT_EQ(BundlePath(c.path), c.bundle) << c.path;
  }
}

TEST(Identity, ExecIsBackground) {
  // Covers each flag alone, no flag set, and no answer at all for an unknown bundle.
  const BundleFlagReader reader = [](std::string_view bundle) -> std::optional<BundleFlags> {
    if (bundle == "/A/Agent.app") return BundleFlags{.UIElement = true};
    if (bundle == "/A/Daemon.app") return BundleFlags{.BackgroundOnly = true};
    if (bundle == "/A/Plain.app") return BundleFlags{};
    return std::nullopt;
  };
  EXPECT_FALSE(ExecIsBackground("", reader));
  // A path outside a bundle is decided before the reader is needed, so a null one is enough.
  EXPECT_TRUE(ExecIsBackground("/usr/bin/tool", nullptr));
  // The same path is background once the reader can report its flag, as the next check shows.
  EXPECT_FALSE(ExecIsBackground("/A/Agent.app/Contents/MacOS/a", nullptr));
  EXPECT_TRUE(ExecIsBackground("/A/Agent.app/Contents/MacOS/a", reader));
  EXPECT_TRUE(ExecIsBackground("/A/Daemon.app/Contents/MacOS/d", reader));
  EXPECT_FALSE(ExecIsBackground("/A/Plain.app/Contents/MacOS/p", reader));
  EXPECT_FALSE(ExecIsBackground("/A/Unreadable.app/Contents/MacOS/u", reader));
}

}  // namespace
}  // namespace trelm::appattr
