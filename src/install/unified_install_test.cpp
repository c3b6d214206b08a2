/*
 * Runs the real install against a temporary folder standing in for the machine and checks what is
 * left on disk. The fixture writes a good bundle and a user's home, builds options that point into
 * the folder, and records owner changes and Guardian units instead of making them. Each test
 * spoils or prepares something, calls Install() and compares its message, the files and the
 * recorded calls. The tests need root, because they give files to another user and create a device
 * node.
 */
#include "install/unified_install.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/dir.h"
#include "base/file.h"
#include "install/bundle_fixture_test.h"
#include "install/menu_agent.h"

namespace trelm::install {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// Any id but 0 will do, so that the user's files can be told from root's. Owners are set by
// number, so no such account has to exist.
constexpr int kUser = 1500;

// lstat, so a link reports itself and not its target; the tests on planted links depend on this. A
// missing path fails the test but still returns a zeroed struct.
struct stat StatOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// A missing folder gives an empty set through the error code, so IsEmpty() holds for a folder that
// is absent as well as for an empty one. The set is sorted, which lets ElementsAre() ignore the
// order of the directory.
std::set<std::string> EntriesOf(const std::string& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) names.insert(entry.path().filename().string());
  return names;
}

// The whole install on a private root: every path of the machine lives under one temporary
// folder, owner changes are recorded (and the console user's ones made for real, as root).
class UnifiedInstallTest : public testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running. The home must belong to the user, as a
  // real one does, while everything else under the temporary folder belongs to root.
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "the install changes owners";
    bundle_.Write(dir_.Join("src/Trelm.app"));
    ASSERT_TRUE(base::MkdirAll(Home(), 0755));
    ASSERT_EQ(::chown(Home().c_str(), kUser, kUser), 0);
  }
  std::string Home() const { return dir_.Join("Users/alice"); }
  std::string App() const { return dir_.Join("Applications/Trelm.app"); }
  std::string Runtime() const { return dir_.Join("Library/Application Support/trelm/runtime"); }
  std::string Bridge() const { return dir_.Join("usr/local/bin/trelm"); }
  std::string Agent() const { return Home() + "/Library/LaunchAgents/com.orvane.trelm.menu.plist"; }
  // ConfigPath and Rename are left empty on purpose: the first test expects the default config
  // path, and the swap uses the system's rename. The lambdas capture the fixture, so the options
  // must not outlive it.
  UnifiedInstallOptions Options() {
    return {.BundlePath = bundle_.path,
            .AppDestination = App(),
            .RuntimeRoot = Runtime(),
            .BridgePath = Bridge(),
            .ConsoleHome = Home(),
            .ConsoleUID = kUser,
            .ConsoleGID = kUser,
            .Chown = [this](const std::string& p, int uid, int gid) -> base::Status {
              // Only recorded, so files keep root, their creator, as owner. The user's agent gets
              // its owner by another way, which the tests check with StatOf().
              owned_.push_back(fmt::format("{} {}:{}", p, uid, gid));
              return base::Ok();
            },
            .WriteGuardian = [this](std::string_view exe, std::string_view config) -> base::Status {
              guardian_.push_back(std::string(exe) + " " + std::string(config));
              return base::Ok();
            }};
  }
  // Turns the outcome into one string: empty for success, otherwise the error's message. result_
  // is set only on success, so after a failure it still holds the values of an earlier run.
  std::string Install(UnifiedInstallOptions options) {
    auto installed = UnifiedInstall(std::move(options));
    if (installed) result_ = *installed;
    return installed ? std::string() : installed.error().message();
  }
  // Nothing of the install exists: refused before any file changed.
  void ExpectNothingInstalled() {
    // SetUp() creates none of these paths. The home itself exists, so only the Library folder
    // inside it is looked for.
    EXPECT_FALSE(fs::exists(dir_.Join("Applications")));
    EXPECT_FALSE(fs::exists(dir_.Join("Library")));
    EXPECT_FALSE(fs::exists(Bridge()));
    EXPECT_FALSE(fs::exists(Home() + "/Library"));
    // guardian_ gathers calls over the whole test, so this also covers the earlier cases of a
    // loop.
    EXPECT_THAT(guardian_, IsEmpty());
  }

  base::TempDir dir_;
  testBundle bundle_;
  std::vector<std::string> owned_;
  std::vector<std::string> guardian_;
  UnifiedInstallResult result_;
};

