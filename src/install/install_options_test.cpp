#include <pwd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "base/file.h"
#include "install/install_paths.h"
#include "install/install_transaction.h"
#include "platform/system_command.h"
#include "trelm_test_paths.h"

namespace trelm::install {
namespace {

// Fits the ID rule: it starts with a digit and otherwise uses letters, digits, dashes and dots.
const std::string kID = "20261217T081500-1.2.4";
const macOSConsoleUser kAlice{.uid = 501, .gid = 20, .home = "/Users/alice"};

// A baseline that passes as it stands. Its app is the system one owned by 0:0, so the callback
// giving kAlice comes into play only in rows that move the app elsewhere.
InstallOptions systemOptions() {
  return InstallOptions{.CLIDestination = "/usr/local/bin/trelm",
                        .AppDestination = "/Applications/Trelm.app",
                        .AppUID = 0,
                        .AppGID = 0,
                        .SnapshotDir = "/var/lib/trelm/update/snapshots/" + kID,
                        .StagingDir = "/var/lib/trelm/update/staging/" + kID,
                        .fileOps = nullptr,
                        .consoleUser = [] { return base::Result<macOSConsoleUser>(kAlice); }};
}

TEST(ValidateInstallOptions, RefusesEachWrongOptionWithItsMessage) {
  struct row {
    std::string what;
    std::function<void(InstallOptions&)> change;
    std::string message;  // empty: accepted
  };
  // Shared by the rows in which the folders are absolute and clean but have differing IDs, an ID
  // that is not allowed, or another parent.
  const std::string ids_message =
      "macOS install transaction directories must use matching safe IDs under /var/lib/trelm/update/snapshots and "
      "/var/lib/trelm/update/staging";
  // Changes both folders together, so a refusal comes from the ID itself and not from a mismatch.
  // The inner lambda copies the ID because it runs after this call has returned.
  auto both_ids = [](std::string id) {
    return [id](InstallOptions& o) {
      o.SnapshotDir = "/var/lib/trelm/update/snapshots/" + id;
      o.StagingDir = "/var/lib/trelm/update/staging/" + id;
    };
  };
  // Sets path and owner in one step, so a row can pair a valid path with a wrong owner or the
  // other way round. The values are captured by copy, as the rows run later.
  auto user_app = [](std::string app, std::int64_t uid, std::int64_t gid) {
    return [=](InstallOptions& o) {
      o.AppDestination = app;
      o.AppUID = uid;
      o.AppGID = gid;
    };
  };
  // Rows on either side of a limit are paired: 128 characters pass and 129 fail. The trailing
  // slash is refused for the command but accepted for the system app, which is cleaned before it
  // is compared.
  const std::vector<row> rows = {
      {"the system install", [](InstallOptions&) {}, ""},
      {"command with a trailing slash", [](InstallOptions& o) { o.CLIDestination += "/"; },
       "invalid macOS CLI destination \"/usr/local/bin/trelm/\""},
      {"another command path", [](InstallOptions& o) { o.CLIDestination = "/usr/bin/trelm"; },
       "invalid macOS CLI destination \"/usr/bin/trelm\""},
      {"negative owner", [](InstallOptions& o) { o.AppGID = -1; }, "invalid macOS app owner 0:-1"},
      {"relative bundle", [](InstallOptions& o) { o.AppDestination = "Applications/Trelm.app"; },
       "invalid macOS app destination \"Applications/Trelm.app\""},
      {"another bundle name", [](InstallOptions& o) { o.AppDestination = "/Applications/Other.app"; },
       "invalid macOS app destination \"/Applications/Other.app\""},
      {"system bundle with a trailing slash", [](InstallOptions& o) { o.AppDestination += "/"; }, ""},
      {"system bundle with a trailing slash not root's", user_app("/Applications/Trelm.app/", 501, 20),
       "system macOS app must be root-owned"},
      {"the console user's bundle", user_app("/Users/alice/Applications/Trelm.app", 501, 20), ""},
      {"the console user's bundle for another owner", user_app("/Users/alice/Applications/Trelm.app", 502, 20),
       "macOS app owner 502:20 is not the console user"},
      {"another user's bundle", user_app("/Users/bob/Applications/Trelm.app", 501, 20),
       "macOS app destination \"/Users/bob/Applications/Trelm.app\" does not belong to console user 501"},
      {"no console user",
       [](InstallOptions& o) {
         // Path and owner would suit kAlice, so the failing lookup is the sole reason for the
         // refusal, and its message must appear behind the "discover macOS console user" prefix.
         o.AppDestination = "/Users/alice/Applications/Trelm.app";
         o.AppUID = 501;
         o.AppGID = 20;
         o.consoleUser = [] { return base::Result<macOSConsoleUser>(std::unexpected(base::Error("invalid console UID"))); };
       },
       "discover macOS console user: invalid console UID"},
      {"relative snapshot", [](InstallOptions& o) { o.SnapshotDir = "snapshots/" + kID; },
       "invalid macOS install snapshot directory \"snapshots/" + kID + "\""},
      {"unclean staging", [](InstallOptions& o) { o.StagingDir = "/var/lib/trelm/update/staging//" + kID; },
       "invalid macOS install staging directory \"/var/lib/trelm/update/staging//" + kID + "\""},
      {"differing IDs", [](InstallOptions& o) { o.StagingDir = "/var/lib/trelm/update/staging/other"; }, ids_message},
      {"an ID of 128 characters", both_ids(std::string(128, 'a')), ""},
      {"an ID of 129 characters", both_ids(std::string(129, 'a')), ids_message},
      {"an ID beginning with a dot", both_ids(".hidden"), ids_message},
      {"an ID beginning with a dash", both_ids("-x"), ids_message},
      {"an ID with a space", both_ids("a b"), ids_message},
      {"snapshot in another folder", [](InstallOptions& o) { o.SnapshotDir = "/var/lib/trelm/" + kID; }, ids_message},
      {"bundle inside the snapshot folder",
       [](InstallOptions& o) {
         // The home folder below is moved into the snapshot folder to match, so the owner checks
         // pass and the overlap check is reached. The snapshot folder is the first path compared
         // there, and the message therefore names it.
         o.AppDestination = "/var/lib/trelm/update/snapshots/" + kID + "/Applications/Trelm.app";
         o.AppUID = 501;
         o.AppGID = 20;
         o.consoleUser = [] {
           return base::Result<macOSConsoleUser>(
               macOSConsoleUser{.uid = 501, .gid = 20, .home = "/var/lib/trelm/update/snapshots/" + kID});
         };
       },
       "macOS install transaction path \"/var/lib/trelm/update/snapshots/" + kID +
           "\" overlaps destination \"/var/lib/trelm/update/snapshots/" + kID + "/Applications/Trelm.app\""},
  };
  for (const auto& [what, change, message] : rows) {
    // Built afresh for each row, so one row's change cannot leak into the next.
    InstallOptions options = systemOptions();
    change(options);
    auto got = validateInstallOptions(options);
    if (message.empty()) {
      EXPECT_TRUE(got) << what << ": " << got.error().message();
    } else {
      // Must stop the test on an unexpected success, since the next line reads an error that would
      // not exist.
      ASSERT_FALSE(got) << what;
      EXPECT_EQ(got.error().message(), message) << what;
    }
  }
}

TEST(InstallTransactionPaths, NamesTheEightSideEntriesInOrder) {
  InstallOptions options = systemOptions();
  // The trailing slash shows that the path is cleaned before its parent is taken: the side entries
  // must land in "/Applications", not inside the bundle.
  options.AppDestination = "/Applications/Trelm.app/";
  // The order is part of the contract: snapshot, staging, two command entries, then four bundle
  // entries.
  const std::array<std::string, 8> want = {
      "/var/lib/trelm/update/snapshots/" + kID,      "/var/lib/trelm/update/staging/" + kID,
      "/usr/local/bin/.trelm-update-" + kID,         "/usr/local/bin/.trelm-update-" + kID + ".restore",
      "/Applications/.Trelm.app.update-" + kID,      "/Applications/.Trelm.app.previous-" + kID,
      "/Applications/.Trelm.app.restore-" + kID,     "/Applications/.Trelm.app.discard-" + kID};
  EXPECT_EQ(installTransactionPaths(options), want);
}

TEST(PathContains, TreatsNamesBeginningWithTwoDotsAsInside) {
  struct row {
    std::string parent, child;
    bool inside;
  };
  // Containment goes by whole path parts after cleaning. A path contains itself, "/ab" is not
  // inside "/a" despite the shared beginning, "..b" is an ordinary name, and "/a/../b" means "/b"
  // and so lies outside "/a". The relative rows hold the same rule without a leading slash.
  const std::vector<row> rows = {
      {"/a", "/a", true},      {"/a", "/a/b", true},  {"/a", "/a/..b", true}, {"/a", "/ab", false},
      {"/a/b", "/a", false},   {"/", "/x", true},     {"/a", "b", false},     {"/a/./b/", "/a/b/c", true},
      {"/a", "/a/../b", false}, {"a", "a/b", true},    {".", "../x", false},
  };
  for (const auto& [parent, child, inside] : rows) EXPECT_EQ(pathContains(parent, child), inside) << parent << " " << child;
  // The inner path comes first here, showing that overlap holds in either direction, while the
  // siblings on the next line do not overlap.
  EXPECT_TRUE(pathsOverlap("/a/b", "/a"));
  EXPECT_FALSE(pathsOverlap("/a/b", "/a/c"));
}

TEST(ValidateMacOSPayload, RefusesMissingAndInvalidFiles) {
  // The smallest payload that passes: a command and the two required bundle files, each with
  // content.
  const MacOSPayload good{.CLI = "launcher",
                          .Menu = {{"Contents/MacOS/TrelmMenu", "menu"}, {"Contents/Info.plist", "plist"}}};
  struct row {
    std::string what;
    std::function<void(MacOSPayload&)> change;
    std::string message;
  };
  // The rows that add a bad key leave the required files in place, so they get past the
  // completeness check and reach the key check. The last two messages carry the "Trelm.app/"
  // prefix that the validator puts before a key.
  const std::vector<row> rows = {
      {"complete", [](MacOSPayload&) {}, ""},
      {"no command", [](MacOSPayload& p) { p.CLI.clear(); }, "macOS package payload is missing trelm executable"},
      {"no property list", [](MacOSPayload& p) { p.Menu.erase("Contents/Info.plist"); }, "macOS package payload is incomplete"},
      {"empty menu program", [](MacOSPayload& p) { p.Menu["Contents/MacOS/TrelmMenu"] = ""; },
       "macOS package payload is incomplete"},
      {"empty key", [](MacOSPayload& p) { p.Menu[""] = "x"; }, "macOS package payload contains invalid app path \"\""},
      {"folder key", [](MacOSPayload& p) { p.Menu["a/"] = "x"; }, "macOS package payload contains invalid app path \"a/\""},
      {"escaping key", [](MacOSPayload& p) { p.Menu["../x"] = "x"; },
       "macOS package contains unsafe path \"Trelm.app/../x\""},
      {"unclean key", [](MacOSPayload& p) { p.Menu["Contents//x"] = "x"; },
       "macOS package contains unsafe path \"Trelm.app/Contents//x\""},
  };
  for (const auto& [what, change, message] : rows) {
    MacOSPayload payload = good;
    change(payload);
    auto got = validateMacOSPayload(payload);
    if (message.empty()) {
      EXPECT_TRUE(got) << what;
    } else {
      ASSERT_FALSE(got) << what;
      EXPECT_EQ(got.error().message(), message) << what;
    }
  }
}

// The stand-in's "/usr/bin/stat" answering for "/dev/console" what a case writes.
class consoleStandin {
 public:
  // The state folder is a member and so exists before this body runs, which lets its path go into
  // the environment.
  consoleStandin() {
    ::setenv(std::string(platform::kStandinEnv).c_str(), TRELM_MACOS_STANDIN_PATH, 1);
    ::setenv("TRELM_STANDIN_STATE_DIR", state.path().c_str(), 1);
  }
  // The environment belongs to the whole process, so the variables are removed again for tests
  // that run later in it.
  ~consoleStandin() {
    ::unsetenv(std::string(platform::kStandinEnv).c_str());
    ::unsetenv("TRELM_STANDIN_STATE_DIR");
  }
  // ASSERT_TRUE needs a function returning void, and a failure here returns from Answer alone; the
  // calling test carries on, marked as failed.
  void Answer(const std::string& text) { ASSERT_TRUE(base::WriteFileAtomic(state.Join("console-user"), text)); }

