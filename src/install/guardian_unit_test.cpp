/*
 * Tests how the Guardian's unit is enabled, unloaded and written, how its logs are prepared, and
 * how the older Core units are removed. The launchctl tests use a scripted launchd: a test sets
 * the answers to the loaded queries and the commands that fail, then compares the commands that
 * ran, in order. The file tests work in temporary directories, with recording or failing functions
 * in place of the owner and mode changes, so they do not need root. Messages are mostly compared
 * in full, so rewording an error in the code means changing it here too.
 */
#include "install/guardian_unit.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <filesystem>
#include <deque>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/dir.h"
#include "base/file.h"
#include "base/strings.h"
#include "base/system_error.h"
#include "install/legacy_unit.h"
#include "install/scripted_launchd_test.h"

namespace trelm::install {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Each is one launchctl command with its words joined by single blanks, the form in which the
// scripted launchd records commands and looks up failures. They must match what
// guardianEnableCommands builds.
constexpr char kEnable[] = "enable system/com.orvane.trelm.guard";
constexpr char kBootstrap[] = "bootstrap system /Library/LaunchDaemons/com.orvane.trelm.guard.plist";
constexpr char kKickstart[] = "kickstart -k system/com.orvane.trelm.guard";

// Starts each test with a property list on disk, because enabling stops at its first check without
// one. The scripted launchd reports the job as not loaded unless a test says otherwise.
class EnableGuardianTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(base::WriteFileAtomic(plist_, "<plist/>")); }
  base::Status Enable(bool ready) {
    return enableGuardianWithControl(base::Context::Background(), launchd_, plist_,
                                     [ready] { return ready; });
  }
  // Must stay ahead of plist_, whose initialiser uses it: members are initialised in the order of
  // their declaration.
  base::TempDir dir_;
  std::string plist_ = dir_.Join("com.orvane.trelm.guard.plist");
  ScriptedLaunchd launchd_;
};

TEST_F(EnableGuardianTest, ThePlanFollowsWhatLaunchdHasAndWhetherTheSocketAnswers) {
  struct Case {
    bool loaded, ready;
    std::vector<std::string> want;
  };
  // The last two rows differ only in whether the socket answers and want the same commands, as
  // that answer matters only for a loaded job.
  for (const Case& c : std::vector<Case>{{true, true, {}},
                                         {true, false, {kKickstart}},
                                         {false, false, {kEnable, kBootstrap, kKickstart}},
                                         {false, true, {kEnable, kBootstrap, kKickstart}}}) {
    // All cases share one scripted launchd, so the commands of the case before have to go first.
    launchd_.ran.clear();
    launchd_.loaded[std::string(kGuardianLabel)] = {c.loaded};
    ASSERT_TRUE(Enable(c.ready));
    EXPECT_EQ(launchd_.ran, c.want) << c.loaded << c.ready;
  }
}

TEST_F(EnableGuardianTest, AFailedCommandAfterWhichTheJobIsLoadedEndsThePlanSuccessfully) {
  // One answer for each query in turn: not loaded when the plan is chosen, loaded when launchd is
  // asked again after enable has failed. Bootstrap and kickstart are then skipped.
  launchd_.loaded[std::string(kGuardianLabel)] = {false, true};
  launchd_.failures[kEnable] = {"Operation already in progress"};
  ASSERT_TRUE(Enable(false));
  EXPECT_THAT(launchd_.ran, ElementsAre(kEnable));
}

TEST_F(EnableGuardianTest, NoSuchServiceRunsThePlanOnceMoreFromItsStart) {
  // Bootstrap fails once, with a text that marks the service as absent although its capitals
  // differ from launchctl's usual ones. The second run gets past bootstrap and fails at kickstart
  // with "boom", which ends the attempt: five commands in all.
  launchd_.failures[kBootstrap] = {"Could Not Find Service \"x\""};
  launchd_.failures[kKickstart] = {"boom"};
  auto enabled = Enable(false);
  ASSERT_FALSE(enabled);
  EXPECT_THAT(launchd_.ran, ElementsAre(kEnable, kBootstrap, kEnable, kBootstrap, kKickstart));
  // The message names the command that failed in the second run first, and the one that caused
  // that run in brackets.
  EXPECT_THAT(enabled.error().message(),
              testing::StartsWith(std::string("launch Guardian with launchctl ") + kKickstart +
                                  " (after " + kBootstrap + " reported no such service): "));
}

