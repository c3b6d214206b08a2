/*
 * Tests the command that opens the tray's panel window, from argument checks down to real child
 * processes. The RunPanel and FindTrelmTray cases run against PanelWorld, whose callbacks stand in
 * for the system and record what was probed and launched, so nothing is started there. The
 * LaunchTrelmTray cases instead write small shell scripts into a temporary folder and run them.
 * Recorded lists grow across calls in a test, so a case that checks a second lookup clears them
 * first.
 */
#include "cli/setup/panel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "base/file.h"

namespace trelm::cli {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;

struct Launched {
  std::string path;
  std::vector<std::string> args;
};

// Linux, an ordinary user, the tray beside the program, and launches recorded.
struct PanelWorld {
  // The isExecutable callback says yes just for paths in this list, so a test moves or removes the
  // tray by editing it.
  std::vector<std::string> executables = {"/opt/trelm/bin/trelm-tray"};
  std::vector<std::string> looked_at;
  std::vector<Launched> launched;

  // The callbacks capture this world by pointer, so it must outlive the returned deps and every
  // copy of them. Later edits to the lists are therefore seen by deps that were made earlier.
  panelDeps deps(std::string platform = "linux", unsigned euid = 1000) {
    return panelDeps{
        .platform = std::move(platform),
        .euid = euid,
        .executable = [] { return std::optional<std::string>("/usr/local/bin/trelm"); },
        .resolveSymlinks =
            [](const std::string&) { return std::optional<std::string>("/opt/trelm/bin/trelm"); },
        .lookPath =
            [](const std::string& name) { return std::optional<std::string>("/usr/bin/" + name); },
        .isExecutable =
            [this](const std::string& path) {
              // Recorded before the answer is known, so misses show up too and the search order
              // can be checked.
              looked_at.push_back(path);
              return std::find(executables.begin(), executables.end(), path) != executables.end();
            },
        .launch =
            [this](const std::string& path, const std::vector<std::string>& args) {
              launched.push_back({path, args});
              return base::Ok();
            },
    };
  }
};

// Kept apart because the unknown-window message ends with the same sentence.
const std::string kOneWindow =
    "trelm panel opens the card panel, or one window: rules, servers, apps, checks or devices";

TEST(RunPanel, ArgumentsAreCheckedOnEveryPlatform) {
  PanelWorld world;
  for (const char* platform : {"darwin", "linux"}) {
    // Darwin gets the argument error here and not its platform answer, which shows that arguments
    // are checked first.
    EXPECT_EQ(runPanel({"servers", "apps"}, world.deps(platform)).error().message(), kOneWindow);
    // Window names are matched by case: "rules" is accepted further down, while "Rules" is
    // refused.
    EXPECT_EQ(runPanel({"Rules"}, world.deps(platform)).error().message(),
              "unknown window \"Rules\". " + kOneWindow);
  }
  EXPECT_TRUE(world.launched.empty());
}

TEST(RunPanel, EachPlatformsAnswer) {
  PanelWorld world;
  EXPECT_EQ(runPanel({"rules"}, world.deps("darwin")).error().message(),
            "trelm panel is for Linux desktops; on macOS the same panel opens from the trelm menu "
            "bar app");
  EXPECT_EQ(runPanel({}, world.deps("windows")).error().message(),
            "trelm panel is for Linux desktops; on Windows the same windows open from the trelm "
            "tray icon");
  // Effective user 0 is refused on Linux even with no arguments and a tray in place.
  EXPECT_EQ(runPanel({}, world.deps("linux", 0)).error().message(),
            "trelm panel must not be run under sudo: the window belongs to your desktop session, "
            "and it talks to trelm's background service as you (the owner), not as root.\nRun it "
            "again without sudo: trelm panel");
  // Checked before the two successful runs, so the count of 2 below belongs to them alone.
  EXPECT_TRUE(world.launched.empty());
  ASSERT_TRUE(runPanel({}, world.deps()));
  ASSERT_TRUE(runPanel({"devices"}, world.deps()));
  ASSERT_EQ(world.launched.size(), 2u);
  // The tray comes from the folder the symlink resolves to, /opt/trelm/bin, not from
  // /usr/local/bin where the link sits.
  EXPECT_EQ(world.launched[0].path, "/opt/trelm/bin/trelm-tray");
  // With no argument the window passed on is "panel"; a named window is passed as given.
  EXPECT_THAT(world.launched[0].args, ElementsAre("--open", "panel"));
  EXPECT_THAT(world.launched[1].args, ElementsAre("--open", "devices"));
}

TEST(RunPanel, NotInstalled) {
  PanelWorld world;
  // Both routes have to be closed for this error: the empty list fails the folder lookups, and the
  // replaced lookPath below fails the PATH search.
  world.executables.clear();
  panelDeps deps = world.deps();
  deps.lookPath = [](const std::string&) { return std::optional<std::string>(); };
  EXPECT_EQ(runPanel({}, deps).error().message(),
            "trelm-tray is not installed. The panel window ships in the trelm-tray package for "
            "Linux desktops (trelm-tray_<version>_amd64.deb); servers and routers do not need it. "
            "Install that package, then run trelm panel again.");
}

TEST(FindTrelmTray, ResolvedFolderThenOwnFolderThenPath) {
  PanelWorld world;
  // Only the program's own folder holds the tray, so the resolved folder has to be tried and
  // missed first.
  world.executables = {"/usr/local/bin/trelm-tray"};
  EXPECT_EQ(findTrelmTray(world.deps()), "/usr/local/bin/trelm-tray");
  EXPECT_THAT(world.looked_at,
              ElementsAre("/opt/trelm/bin/trelm-tray", "/usr/local/bin/trelm-tray"));

  world.executables.clear();
  world.looked_at.clear();
  // The list is empty, yet the PATH result is returned, so isExecutable has no veto over what
  // lookPath finds.
  EXPECT_EQ(findTrelmTray(world.deps()), "/usr/bin/trelm-tray");

  panelDeps unknown = world.deps();
  // Without a known program path there is no folder to search, so PATH is used and isExecutable is
  // not called.
  unknown.executable = [] { return std::optional<std::string>(); };
  world.looked_at.clear();
  EXPECT_EQ(findTrelmTray(unknown), "/usr/bin/trelm-tray");
  EXPECT_TRUE(world.looked_at.empty());

  // A program that is not a symlink is looked for once, in its own folder.
  panelDeps plain = world.deps();
  plain.resolveSymlinks = [](const std::string& path) { return std::optional<std::string>(path); };
  world.looked_at.clear();
  (void)findTrelmTray(plain);
  // The list is still empty, so a second attempt at the same folder would appear here as a
  // duplicate entry.
  EXPECT_THAT(world.looked_at, ElementsAre("/usr/local/bin/trelm-tray"));
}

// Writes an executable shell script and returns its path. The body supplies its own newlines.
// EXPECT is used because ASSERT cannot be used in a function that returns a value.
std::string script(const base::TempDir& dir, const std::string& name, const std::string& body) {
  const std::string path = dir.Join(name);
  EXPECT_TRUE(base::WriteFileAtomic(path, "#!/bin/sh\n" + body, {.mode = 0755}));
  return path;
}

TEST(LaunchTrelmTray, AFailingTrayReportsItsLog) {
  base::TempDir dir;
  // In the script $1 is "--open" and $2 is "rules", so the expected message proves both that the
  // arguments arrive and that stderr is reported.
  auto failed = launchTrelmTray(script(dir, "tray", "echo \"no display: $2\" >&2\nexit 3\n"),
                                {"--open", "rules"}, 2s);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "trelm-tray did not start: no display: rules");
  // With nothing written to the log, the exit status takes its place in the message.
  auto silent = launchTrelmTray(script(dir, "quiet", "exit 4\n"), {}, 2s);
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().message(), "trelm-tray did not start: exit status 4");
  auto missing = launchTrelmTray(dir.Join("none"), {}, 2s);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), testing::StartsWith("could not start trelm-tray: "));
}

