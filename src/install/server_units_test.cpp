/*
 * Runs the unit functions against a temporary directory and a recording shell script in place of
 * systemctl, so the machine's own units stay untouched. The fixture passes both through a
 * serverUnitHost; the script appends its arguments to a "calls" file, and the tests compare that
 * file, the returned message and the unit directory with what an operation should leave behind.
 * The script only appends, so a test that wants one step's calls alone removes the file first.
 * Unit texts are compared with golden files, and the written units are also given to
 * systemd-analyze, which the machine running the tests must have.
 */
#include "install/server_units.h"

#include <sys/stat.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "base/process.h"
#include "base/strings.h"
#include "trelm_test_paths.h"

namespace trelm::install {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// A golden file that cannot be read turns into a text no unit has, so the comparison itself fails
// and shows why.
std::string Golden(std::string_view name) {
  return base::ReadFile(std::string(TRELM_SOURCE_DIR) + "/src/install/testdata/" + std::string(name))
      .value_or("missing golden file");
}

// A systemctl that records its arguments, one call a line, and fails the calls whose first
// argument is listed in "fail".
class ServerUnitsTest : public testing::Test {
 protected:
  // The script records the call before it decides the exit code, so failed calls are listed too.
  // "grep -qx" matches a whole line of "fail" against the first argument; while that file does not
  // exist, grep fails silently and the script exits 0. Mode 0755 is what lets it be executed.
  void SetUp() override {
    ASSERT_TRUE(base::WriteFileAtomic(
        host_.systemctl,
        "#!/bin/sh\necho \"$*\" >> " + dir_.Join("calls") + "\n"
        "grep -qx \"$1\" " + dir_.Join("fail") + " 2>/dev/null && exit 1\nexit 0\n",
        {.mode = 0755}));
    ASSERT_TRUE(fs::create_directory(host_.unit_dir));
  }
  // A "calls" file that does not exist reads as no calls, and the empty piece after the last line
  // feed is dropped.
  std::vector<std::string> Calls() {
    auto text = base::ReadFile(dir_.Join("calls")).value_or("");
    std::vector<std::string> lines;
    for (auto line : base::Split(text, "\n")) {
      if (!line.empty()) lines.emplace_back(line);
    }
    return lines;
  }
  // Writes the whole file anew, so only the command named last fails: Fail("daemon-reload") after
  // Fail("disable") lets disable succeed again.
  void Fail(std::string_view command) {
    ASSERT_TRUE(base::WriteFileAtomic(dir_.Join("fail"), std::string(command) + "\n"));
  }
  std::string Unit(std::string_view service) { return host_.unit_dir + "/" + std::string(service); }
  // Success becomes the empty string, so a single comparison checks the outcome and prints the
  // error's text when it is not the expected one.
  std::string Message(const base::Status& status) { return status ? std::string() : status.error().message(); }

  base::TempDir dir_;
  // Must stay declared after dir_, since its initializer calls dir_.Join and members are
  // initialized in declaration order. The "system" directory itself is made in SetUp.
  serverUnitHost host_{.unit_dir = dir_.Join("system"), .systemctl = dir_.Join("systemctl")};
};

// The share's unit comes from the same function as the server's and differs by its exec line:
// there "100%25-alpha.yaml" has to appear as "100%%25-alpha.yaml", because systemd reads "%" as
// the start of a specifier.
TEST(ServerUnitTextTest, TheThreeUnitsByteForByte) {
  EXPECT_EQ(ServerUnitText("/usr/local/bin/trelm serve -c /etc/trelm/server.yaml"),
            Golden("trelm-server.service"));
  // A "%" is doubled, so systemd runs the very line it was given.
  EXPECT_EQ(ServerUnitText("/usr/local/bin/trelm serve -c /etc/trelm/shares/100%25-alpha.yaml"),
            Golden("trelm-share-alpha.service"));
  EXPECT_EQ(SyncStoreUnitText("/usr/local/bin/trelm server sync-store"),
            Golden("trelm-sync-store.service"));
}

TEST_F(ServerUnitsTest, EachOperationRunsItsSystemctlCommand) {
  struct Case {
    std::string name;
    std::function<base::Status()> run;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"EnableServer", [&] { return enableServerAt(host_); }, {"enable --now trelm-server.service"}},
      {"DisableServer", [&] { return disableServerAt(host_); }, {"disable --now trelm-server.service"}},
      {"RestartServer", [&] { return restartServerAt(host_); }, {"restart trelm-server.service"}},
      {"EnableShare", [&] { return enableShareAt(host_, "alpha"); }, {"enable --now trelm-share-alpha.service"}},
      {"EnableSyncStore", [&] { return enableSyncStoreAt(host_); }, {"enable --now trelm-sync-store.service"}},
      {"UninstallServer", [&] { return uninstallServerAt(host_); },
       {"disable --now trelm-server.service", "daemon-reload"}},
      {"UninstallShare", [&] { return uninstallShareAt(host_, "alpha"); },
       {"disable --now trelm-share-alpha.service", "daemon-reload"}},
      {"UninstallSyncStore", [&] { return uninstallSyncStoreAt(host_); },
       {"disable --now trelm-sync-store.service", "daemon-reload"}},
  };
  // The uninstall cases need their unit on disk, as an uninstall without one calls no systemctl.
  // The enable, disable and restart cases do not depend on these files.
  for (const char* unit : {"trelm-server.service", "trelm-share-alpha.service", "trelm-sync-store.service"}) {
    ASSERT_TRUE(base::WriteFileAtomic(Unit(unit), "[Unit]\n"));
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Leaves each case only its own calls to compare. In the first round there is no file yet,
    // which fs::remove reports as false and not as an error.
    fs::remove(dir_.Join("calls"));
    EXPECT_EQ(Message(c.run()), "");
    EXPECT_EQ(Calls(), c.calls);
  }
  // The three uninstalls have each removed their own unit file, which the recorded calls alone
  // would not show.
  EXPECT_TRUE(fs::is_empty(host_.unit_dir));
}