TEST_F(EnableGuardianTest, AnyOtherFailureNamesTheCommand) {
  // This text does not say that the service is absent, so the plan is not run again and kickstart
  // is not reached.
  launchd_.failures[kBootstrap] = {"Bootstrap failed: 5: Input/output error"};
  auto enabled = Enable(false);
  ASSERT_FALSE(enabled);
  EXPECT_EQ(enabled.error().message(),
            std::string("launch Guardian with launchctl ") + kBootstrap + ": launchctl " +
                kBootstrap + ": exit status 5: Bootstrap failed: 5: Input/output error");
  EXPECT_THAT(launchd_.ran, ElementsAre(kEnable, kBootstrap));
}

TEST_F(EnableGuardianTest, WithoutThePropertyListLaunchdIsNotAsked) {
  // Takes the real path instead of plist_, so the test needs a machine on which the Guardian is
  // not installed.
  auto enabled = enableGuardianWithControl(base::Context::Background(), launchd_,
                                           std::string(kGuardianPlistPath), [] { return true; });
  ASSERT_FALSE(enabled);
  EXPECT_EQ(enabled.error().message(),
            "Guardian launchd service is not installed at "
            "/Library/LaunchDaemons/com.orvane.trelm.guard.plist");
  // Not even a loaded query is made: the file check comes before launchd is asked.
  EXPECT_EQ(launchd_.prints, 0);
  EXPECT_THAT(launchd_.ran, IsEmpty());
}

TEST(BootoutGuardianTest, AJobThatStaysLoadedIsPolledTwentyTimesThenLetGo) {
  ScriptedLaunchd launchd;
  // The last answer of the list holds for all later queries, so this job stays loaded however
  // often it is polled.
  launchd.loaded[std::string(kGuardianLabel)] = {true};
  int waits = 0;
  ASSERT_TRUE(bootoutGuardianWithControlAndWait(base::Context::Background(), launchd,
                                                [&](const base::Context&) { ++waits; }));
  // Twenty polls find the job loaded and each is followed by a wait. The call still succeeds,
  // because the bootout itself was accepted.
  EXPECT_EQ(waits, 20);
  EXPECT_THAT(launchd.ran, ElementsAre("bootout system/com.orvane.trelm.guard"));
}

TEST(BootoutGuardianTest, AFailedBootoutOfAJobThatIsThenGoneSucceeds) {
  ScriptedLaunchd launchd;
  // The first answer lets the bootout run, the second is given after it has failed and turns the
  // failure into success.
  launchd.loaded[std::string(kGuardianLabel)] = {true, false};
  launchd.failures["bootout system/com.orvane.trelm.guard"] = {"Boot-out failed: 5"};
  EXPECT_TRUE(bootoutGuardianWithControlAndWait(base::Context::Background(), launchd,
                                                [](const base::Context&) {}));
}