TEST(LaunchTrelmTray, ATrayThatKeepsRunningIsLeftRunning) {
  base::TempDir dir;
  const std::string pid_file = dir.Join("pid");
  const auto started = std::chrono::steady_clock::now();
  // The shell writes its own pid and then execs sleep, which keeps that pid, so the file names the
  // process still running when the 300ms wait ends.
  ASSERT_TRUE(launchTrelmTray(script(dir, "tray", "echo $$ > " + pid_file + "\nexec sleep 30\n"),
                              {}, 300ms));
  // Well under the 30 seconds of sleep, so the launch cannot have waited for the tray to finish.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  auto pid_text = base::ReadFile(pid_file);
  ASSERT_TRUE(pid_text);
  const pid_t pid = std::atoi(pid_text->c_str());
  // atoi gives 0 for unreadable text, and kill with pid 0 would signal the test's own process
  // group, so the test must stop here in that case.
  ASSERT_GT(pid, 0);
  // Signal 0 delivers nothing; it only asks whether the process exists.
  EXPECT_EQ(::kill(pid, 0), 0);
  // It runs in a session of its own.
  EXPECT_EQ(::getsid(pid), pid);
  ::kill(pid, SIGKILL);
  (void)::waitpid(pid, nullptr, 0);
  // A clean exit within the wait is a success too.
  EXPECT_TRUE(launchTrelmTray(script(dir, "ok", "exit 0\n"), {}, 2s));
}

}  // namespace
}  // namespace trelm::cli