TEST_F(UnifiedInstallTest, PutsEveryPieceInPlaceAndASecondRunConverges) {
  ASSERT_EQ(Install(Options()), "");
  EXPECT_EQ(result_.Version, "1.2.3");
  EXPECT_EQ(result_.AppPath, App());
  EXPECT_EQ(result_.RuntimeExecutable, Runtime() + "/current/trelm");
  EXPECT_TRUE(result_.BridgeReplaced);
  EXPECT_FALSE(result_.RemovedLegacyApp);

  EXPECT_EQ(base::ReadFile(App() + "/Contents/MacOS/TrelmMenu").value_or(""), "menu");
  EXPECT_EQ(StatOf(App()).st_mode & 07777, 0755u);
  // The link holds the bare version name, relative to the runtime folder, not a full path.
  EXPECT_EQ(fs::read_symlink(Runtime() + "/current").string(), "1.2.3");
  EXPECT_EQ(base::ReadFile(result_.RuntimeExecutable).value_or(""), bundle_.cli);
  EXPECT_EQ(base::ReadFile(Bridge()).value_or(""), bundle_.bridge);
  EXPECT_EQ(StatOf(Bridge()).st_mode & 07777, 0755u);
  EXPECT_THAT(owned_, Contains(Bridge() + " 0:0"));
  // Every entry of the staged copy was given to root, the stage itself last; the stage sat
  // beside the destination, so the swap was a rename within one folder.
  EXPECT_EQ(std::count_if(owned_.begin(), owned_.end(),
                          [](const std::string& line) { return line.find(".trelm-app-stage-") != std::string::npos; }),
            9);
  EXPECT_THAT(owned_, Contains(StartsWith(dir_.Join("Applications/.trelm-app-stage-"))));
  EXPECT_THAT(owned_, Not(Contains(HasSubstr("Application Support/trelm/.trelm-app-stage-"))));
  EXPECT_THAT(guardian_, ElementsAre(Bridge() + " /etc/trelm/config.yaml"));
  EXPECT_EQ(base::ReadFile(Agent()).value_or(""),
            MenuAgentPlistText(App() + "/Contents/MacOS/TrelmMenu", Home() + "/Library/Logs/trelm"));
  EXPECT_EQ(StatOf(Agent()).st_uid, static_cast<uid_t>(kUser));
  EXPECT_EQ(StatOf(Agent()).st_mode & 07777, 0644u);
  EXPECT_EQ(StatOf(Home() + "/Library/LaunchAgents").st_uid, static_cast<uid_t>(kUser));
  // Exact contents, so a stage or temporary file left beside the runtime or the application would
  // fail here.
  EXPECT_THAT(EntriesOf(dir_.Join("Library/Application Support/trelm")), ElementsAre("runtime"));
  EXPECT_THAT(EntriesOf(dir_.Join("Applications")), ElementsAre("Trelm.app"));

  // The inode numbers show whether a file was replaced: a new file renamed over the old one would
  // bring its own number, even with equal bytes.
  const auto agent_before = StatOf(Agent());
  const auto bridge_before = StatOf(Bridge());
  // Without this the launcher's owner change from the first run would still be in the list and
  // fail the check below.
  owned_.clear();
  ASSERT_EQ(Install(Options()), "");
  EXPECT_FALSE(result_.BridgeReplaced);
  EXPECT_EQ(StatOf(Agent()).st_ino, agent_before.st_ino);
  EXPECT_EQ(StatOf(Bridge()).st_ino, bridge_before.st_ino);
  EXPECT_THAT(owned_, Not(Contains(Bridge() + " 0:0")));
  EXPECT_THAT(EntriesOf(dir_.Join("Applications")), ElementsAre("Trelm.app"));
}

TEST_F(UnifiedInstallTest, ABadBundlePathIsRefusedBeforeAnythingIsRead) {
  // The first path has the right name but is relative, and the second is absolute with the wrong
  // name, so each meets just one of the two rules. Neither leads to a bundle, so getting these
  // messages instead of a read error shows that the path is judged first.
  auto options = Options();
  options.BundlePath = "src/Trelm.app";
  EXPECT_EQ(Install(options), "BundlePath 必须是绝对路径: \"src/Trelm.app\"");
  options.BundlePath = dir_.Join("src/Other.app");
  EXPECT_EQ(Install(options), "BundlePath 必须以 Trelm.app 结尾: \"" + dir_.Join("src/Other.app") + "\"");
  ExpectNothingInstalled();
}