TEST(BootoutGuardianTest, WhatLaunchdAnswersDecidesWhatRunsAndTheOutcome) {
  constexpr char kBootout[] = "bootout system/com.orvane.trelm.guard";
  struct Case {
    std::string name;
    std::deque<bool> loaded;
    std::string query_failure;
    bool bootout_fails = false;
    bool ended = false;
    std::vector<std::string> ran;
    int waits = 0;
    std::string failure;
  };
  // Answers are used up one per query. With true, true, true, false the first goes to the query
  // before the bootout, the next two to polls that each lead to a wait, and the last ends the
  // loop: two waits. A poll that finds the job gone at once gives none.
  const Case cases[] = {
      {.name = "not loaded", .loaded = {false}},
      {.name = "gone at the first poll", .loaded = {true, false}, .ran = {kBootout}},
      {.name = "gone after two waits", .loaded = {true, true, true, false}, .ran = {kBootout}, .waits = 2},
      {.name = "the token ended: no polls", .loaded = {true}, .ended = true, .ran = {kBootout}},
      {.name = "the query fails",
       .query_failure = "launchd is busy",
       .failure = "inspect Guardian launchd service: launchd is busy"},
      {.name = "a failed bootout of a job still loaded",
       .loaded = {true},
       .bootout_fails = true,
       .ran = {kBootout},
       .failure = "bootout Guardian launchd service: launchctl bootout system/com.orvane.trelm.guard: "
                  "exit status 5: Boot-out failed: 5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedLaunchd launchd;
    launchd.loaded[std::string(kGuardianLabel)] = c.loaded;
    if (!c.query_failure.empty()) launchd.loaded_failures[std::string(kGuardianLabel)] = c.query_failure;
    if (c.bootout_fails) launchd.failures[kBootout] = {"Boot-out failed: 5"};
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    // Cancelled before the call, so the loop condition is false from the start. The bootout still
    // runs, since ctx.Done() is checked only for the polling.
    if (c.ended) cancel();
    int waits = 0;
    const auto done = bootoutGuardianWithControlAndWait(ctx, launchd, [&](const base::Context&) { ++waits; });
    // An empty failure in the table stands for success, so one comparison covers both outcomes.
    EXPECT_EQ(done ? "" : done.error().message(), c.failure);
    EXPECT_EQ(launchd.ran, c.ran);
    EXPECT_EQ(waits, c.waits);
  }
}

TEST_F(EnableGuardianTest, AFailedQueryStopsBeforeAnyCommand) {
  // The probe would answer, but without knowing whether the job is loaded no plan can be chosen,
  // so the error is returned first.
  launchd_.loaded_failures[std::string(kGuardianLabel)] = "launchd is busy";
  auto enabled = Enable(true);
  ASSERT_FALSE(enabled);
  EXPECT_EQ(enabled.error().message(), "inspect Guardian launchd service: launchd is busy");
  EXPECT_THAT(launchd_.ran, IsEmpty());
}

// The marks are found inside longer output and in any case. The input/output error must not match:
// runGuardianEnablePlan would take it for a missing service and run the whole plan again.
TEST(LaunchdLabelAbsentTest, TheMarksInAnyCase) {
  EXPECT_TRUE(launchdLabelAbsent("Bad request.\nCould not find service \"x\" in domain"));
  EXPECT_TRUE(launchdLabelAbsent("SERVICE IS DISABLED"));
  EXPECT_TRUE(launchdLabelAbsent("Boot-out failed: 3: No such process"));
  EXPECT_FALSE(launchdLabelAbsent("Bootstrap failed: 5: Input/output error"));
}

// Compares the whole document, so an added key, a new order or a changed indent shows. The
// ampersand in the config path is the one character here that has to come out escaped.
TEST(GuardianPlistTest, TheDocumentLineByLine) {
  EXPECT_EQ(GuardianPlistText("/usr/local/bin/trelm", "/etc/trelm/a&b.yaml"),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n"
            "<dict>\n"
            "  <key>Label</key>\n"
            "  <string>com.orvane.trelm.guard</string>\n"
            "  <key>ProgramArguments</key>\n"
            "  <array>\n"
            "    <string>/usr/local/bin/trelm</string>\n"
            "    <string>guardian</string>\n"
            "    <string>--config</string>\n"
            "    <string>/etc/trelm/a&amp;b.yaml</string>\n"
            "    <string>--listen-dns</string>\n"
            "    <string>127.0.0.1:53</string>\n"
            "  </array>\n"
            "  <key>UserName</key>\n"
            "  <string>root</string>\n"
            "  <key>GroupName</key>\n"
            "  <string>wheel</string>\n"
            "  <key>RunAtLoad</key>\n"
            "  <true/>\n"
            "  <key>KeepAlive</key>\n"
            "  <true/>\n"
            "  <key>AbandonProcessGroup</key>\n"
            "  <true/>\n"
            "  <key>EnvironmentVariables</key>\n"
            "  <dict>\n"
            "    <key>TRELM_CORE_OUTLIVES_GUARDIAN</key>\n"
            "    <string>1</string>\n"
            "  </dict>\n"
            "  <key>StandardOutPath</key>\n"
            "  <string>/var/log/trelm-guard.log</string>\n"
            "  <key>StandardErrorPath</key>\n"
            "  <string>/var/log/trelm-guard.err.log</string>\n"
            "</dict>\n"
            "</plist>\n");
}

TEST(GuardianPlistTest, EscapesMarkupControlsAndWhatIsNotXML) {
  EXPECT_EQ(writeXMLEscaped("<a href='x'>\"&\"\t\n\r</a>"),
            "&lt;a href=&#39;x&#39;&gt;&#34;&amp;&#34;&#x9;&#xA;&#xD;&lt;/a&gt;");
  // The byte 0x01 decodes but is not allowed in XML, while 0xff does not decode at all. Both
  // become U+FFFD, and the two-byte letter after them passes through unchanged.
  EXPECT_EQ(writeXMLEscaped(std::string("x\x01y\xff") + "é"), "x\uFFFDy\uFFFDé");
}

TEST(GuardianPlistTest, HostilePathsStandEscapedOnTheirOwnLines) {
  struct Case {
    std::string config;
    std::string line;
  };
  const Case cases[] = {
      {"/etc/a&b.yaml", "    <string>/etc/a&amp;b.yaml</string>\n"},
      {"/etc/\"q\"'a'.yaml", "    <string>/etc/&#34;q&#34;&#39;a&#39;.yaml</string>\n"},
      {"/etc/t\tl\nr\r.yaml", "    <string>/etc/t&#x9;l&#xA;r&#xD;.yaml</string>\n"},
      {"/etc/\xff\xfe<x>.yaml", "    <string>/etc/\uFFFD\uFFFD&lt;x&gt;.yaml</string>\n"},
  };
  for (const auto& c : cases) {
    const std::string text = GuardianPlistText("/usr/local/bin/trelm", c.config);
    // The lines before and after are part of the match, which shows that the path stays within its
    // own string element.
    EXPECT_THAT(text, HasSubstr("    <string>--config</string>\n" + c.line +
                                "    <string>--listen-dns</string>\n"))
        << c.config;
    // The prologue has 4 lines, label and arguments 11, the keys from UserName to
    // AbandonProcessGroup 10, the environment 5, the log paths 4 and the end 2: 36. A raw line
    // feed from the third path would make it 37.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 36) << c.config;
  }
}

class WriteGuardianUnitTest : public testing::Test {
 protected:
  base::Status Write(const changeOwnerFunc& chown) {
    return writeGuardianUnitAt(path_, "/usr/local/bin/trelm", "/etc/trelm/config.yaml", chown);
  }
  // The directory iterator also lists names that start with a dot, so a side file left beside the
  // target would show up here.
  std::vector<std::string> Entries() {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }
  base::TempDir dir_;
  std::string path_ = dir_.Join("guard.plist");
  std::vector<std::string> owned_;
  // Only notes the call, since giving a file to root needs root. The entry "path 0:0" shows which
  // file was meant for which owner.
  changeOwnerFunc record_ = [this](const std::string& p, int uid, int gid) {
    owned_.push_back(fmt::format("{} {}:{}", p, uid, gid));
    return base::Ok();
  };
};

TEST_F(WriteGuardianUnitTest, ReplacesAnOlderUnitWholeWithMode0644AndOwnerRoot) {
  // The old file is longer than the new text and has another mode. Writing over it in place
  // without cutting it would leave a tail of x, and keeping its mode would leave 0600.
  ASSERT_TRUE(base::WriteFileAtomic(path_, std::string(4096, 'x'), {.mode = 0600}));
  struct stat before{};
  ASSERT_EQ(::stat(path_.c_str(), &before), 0);
  ASSERT_TRUE(Write(record_));
  EXPECT_EQ(base::ReadFile(path_).value_or(""),
            GuardianPlistText("/usr/local/bin/trelm", "/etc/trelm/config.yaml"));
  struct stat after{};
  ASSERT_EQ(::stat(path_.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 0777, 0644u);
  // A new file renamed over the old one: launchd never sees the old one cut short.
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_THAT(owned_, ElementsAre(path_ + " 0:0"));
  EXPECT_THAT(Entries(), ElementsAre("guard.plist"));
}

TEST_F(WriteGuardianUnitTest, AFailedWriteLeavesTheTargetAndNoTemporaryFile) {
  // A directory with something in it stands at the target path. A file cannot be renamed over it,
  // even by root, so the write fails at its last step, when the side file already exists and has
  // to be cleaned up.
  ASSERT_EQ(::mkdir(path_.c_str(), 0755), 0);
  ASSERT_TRUE(base::WriteFileAtomic(path_ + "/kept", "inside"));
  auto written = Write(record_);
  ASSERT_FALSE(written);
  EXPECT_THAT(written.error().message(), testing::StartsWith("写 " + path_ + "(需 root): "));
  EXPECT_EQ(base::ReadFile(path_ + "/kept").value_or(""), "inside");
  EXPECT_THAT(Entries(), ElementsAre("guard.plist"));
  // The owner change is not reached, as it comes after the write.
  EXPECT_THAT(owned_, IsEmpty());
}

TEST_F(WriteGuardianUnitTest, AFailedOwnerChangeLeavesTheNewTextInPlace) {
  auto written = Write([](const std::string&, int, int) {
    return base::Fail(base::Error("operation not permitted"));
  });
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(),
            "set Guardian plist owner root:wheel: operation not permitted");
  // The rename is done before the owner is changed, and a failure there does not undo it.
  EXPECT_EQ(base::ReadFile(path_).value_or(""),
            GuardianPlistText("/usr/local/bin/trelm", "/etc/trelm/config.yaml"));
}

TEST(WriteGuardianUnitRefusalTest, RefusesRelativePathsAndAMissingOwnerFunction) {
  base::TempDir dir;
  const std::string path = dir.Join("guard.plist");
  // Gives the error text, or an empty string for a write that succeeded.
  const auto fails = [&](std::string_view exe, std::string_view config, changeOwnerFunc chown) {
    auto written = writeGuardianUnitAt(path, exe, config, chown);
    return written ? std::string() : written.error().message();
  };
  const changeOwnerFunc ok = [](const std::string&, int, int) { return base::Ok(); };
  EXPECT_EQ(fails("trelm", "/etc/c.yaml", ok), "Guardian executable path must be absolute: \"trelm\"");
  EXPECT_EQ(fails("/bin/trelm", "c.yaml", ok), "Guardian config path must be absolute: \"c.yaml\"");
  EXPECT_EQ(fails("/bin/trelm", "/c.yaml", nullptr), "Guardian plist ownership function required");
  // The same kind of call with nothing wrong in it succeeds, so each refusal above comes from the
  // one argument that was spoilt.
  EXPECT_THAT(fails("/bin/trelm", "/c.yaml", ok), IsEmpty());
  // The parent folder is missing and is not created. Sweeping leftovers there does not end the
  // call; the error comes from opening the side file.
  EXPECT_THAT(writeGuardianUnitAt(dir.Join("no/such/guard.plist"), "/bin/trelm", "/c.yaml", ok)
                  .error()
                  .message(),
              testing::StartsWith("写 " + dir.Join("no/such/guard.plist") + "(需 root): open "));
}

TEST(SecureGuardianLogsTest, CreatesMissingLogsAndKeepsWhatTheOthersHold) {
  base::TempDir dir;
  const std::vector<std::string> logs = {dir.Join("out.log"), dir.Join("err.log")};
  // Only the first log exists beforehand, so one call covers both keeping a file and creating one.
  ASSERT_TRUE(base::WriteFileAtomic(logs[0], "earlier lines\n", {.mode = 0644}));
  std::vector<std::string> restricted;
  ASSERT_TRUE(secureGuardianLogsAt(logs, [&](const std::string& p) {
    restricted.push_back(p);
    return base::Ok();
  }));
  EXPECT_EQ(base::ReadFile(logs[0]).value_or(""), "earlier lines\n");
  // The fallback text tells a file that was not created from one that is empty.
  EXPECT_EQ(base::ReadFile(logs[1]).value_or("missing"), "");
  EXPECT_EQ(restricted, logs);
  // The restriction fails on the first log, and the message names that one because the loop does
  // not go on to the second.
  auto refused = secureGuardianLogsAt(logs, [](const std::string&) {
    return base::Fail(base::Error("operation not permitted"));
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "restrict Guardian log " + logs[0] + ": operation not permitted");
}

TEST(LegacyCoreUnitTest, RemovalRefusesWhileALabelIsLoadedAndToleratesMissingFiles) {
  base::TempDir dir;
  const std::vector<std::string> plists = {dir.Join("a.plist"), dir.Join("b.plist")};
  // Only the second file exists, so removing the first fails with ENOENT, which the removal has to
  // accept once no label is loaded.
  ASSERT_TRUE(base::WriteFileAtomic(plists[1], "<plist/>"));
  const removeFunc remove = [](const std::string& p) -> base::Status {
    if (::unlink(p.c_str()) != 0) return base::Fail(base::PathError("remove", p, errno));
    return base::Ok();
  };
  ScriptedLaunchd loaded;
  // One loaded label is enough for the refusal, and the check below shows that the file is still
  // there afterwards.
  loaded.loaded["com.legacy.trelm"] = {true};
  auto refused = removeLegacyCoreUnitWithDeps(base::Context::Background(), loaded, plists, remove);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "refusing to delete a loaded direct Core launchd service");
  EXPECT_TRUE(base::ReadFile(plists[1]));

  ScriptedLaunchd idle;
  ASSERT_TRUE(removeLegacyCoreUnitWithDeps(base::Context::Background(), idle, plists, remove));
  EXPECT_FALSE(base::ReadFile(plists[1]));
}

TEST(LegacyCoreUnitTest, BootoutRunsOnlyForLoadedLabelsAndForgivesOneThatIsThenGone) {
  ScriptedLaunchd none;
  ASSERT_TRUE(bootoutLegacyCoreWithControl(base::Context::Background(), none));
  // Two queries, one for each label, and no command when neither is loaded.
  EXPECT_EQ(none.prints, 2);
  EXPECT_THAT(none.ran, IsEmpty());

  ScriptedLaunchd one;
  // Loaded when first asked and gone after the failed bootout, so the failure is forgiven. The
  // other label is not loaded and gets no bootout.
  one.loaded["com.orvane.trelm"] = {true, false};
  one.failures["bootout system/com.orvane.trelm"] = {"Boot-out failed: 5"};
  ASSERT_TRUE(bootoutLegacyCoreWithControl(base::Context::Background(), one));
  EXPECT_THAT(one.ran, ElementsAre("bootout system/com.orvane.trelm"));
}

TEST(LegacyCoreUnitTest, UninstallUnloadsWhatIsLoadedAndRemovesBothFilesWhateverFails) {
  base::TempDir dir;
  const std::vector<std::string> plists = {dir.Join("a.plist"), dir.Join("b.plist")};
  ASSERT_TRUE(base::WriteFileAtomic(plists[0], "<plist/>"));
  std::vector<std::string> removed;
  const removeFunc remove = [&](const std::string& p) -> base::Status {
    // Noted before the unlink, so an attempt that fails is counted as well.
    removed.push_back(p);
    if (::unlink(p.c_str()) != 0) return base::Fail(base::PathError("remove", p, errno));
    return base::Ok();
  };
  ScriptedLaunchd launchd;
  // The label stays loaded and its bootout fails, yet both removals are tried. The second fails
  // too, as that file was not created. Unlike the removal tested above, uninstalling does not stop
  // for a loaded label.
  launchd.loaded["com.legacy.trelm"] = {true};
  launchd.failures["bootout system/com.legacy.trelm"] = {"Boot-out failed: 5"};
  uninstallLegacyWithControl(base::Context::Background(), launchd, plists, remove);
  EXPECT_THAT(launchd.ran, ElementsAre("bootout system/com.legacy.trelm"));
  EXPECT_THAT(removed, ElementsAre(plists[0], plists[1]));
  EXPECT_FALSE(base::ReadFile(plists[0]));
}

}  // namespace
}  // namespace trelm::install