// A unit that is not installed is nothing to remove: systemctl is not asked, so the host that
// never turned sync on hears no "does not exist" from it.
TEST_F(ServerUnitsTest, UninstallingAUnitThatIsNotThereAsksNothing) {
  // Only the server's unit exists, so the sync store and share uninstalls that follow find nothing
  // to remove.
  ASSERT_TRUE(base::WriteFileAtomic(Unit("trelm-server.service"), "[Unit]\n"));
  EXPECT_EQ(Message(uninstallSyncStoreAt(host_)), "");
  EXPECT_EQ(Message(uninstallShareAt(host_, "never")), "");
  EXPECT_THAT(Calls(), IsEmpty());
  EXPECT_EQ(Message(uninstallServerAt(host_)), "");
  // The second uninstall finds the file gone and still succeeds; the single disable and reload
  // pair expected below shows that it asked systemctl nothing.
  EXPECT_EQ(Message(uninstallServerAt(host_)), "");
  EXPECT_THAT(Calls(), ElementsAre("disable --now trelm-server.service", "daemon-reload"));
}

TEST_F(ServerUnitsTest, EveryWriteReplacesTheUnitWholeAndReloads) {
  ASSERT_EQ(Message(writeServerUnitAt(host_, "/bin/true serve -c /etc/trelm/server.yaml")), "");
  struct stat first{};
  // The inode is noted before the same text is written again, for the comparison further down.
  ASSERT_EQ(::stat(Unit("trelm-server.service").c_str(), &first), 0);
  ASSERT_EQ(Message(writeServerUnitAt(host_, "/bin/true serve -c /etc/trelm/server.yaml")), "");
  ASSERT_EQ(Message(writeShareUnitAt(host_, "alpha", "/bin/true serve -c /etc/trelm/shares/a%b.yaml")), "");
  ASSERT_EQ(Message(writeSyncStoreUnitAt(host_, "/bin/true server sync-store")), "");
  // Four writes give four reloads, although the second write did not change the unit's text.
  EXPECT_THAT(Calls(), ElementsAre("daemon-reload", "daemon-reload", "daemon-reload", "daemon-reload"));
  struct stat second{};
  ASSERT_EQ(::stat(Unit("trelm-server.service").c_str(), &second), 0);
  // A rename puts a new file under the old name, hence another inode; writing into the existing
  // file would keep the number. The old file still exists while the new one is created, so its
  // number cannot be reused for it.
  EXPECT_NE(second.st_ino, first.st_ino);
  // The mask drops the file type bits that st_mode also carries and leaves the permission bits.
  EXPECT_EQ(second.st_mode & 07777, 0644u);
  EXPECT_TRUE(serverUnitInstalledAt(host_));

  std::vector<std::string> names;
  // Directory order is unspecified, hence the sort. The exact list also shows that no temporary
  // file was left beside the units.
  for (const auto& entry : fs::directory_iterator(host_.unit_dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_THAT(names, ElementsAre("trelm-server.service", "trelm-share-alpha.service", "trelm-sync-store.service"));
  // systemd itself reads each unit as written.
  for (const auto& name : names) {
    // "--man=no" leaves out the check that documented man pages exist, and Combined keeps the
    // analyzer's complaints for the failure message.
    base::ProcessSpec verify{.path = "systemd-analyze", .args = {"verify", "--man=no", Unit(name)}};
    verify.Combined();
    auto ran = base::RunProcess(base::Context::Background(), std::move(verify));
    ASSERT_TRUE(ran) << ran.error().message();
    EXPECT_TRUE(ran->Success()) << name << ": " << ran->output;
  }
}

// A line feed in a share name or an exec line would start a further directive in the unit, such as
// the ExecStartPre used here, so both are refused before a file is touched. The messages show the
// control characters escaped. Enabling and uninstalling check the share name as well, since it
// becomes part of the service name.
TEST_F(ServerUnitsTest, ABadShareNameOrExecLineWritesNothingAndRunsNoSystemctl) {
  struct Case {
    std::function<base::Status()> run;
    std::string message;
  };
  const Case cases[] = {
      {[&] { return writeShareUnitAt(host_, "../x", "/bin/true"); }, "invalid share name \"../x\""},
      {[&] { return writeShareUnitAt(host_, "a b", "/bin/true"); }, "invalid share name \"a b\""},
      {[&] { return writeShareUnitAt(host_, ".hidden", "/bin/true"); }, "invalid share name \".hidden\""},
      {[&] { return writeShareUnitAt(host_, "", "/bin/true"); }, "invalid share name \"\""},
      {[&] { return writeShareUnitAt(host_, "x\nExecStartPre=/bin/sh", "/bin/true"); },
       "invalid share name \"x\\nExecStartPre=/bin/sh\""},
      {[&] { return enableShareAt(host_, "../x"); }, "invalid share name \"../x\""},
      {[&] { return uninstallShareAt(host_, "a b"); }, "invalid share name \"a b\""},
      {[&] { return writeServerUnitAt(host_, "/bin/true\nExecStartPre=/bin/sh"); },
       "exec line holds a control character: \"/bin/true\\nExecStartPre=/bin/sh\""},
      {[&] { return writeSyncStoreUnitAt(host_, "/bin/true\tx"); },
       "exec line holds a control character: \"/bin/true\\tx\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Message(c.run()), c.message);
  }
  EXPECT_TRUE(fs::is_empty(host_.unit_dir));
  // unit_dir is "system" inside dir_, so "../x" taken from there would lead to this path.
  EXPECT_FALSE(fs::exists(dir_.Join("x")));
  EXPECT_THAT(Calls(), IsEmpty());
}

TEST_F(ServerUnitsTest, FailuresNameTheStep) {
  // Without the directory the unit cannot be opened for writing, so the error names the unit's
  // path and no reload follows. Only the start of the message is compared, as the rest comes from
  // the failed open.
  fs::remove(host_.unit_dir);
  EXPECT_THAT(Message(writeServerUnitAt(host_, "/bin/true")),
              StartsWith("写 " + Unit("trelm-server.service") + "(需 root): open "));
  EXPECT_THAT(Calls(), IsEmpty());

  ASSERT_TRUE(fs::create_directory(host_.unit_dir));
  Fail("daemon-reload");
  // The unit is already in place when the reload fails, and it stays there: the server uninstall
  // at the end of this test relies on it.
  EXPECT_EQ(Message(writeServerUnitAt(host_, "/bin/true")), "systemctl daemon-reload: exit status 1");

  // An uninstall whose disable fails: only the reload counts.
  ASSERT_TRUE(base::WriteFileAtomic(Unit("trelm-share-alpha.service"), "[Unit]\n"));
  Fail("disable");
  fs::remove(dir_.Join("calls"));
  EXPECT_EQ(Message(uninstallShareAt(host_, "alpha")), "");
  EXPECT_THAT(Calls(), ElementsAre("disable --now trelm-share-alpha.service", "daemon-reload"));
  Fail("daemon-reload");
  // This error proves that the unit left by the earlier write was found, because an absent unit
  // would have given success without a call.
  EXPECT_EQ(Message(uninstallServerAt(host_)), "systemctl daemon-reload: exit status 1");
  // The file is gone even though the reload after its removal failed.
  EXPECT_FALSE(serverUnitInstalledAt(host_));
}

}  // namespace
}  // namespace trelm::install
