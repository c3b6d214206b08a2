/*
 * Tests which runtime layouts the resolver accepts and the exact message it gives for the others.
 * Most tests describe a layout as a Case, a change made to a freshly installed fake tree, and hand
 * it to Check, which resolves the executable and compares path or error. Since the messages name
 * the path and the rule, they show which step refused, not just that one did. The last test calls
 * the single-path check directly to fix the order of its rules.
 */
#include "bridge/resolve.h"

#include <string>

#include <gtest/gtest.h>

#include "bridge/fake_sys_test.h"

namespace trelm::bridge {
namespace {

const std::string kRoot(kRuntimeRoot);
const std::string kVersion = kRoot + "/v1";
const std::string kExecutable = kVersion + "/trelm";

// An installed runtime as the installer leaves it: everything root's, 0755, "current" -> v1.
FakeTree Installed() {
  FakeTree tree;
  // The link is relative, as the resolver demands of "current"; an absolute one is refused even
  // when it names this same version.
  tree.Dir(kVersion).File(kExecutable).Link(kRoot + "/current", "v1");
  return tree;
}

// One layout to try. The change gets a tree of its own, so cases do not affect each other and may
// stand in any order.
struct Case {
  std::string name;
  std::function<void(FakeTree&)> change;
  std::string failure;  // empty: accepted
};

// The accepted path matters only when failure is empty. It differs from the default when a link on
// the way moves the version folder itself, not when only the program is a link.
void Check(const Case& c, const std::string& accepted_path = kExecutable) {
  FakeTree tree = Installed();
  c.change(tree);
  auto resolved = ResolveExecutable(kRuntimeRoot, tree.sys());
  if (c.failure.empty()) {
    // A failed ASSERT leaves only this function, so the caller's loop still runs the other cases;
    // it also keeps the next line from reading a path that is not there.
    ASSERT_TRUE(resolved) << c.name << ": " << resolved.error().message();
    EXPECT_EQ(*resolved, accepted_path) << c.name;
    return;
  }
  ASSERT_FALSE(resolved) << c.name;
  EXPECT_EQ(resolved.error().message(), c.failure) << c.name;
}

TEST(ResolveExecutableTest, TheRuntimeAsInstalledIsAccepted) {
  Check({"installed", [](FakeTree&) {}, ""});
}

TEST(ResolveExecutableTest, RefusesWhatTheChecksOfTheVersionAndItsProgramFind) {
  // The start of a message tells the step. "runtime current missing" comes from looking at the
  // link or walking it: a dangling link to v9 exists and is relative, so it fails only when the
  // walk looks for v9. "escapes" means the walk ended outside the root: "../.." leads from the
  // root to /Library/Application Support. "runtime path" names one entry that broke a rule.
  const Case cases[] = {
      {"no root", [](FakeTree& t) { t.Remove(kRoot); },
       "runtime root missing: lstat " + kRoot + ": no such file or directory"},
      {"no current", [](FakeTree& t) { t.Remove(kRoot + "/current"); },
       "runtime current missing: lstat " + kRoot + "/current: no such file or directory"},
      {"dangling current", [](FakeTree& t) { t.Link(kRoot + "/current", "v9"); },
       "runtime current missing: lstat " + kRoot + "/v9: no such file or directory"},
      {"current two levels up", [](FakeTree& t) { t.Link(kRoot + "/current", "../.."); },
       "runtime current escapes " + kRoot},
      {"current at a sibling with the root's name as prefix",
       [](FakeTree& t) {
         // The link leads to <root>-evil/v1, which begins with the root's text without lying
         // inside it. The resolver compares with a slash at the end, and "runtime-evil/v1/" does
         // not begin with "runtime/".
         t.Dir(kRoot + "-evil/v1").File(kRoot + "-evil/v1/trelm").Link(kRoot + "/current", "../runtime-evil/v1");
       },
       "runtime current escapes " + kRoot},
      {"current absolute outside", [](FakeTree& t) { t.Dir("/opt/v1").File("/opt/v1/trelm").Link(kRoot + "/current", "/opt/v1"); },
       "runtime current " + kRoot + "/current is an absolute link"},
      {"version folder 0775", [](FakeTree& t) { t.Dir(kVersion, 0775); },
       "runtime path " + kVersion + " is group/other writable"},
      {"version folder a user's", [](FakeTree& t) { t.Dir(kVersion, 0755, 501); },
       "runtime path " + kVersion + " not owned by root"},
      {"current at a file", [](FakeTree& t) { t.File(kRoot + "/file").Link(kRoot + "/current", "file"); },
       "runtime path " + kRoot + "/file wrong type"},
      {"no program", [](FakeTree& t) { t.Remove(kExecutable); },
       "runtime path " + kExecutable + " missing: lstat " + kExecutable + ": no such file or directory"},
      {"program 0644", [](FakeTree& t) { t.File(kExecutable, 0644); }, "runtime path " + kExecutable + " not executable"},
      {"program 0775", [](FakeTree& t) { t.File(kExecutable, 0775); },
       "runtime path " + kExecutable + " is group/other writable"},
      {"program 0757", [](FakeTree& t) { t.File(kExecutable, 0757); },
       "runtime path " + kExecutable + " is group/other writable"},
      {"program of user 501", [](FakeTree& t) { t.File(kExecutable, 0755, 501); },
       "runtime path " + kExecutable + " not owned by root"},
      {"program without a status record", [](FakeTree& t) { t.WithoutStatus(kExecutable); },
       "runtime path " + kExecutable + " not owned by root"},
      {"program a folder", [](FakeTree& t) { t.Remove(kExecutable).Dir(kExecutable); },
       "runtime path " + kExecutable + " wrong type"},
      {"program a FIFO", [](FakeTree& t) { t.Fifo(kExecutable); }, "runtime path " + kExecutable + " not a regular file"},
      {"program linked to a user's file", [](FakeTree& t) { t.File("/tmp/mine", 0755, 501).Link(kExecutable, "/tmp/mine"); },
       "runtime path " + kExecutable + " not owned by root"},
  };
  // In the last case the walk passes, since it leaves the file at the end to its caller. The check
  // after it follows the link and finds user 501, but names the path it was given, so the message
  // shows the program's path and not /tmp/mine.
  for (const auto& c : cases) Check(c);
}

TEST(ResolveExecutableTest, RefusesAFolderOnTheWayThatAUserCouldChange) {
  // The version and its program stay root's in these cases; one folder above them, or above a
  // link's target, is at fault. The sticky bit earns no exception: 01777 still has the write bits
  // in 0022. The walk goes from / downwards, so the message names the first folder that breaks a
  // rule.
  const Case cases[] = {
      {"group-writable root", [](FakeTree& t) { t.Dir(kRoot, 0775); }, "runtime path " + kRoot + " is group/other writable"},
      {"user-owned root", [](FakeTree& t) { t.Dir(kRoot, 0755, 501); }, "runtime path " + kRoot + " not owned by root"},
      {"user-owned parent", [](FakeTree& t) { t.Dir("/Library/Application Support", 0755, 501); },
       "runtime path /Library/Application Support not owned by root"},
      {"sticky world-writable parent", [](FakeTree& t) { t.Dir("/Library", 01777); },
       "runtime path /Library is group/other writable"},
      {"group-writable /", [](FakeTree& t) { t.Dir("/", 0775); }, "runtime path / is group/other writable"},
      {"program linked into a folder a user owns",
       [](FakeTree& t) { t.Dir("/Users/u", 0755, 501).File("/Users/u/bin/trelm").Link(kExecutable, "/Users/u/bin/trelm"); },
       "runtime path /Users/u not owned by root"},
      {"program linked into a world-writable folder",
       [](FakeTree& t) { t.Dir("/tmp", 01777).File("/tmp/trelm").Link(kExecutable, "/tmp/trelm"); },
       "runtime path /tmp is group/other writable"},
  };
  for (const auto& c : cases) Check(c);
}

// Every shape a way to the program can take: links in any place of it, relative and
// absolute, folders and files, loops, and "..". A link is only as safe as the folder that
// holds it, so every folder the way passes through is checked, not only the end's.
TEST(ResolveExecutableTest, WalksEveryLinkOnTheWayAndRefusesOneAUserCouldRepoint) {
  // The lambdas that use this path capture it by reference, so it must outlive both lists of
  // cases.
  const std::string v2 = kRoot + "/v2";
  const Case refused[] = {
      {"program linked through a link in a user's folder",
       [](FakeTree& t) {
         // The far end, /usr/bin/id, is root's, so checking only the end would accept it. The walk
         // meets /Library/hostile before it reads the link inside, and stops there.
         t.Dir("/Library/hostile", 0755, 65534).File("/usr/bin/id").Link("/Library/hostile/lnk", "/usr/bin/id")
             .Dir(kRoot + "/vlink").Link(kRoot + "/vlink/trelm", "/Library/hostile/lnk").Link(kRoot + "/current", "vlink");
       },
       "runtime path /Library/hostile not owned by root"},
      {"program linked through a link in a world-writable folder",
       [](FakeTree& t) { t.Dir("/tmp", 01777).File("/usr/bin/id").Link("/tmp/lnk", "/usr/bin/id").Link(kExecutable, "/tmp/lnk"); },
       "runtime path /tmp is group/other writable"},
      {"version folder a link into a user's folder",
       [](FakeTree& t) {
         // The program is removed before its folder so that the folder's name is free for the
         // link. Four ".." climb from the root folder through trelm, Application Support and
         // Library to /, and the rest leads into the user's folder.
         t.Dir("/Users/u", 0755, 501).Dir("/Users/u/v1").File("/Users/u/v1/trelm").Remove(kExecutable).Remove(kVersion)
             .Link(kVersion, "../../../../Users/u/v1");
       },
       "runtime path /Users/u not owned by root"},
      {"current relative but through a user's folder and back",
       [](FakeTree& t) {
         // The way ends back at the installed version, so neither the check for an absolute
         // "current" nor the one for escaping would object. Only the folder holding the second
         // link gives it away.
         t.Dir("/Users/u", 0755, 501).Link("/Users/u/lnk", kVersion).Link(kRoot + "/current", "../../../../Users/u/lnk");
       },
       "runtime path /Users/u not owned by root"},
      {"current absolute at its own version", [](FakeTree& t) { t.Link(kRoot + "/current", kVersion); },
       "runtime current " + kRoot + "/current is an absolute link"},
      {"current absolute through a user's link",
       [](FakeTree& t) { t.Dir("/Users/u", 0755, 501).Link("/Users/u/lnk", kVersion).Link(kRoot + "/current", "/Users/u/lnk"); },
       "runtime current " + kRoot + "/current is an absolute link"},
      {"root a link into a user's folder",
       [](FakeTree& t) {
         // Builds a complete runtime elsewhere, then clears the installed one from the inside out
         // so that a link can take the root's place. The link's target is absolute, so the walk
         // starts again from / and checks /Volumes/data on its way.
         t.Dir("/Volumes/data", 0755, 501).Dir("/Volumes/data/runtime/v1").File("/Volumes/data/runtime/v1/trelm")
             .Link("/Volumes/data/runtime/current", "v1").Remove(kExecutable).Remove(kVersion).Remove(kRoot + "/current")
             .Remove(kRoot).Link(kRoot, "/Volumes/data/runtime");
       },
       "runtime path /Volumes/data not owned by root"},
      {"root a link held in a world-writable folder",
       [](FakeTree& t) {
         // The reverse of the case before: the target's folders are root's, but the folder that
         // holds the link is open to all, so anyone could replace the link.
         t.Dir("/Volumes/data/runtime/v1").File("/Volumes/data/runtime/v1/trelm").Link("/Volumes/data/runtime/current", "v1")
             .Remove(kExecutable).Remove(kVersion).Remove(kRoot + "/current").Remove(kRoot)
             .Dir("/Library/Application Support/trelm", 0777).Link(kRoot, "/Volumes/data/runtime");
       },
       "runtime path /Library/Application Support/trelm is group/other writable"},
      {"\"..\" after a link leaves from the link's target",
       [](FakeTree& t) {
         // vlink leads to /opt/x, so ".." means /opt and the result is /opt/v1. Shortening the
         // text "vlink/../v1" to "v1" without reading the link would give the installed version
         // and wrongly accept it.
         t.Dir("/opt/x").Dir("/opt/v1").File("/opt/v1/trelm").Link(kRoot + "/vlink", "/opt/x")
             .Link(kRoot + "/current", "vlink/../v1");
       },
       "runtime current escapes " + kRoot},
      {"links in a loop",
       [](FakeTree& t) { t.Link(kRoot + "/current", "loop").Link(kRoot + "/loop", "current"); },
       "runtime current missing: lstat " + kRoot + "/current: too many levels of symbolic links"},
      {"a file where a folder should be", [](FakeTree& t) { t.Link(kRoot + "/current", "v1/trelm/x"); },
       "runtime current missing: lstat " + kExecutable + ": not a directory"},
      {"program a dangling link", [](FakeTree& t) { t.Remove(kExecutable).Link(kExecutable, "gone"); },
       "runtime path " + kExecutable + " missing: lstat " + kVersion + "/gone: no such file or directory"},
  };
  // In the loop case the two links take turns, "current" on the odd steps and "loop" on the even
  // ones. The limit is 40, so the 41st link is refused, which is why the message names "current".
  // For "v1/trelm/x", the walk finds a file while "x" is still to come, and names that file.
  for (const auto& c : refused) Check(c);

  const Case accepted[] = {
      {"version folder a relative link to another version", [&](FakeTree& t) {
         // The walk goes from current to v1 to v2, so the version folder it returns is v2 and the
         // accepted path changes with it.
         t.Dir(v2).File(v2 + "/trelm").Remove(kExecutable).Remove(kVersion).Link(kVersion, "v2");
       }, ""},
      {"program a relative link to another version's", [&](FakeTree& t) {
         // Here the version folder stays v1. The link's target is walked and checked, but the path
         // returned is the link's own.
         t.Dir(v2).File(v2 + "/trelm").Link(kExecutable, "../v2/trelm");
       }, ""},
      {"program a chain of links through root's folders", [](FakeTree& t) {
         // The second link is relative to the folder that holds it: from /usr/local,
         // "../libexec/trelm" is /usr/libexec/trelm.
         t.File("/usr/libexec/trelm").Link("/usr/local/lnk", "../libexec/trelm").Link(kExecutable, "/usr/local/lnk");
       }, ""},
  };
  // The expected path is chosen by how the case's name begins, so renaming a case can change what
  // it expects.
  for (const auto& c : accepted) Check(c, c.name.starts_with("version folder") ? v2 + "/trelm" : kExecutable);
}

TEST(ResolveExecutableTest, FollowsLinksThatStayWithRoot) {
  // Only the version folder has to lie inside the root; its program may be a link to a place
  // outside, as long as that way is root's.
  Check({"program linked to root's executable elsewhere",
         [](FakeTree& t) { t.File("/usr/local/libexec/trelm").Link(kExecutable, "/usr/local/libexec/trelm"); }, ""});
  // The "." is skipped, v1 is entered, ".." leaves it and v1 is entered again, which ends at the
  // same folder as the plain link.
  Check({"current to a version by a longer way", [](FakeTree& t) { t.Link(kRoot + "/current", "./v1/../v1"); }, ""});

  // Starts from an empty tree instead of the installed one, because the root itself must be a link
  // here. "current" is then looked up in the folder the root leads to, and its "v2" counts from
  // there.
  FakeTree moved;
  moved.Dir("/Volumes/data/runtime/v2").File("/Volumes/data/runtime/v2/trelm")
      .Link("/Volumes/data/runtime/current", "v2")
      .Link(kRoot, "/Volumes/data/runtime");
  auto resolved = ResolveExecutable(kRuntimeRoot, moved.sys());
  ASSERT_TRUE(resolved) << resolved.error().message();
  EXPECT_EQ(*resolved, "/Volumes/data/runtime/v2/trelm") << "the resolved path is what runs";
}

// The entries break several rules at once, so the message that appears shows which rule is tested
// first: type, write bits, execute bit, owner.
TEST(RequireRootOwnedTest, ChecksInTheOrderOfThePath) {
  FakeTree tree;
  tree.File("/x/file", 0666, 501).Dir("/x/dir", 0777, 501);
  const Sys sys = tree.sys();
  EXPECT_EQ(requireRootOwned(sys, "/x/file", true, false).error().message(), "runtime path /x/file wrong type");
  EXPECT_EQ(requireRootOwned(sys, "/x/dir", false, true).error().message(), "runtime path /x/dir wrong type");
  EXPECT_EQ(requireRootOwned(sys, "/x/file", false, true).error().message(),
            "runtime path /x/file is group/other writable");
  // With the write bits gone the next rule shows: 0644 has no execute bit. When no executable is
  // asked for, that rule is skipped and the owner, 501, is what remains.
  tree.File("/x/file", 0644, 501);
  EXPECT_EQ(requireRootOwned(tree.sys(), "/x/file", false, true).error().message(), "runtime path /x/file not executable");
  EXPECT_EQ(requireRootOwned(tree.sys(), "/x/file", false, false).error().message(),
            "runtime path /x/file not owned by root");
  // The parent of both entries passes, so the refusals above concern the entries themselves; this
  // check looks at one path and not at the folders above it.
  EXPECT_TRUE(requireRootOwned(tree.sys(), "/x", true, false));
}

}  // namespace
}  // namespace trelm::bridge