TEST_F(UnifiedInstallTest, ABundleThatDoesNotCheckOutChangesNothing) {
  const std::string contents = bundle_.path + "/Contents";
  // Each case damages one thing in a good bundle and names a part of the message that only the
  // matching check should give.
  struct Case {
    std::string name;
    std::function<void()> spoil;
    std::string message;
  };
  const Case cases[] = {
      {"trelm-cli differs from its digest",
       [&] { ASSERT_TRUE(base::WriteFileAtomic(contents + "/Resources/trelm-cli", "tampered")); },
       "trelm-cli"},
      {"another identifier",
       [&] { ASSERT_TRUE(base::WriteFileAtomic(contents + "/Info.plist", infoPlistWith("com.other.menu"))); },
       "Info.plist CFBundleIdentifier \"com.other.menu\" 不是 \"com.orvane.trelm.menu\""},
      {"no identifier",
       [&] { ASSERT_TRUE(base::WriteFileAtomic(contents + "/Info.plist", "<plist><dict/></plist>")); },
       contents + "/Info.plist 缺少 CFBundleIdentifier"},
      {"an Info.plist of 10 MiB",
       [&] { ASSERT_TRUE(base::WriteFileAtomic(contents + "/Info.plist", std::string(10 << 20, ' '))); },
       "读取 " + contents + "/Info.plist: read " + contents + "/Info.plist: file too large"},
      {"an unknown key in release.json",
       [&] {
         // The record has a known schema version and one extra key. Only the prefix added by
         // loadVerifiedBundle() is compared, not the parser's own wording.
         ASSERT_TRUE(base::WriteFileAtomic(contents + "/Resources/release.json",
                                           "{\"schema_version\":1,\"surprise\":true}"));
       },
       "读取 release 元数据: "},
      {"a zero-byte menu executable",
       [&] { ASSERT_TRUE(base::WriteFileAtomic(contents + "/MacOS/TrelmMenu", "")); },
       "TrelmMenu 可执行文件缺失: "},
      {"a FIFO as the main program",
       [&] {
         // mkfifo fails on an existing path, so the good file has to go first. The FIFO has no
         // writer: an ordinary blocking open for reading would hang the test, so the file's type
         // must be checked before it is opened.
         fs::remove(contents + "/Resources/trelm-cli");
         ASSERT_EQ(::mkfifo((contents + "/Resources/trelm-cli").c_str(), 0644), 0);
       },
       "读取 trelm-cli: " + contents + "/Resources/trelm-cli is not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh bundle for each case, so that one case's damage can't cause the next one's failure.
    fs::remove_all(bundle_.path);
    bundle_.Write(bundle_.path);
    c.spoil();
    EXPECT_THAT(Install(Options()), HasSubstr(c.message));
    // Checked inside the loop, so a failure is reported under the name of the case that left
    // something behind.
    ExpectNothingInstalled();
  }
}

// The planted entries are extras that verification doesn't look at, so these bundles pass it and
// are refused by the copy. By then a stage may exist, so the test also checks that it is removed.
TEST_F(UnifiedInstallTest, ALinkOrADeviceInTheBundleLeavesTheStageGoneAndTheDestinationUntouched) {
  ASSERT_TRUE(base::MkdirAll(App(), 0755));
  // A marker file that isn't in the bundle: finding it alone afterwards shows that the old
  // application was neither replaced nor mixed with new files.
  ASSERT_TRUE(base::WriteFileAtomic(App() + "/previous", "old app"));
  const std::string runtime_parent = dir_.Join("Library/Application Support/trelm");
  struct Case {
    std::string name;
    std::function<void()> plant;
    std::string message;
  };
  const std::string resources = bundle_.path + "/Contents/Resources";
  const Case cases[] = {
      {"a link inside",
       [&] { fs::create_symlink("/etc/passwd", resources + "/extra"); },
       "拒绝复制符号链接: " + resources + "/extra"},
      {"a FIFO inside", [&] { ASSERT_EQ(::mkfifo((resources + "/pipe").c_str(), 0644), 0); },
       "拒绝复制特殊文件: " + resources + "/pipe"},
      {"a device inside",
       [&] { ASSERT_EQ(::mknod((resources + "/null").c_str(), S_IFCHR | 0644, makedev(1, 3)), 0); },
       "拒绝复制特殊文件: " + resources + "/null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(bundle_.path);
    bundle_.Write(bundle_.path);
    c.plant();
    EXPECT_EQ(Install(Options()), c.message);
    // The runtime is installed after the application, so a refused copy must leave nothing here.
    EXPECT_THAT(EntriesOf(runtime_parent), IsEmpty());
    EXPECT_THAT(EntriesOf(App()), ElementsAre("previous"));
    EXPECT_THAT(EntriesOf(dir_.Join("Applications")), ElementsAre("Trelm.app"));
  }

  // The bundle folder itself a link to a good bundle.
  fs::remove_all(bundle_.path);
  // Write() moves bundle_.path to the new place, which the link below then points at.
  bundle_.Write(dir_.Join("real/Trelm.app"));
  ASSERT_TRUE(base::MkdirAll(dir_.Join("link"), 0755));
  fs::create_symlink(bundle_.path, dir_.Join("link/Trelm.app"));
  auto options = Options();
  options.BundlePath = dir_.Join("link/Trelm.app");
  // The link is named Trelm.app and so passes the name rule, and verification reads good files
  // through it. The message comes from the copy, which refuses a link even as the top folder.
  EXPECT_EQ(Install(options), "拒绝复制符号链接: " + dir_.Join("link/Trelm.app"));
  EXPECT_THAT(EntriesOf(App()), ElementsAre("previous"));
}

// Source and destination are the same path, as when the installed application runs the install
// itself. The same inode shows that the folder wasn't swapped, and the single owner change, the
// launcher's, shows that no entry was staged.
TEST_F(UnifiedInstallTest, InstallingFromTheDestinationItselfCopiesNothing) {
  bundle_.Write(App());
  const auto before = StatOf(App());
  auto options = Options();
  options.BundlePath = App();
  ASSERT_EQ(Install(options), "");
  EXPECT_EQ(result_.AppPath, App());
  EXPECT_EQ(StatOf(App()).st_ino, before.st_ino);
  EXPECT_THAT(owned_, ElementsAre(Bridge() + " 0:0"));
}

TEST_F(UnifiedInstallTest, AnEqualLauncherKeepsItsOwnerAndMode) {
  ASSERT_TRUE(base::MkdirAll(dir_.Join("usr/local/bin"), 0755));
  // Mode 0700 and the user as owner both differ from what a rewritten launcher gets, 0755 and
  // root, so either one would reveal a rewrite.
  ASSERT_TRUE(base::WriteFileAtomic(Bridge(), bundle_.bridge, {.mode = 0700}));
  ASSERT_EQ(::chown(Bridge().c_str(), kUser, kUser), 0);
  ASSERT_EQ(Install(Options()), "");
  EXPECT_FALSE(result_.BridgeReplaced);
  EXPECT_EQ(StatOf(Bridge()).st_mode & 07777, 0700u);
  EXPECT_EQ(StatOf(Bridge()).st_uid, static_cast<uid_t>(kUser));
}

TEST_F(UnifiedInstallTest, WithoutAConsoleUserNoAgentIsWritten) {
  auto options = Options();
  // An empty home is the switch for the per-user steps. The home folder still exists on disk, so a
  // Library inside it could only come from this install.
  options.ConsoleHome = "";
  ASSERT_EQ(Install(options), "");
  EXPECT_FALSE(result_.RemovedLegacyApp);
  EXPECT_FALSE(fs::exists(Home() + "/Library"));
}

TEST_F(UnifiedInstallTest, AnExistingAgentsFolderKeepsItsOwnerAndTheOlderAgentGoes) {
  // Made by root here, so it belongs to uid 0. In the first test the install creates this folder
  // itself and gives it to the user; one that already exists must keep its owner.
  ASSERT_TRUE(base::MkdirAll(Home() + "/Library/LaunchAgents", 0755));
  ASSERT_TRUE(base::WriteFileAtomic(Home() + "/Library/LaunchAgents/com.legacy.trelm.menu.plist", "<plist/>"));
  ASSERT_EQ(Install(Options()), "");
  EXPECT_EQ(StatOf(Home() + "/Library/LaunchAgents").st_uid, 0u);
  // One exact entry covers both halves: the new agent is there and the older one is gone.
  EXPECT_THAT(EntriesOf(Home() + "/Library/LaunchAgents"), ElementsAre("com.orvane.trelm.menu.plist"));
  EXPECT_EQ(StatOf(Agent()).st_uid, static_cast<uid_t>(kUser));
}

// The same copy is tried twice and only its identifier changes between the runs, so the identifier
// alone decides whether it is removed. The path and folder name match in both runs and must not be
// enough.
TEST_F(UnifiedInstallTest, APerUserCopyGoesOnlyWhenItIsTheMenuApplication) {
  const std::string copy = Home() + "/Applications/Trelm.app";
  testBundle other;
  other.Write(copy);
  ASSERT_TRUE(base::WriteFileAtomic(copy + "/Contents/Info.plist", infoPlistWith("com.other.menu")));
  ASSERT_EQ(Install(Options()), "");
  EXPECT_FALSE(result_.RemovedLegacyApp);
  // The program inside is checked too, so a copy emptied but not removed would be noticed.
  EXPECT_TRUE(fs::exists(copy + "/Contents/MacOS/TrelmMenu"));

  ASSERT_TRUE(base::WriteFileAtomic(copy + "/Contents/Info.plist", infoPlistWith("com.orvane.trelm.menu")));
  ASSERT_EQ(Install(Options()), "");
  EXPECT_TRUE(result_.RemovedLegacyApp);
  EXPECT_FALSE(fs::exists(copy));
}

TEST_F(UnifiedInstallTest, LinksTheUserPlantsNeverLeadRootOutOfTheHome) {
  // A root-owned canary the agent's name points at, and the per-user copy as a link to the
  // installed application.
  ASSERT_TRUE(base::MkdirAll(dir_.Join("root-only"), 0700));
  const std::string canary = dir_.Join("root-only/canary");
  ASSERT_TRUE(base::WriteFileAtomic(canary, "root's bytes", {.mode = 0600}));
  ASSERT_TRUE(base::MkdirAll(Home() + "/Library/LaunchAgents", 0755));
  // Writing through this link as root would overwrite the canary, so the install has to put a new
  // file in the link's place.
  fs::create_symlink(canary, Agent());
  ASSERT_TRUE(base::MkdirAll(Home() + "/Applications", 0755));
  // The link dangles now, but by the time the per-user copy is looked for it leads to the
  // application just installed, with the right identifier. Following it would delete that
  // application.
  fs::create_symlink(App(), Home() + "/Applications/Trelm.app");

  ASSERT_EQ(Install(Options()), "");
  EXPECT_EQ(base::ReadFile(canary).value_or(""), "root's bytes");
  // Owner and mode are checked besides the bytes, because a chown or chmod that followed the link
  // would change the canary without touching its content.
  EXPECT_EQ(StatOf(canary).st_uid, 0u);
  EXPECT_EQ(StatOf(canary).st_mode & 07777, 0600u);
  // StatOf() doesn't follow links, so a regular file here means the link itself was replaced.
  EXPECT_TRUE(S_ISREG(StatOf(Agent()).st_mode));
  EXPECT_EQ(StatOf(Agent()).st_uid, static_cast<uid_t>(kUser));
  EXPECT_FALSE(result_.RemovedLegacyApp);
  EXPECT_TRUE(fs::exists(App() + "/Contents/MacOS/TrelmMenu"));

  // The agents folder itself a link to a root-owned folder: refused, nothing written there.
  fs::remove_all(Home() + "/Library/LaunchAgents");
  // Now the parent folder is the link, so replacing the last component would no longer help: the
  // new file would land in the root-owned folder.
  fs::create_symlink(dir_.Join("root-only"), Home() + "/Library/LaunchAgents");
  EXPECT_THAT(Install(Options()), StartsWith("建目录 " + Home() + "/Library/LaunchAgents: "));
  // The canary alone rules out a stray temporary file as well as a finished agent.
  EXPECT_THAT(EntriesOf(dir_.Join("root-only")), ElementsAre("canary"));
  EXPECT_EQ(StatOf(dir_.Join("root-only")).st_uid, 0u);
}

TEST_F(UnifiedInstallTest, AFailedFinalRenamePutsThePreviousApplicationBack) {
  ASSERT_TRUE(base::MkdirAll(App(), 0755));
  ASSERT_TRUE(base::WriteFileAtomic(App() + "/previous", "old app"));
  auto options = Options();
  options.Rename = [](const std::string& from, const std::string& to) -> base::Status {
    // Only a rename out of the stage fails, which is the step that puts the new application in
    // place. Others go to the system, so the previous application can really be moved aside and
    // back.
    if (from.find(".trelm-app-stage-") != std::string::npos) {
      return base::Fail(base::Error("cross-device link"));
    }
    if (::rename(from.c_str(), to.c_str()) != 0) return base::Fail(base::ErrnoError(errno));
    return base::Ok();
  };
  EXPECT_EQ(Install(options), "落位 App 到 " + App() + ": cross-device link");
  EXPECT_THAT(EntriesOf(App()), ElementsAre("previous"));
  // The single entry shows that both the stage and the name the old application was set aside
  // under are gone.
  EXPECT_THAT(EntriesOf(dir_.Join("Applications")), ElementsAre("Trelm.app"));
  EXPECT_THAT(EntriesOf(dir_.Join("Library/Application Support/trelm")), IsEmpty());
  // The failure stops the install before the runtime step, so no version was installed or made
  // current.
  EXPECT_FALSE(fs::exists(Runtime()));
}

}  // namespace
}  // namespace trelm::install