 private:
  base::TempDir state;
};

// The console user from the stand-in's stat and this machine's account database.
TEST(DiscoverMacOSConsoleUser, ReadsTheUserAtTheConsole) {
  consoleStandin console;
  struct row {
    std::string answer;
    std::string message;  // empty: the account of "nobody"
  };
  // The first answer needs an account 65534 with a home folder on this machine, and the last needs
  // 4242424 to be unassigned. The rows between fail in parsing, before the account database is
  // asked: zero and -1 are numbers but not positive, "root" is no number, and the empty answer
  // holds nothing to parse.
  const std::vector<row> rows = {
      {"65534\n", ""},
      {"0\n", "invalid console UID"},
      {"root\n", "invalid console UID"},
      {"-1\n", "invalid console UID"},
      {"", "invalid console UID"},
      {"4242424\n", "look up macOS app owner 4242424: unknown userid 4242424"},
  };
  for (const auto& [answer, message] : rows) {
    console.Answer(answer);
    auto got = discoverMacOSConsoleUser();
    if (message.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->uid, 65534);
      EXPECT_FALSE(got->home.empty());
    } else {
      ASSERT_FALSE(got) << answer;
      EXPECT_EQ(got.error().message(), message) << answer;
    }
  }
}

// The same per-user options, with the console user found as the product finds it: accepted
// while that user is at the console, refused while root is.
TEST(ValidateInstallOptions, APerUserBundleOnlyWhileItsUserIsAtTheConsole) {
  consoleStandin console;
  // getpwuid returns storage that a later call may overwrite; the home path and group are copied
  // into the options before the code under test does its own lookup.
  struct passwd* nobody = ::getpwuid(65534);
  ASSERT_NE(nobody, nullptr);
  InstallOptions options = systemOptions();
  options.AppDestination = std::string(nobody->pw_dir) + "/Applications/Trelm.app";
  options.AppUID = 65534;
  options.AppGID = nobody->pw_gid;
  options.consoleUser = nullptr;
  console.Answer("65534\n");
  auto at_console = validateInstallOptions(options);
  EXPECT_TRUE(at_console) << at_console.error().message();
  // The options stay as they were and just the console's owner changes, so the refusal can come
  // from nothing else. The UID 0 already fails in parsing, before owner or path is compared.
  console.Answer("0\n");
  auto root_at_console = validateInstallOptions(options);
  ASSERT_FALSE(root_at_console);
  EXPECT_EQ(root_at_console.error().message(), "discover macOS console user: invalid console UID");
}

}  // namespace
}  // namespace trelm::install
