/*
 * Exercises the unified update against fakes: the choice of route, the transaction ID, the guarded
 * and direct routes from start to end, the refusals and the reading of a local package file. The
 * UnifiedUpdate fixture builds one package in a temporary folder, and deps() wraps its members in
 * callbacks that read them when called, so a case steers a run by setting members first and then
 * inspects what the callbacks recorded. run() drives updateUnifiedMacOS with a fixed clock and
 * fixed random bytes, which makes the staging folder's name predictable. Tables of rows share one
 * fixture, so leftovers of a row are reset where they matter.
 */
#include "cli/update/update_unified.h"

#include <sys/stat.h>

#include <filesystem>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/file.h"
#include "cli/update/update_action.h"
#include "guardianapi/client.h"
#include "install/package_fixture_test.h"

namespace trelm::cli {
namespace {

using ::testing::HasSubstr;

// The default core version is the one that deps() gives as the running program's, one release
// behind the package, so an update is due unless a case passes another.
guardianapi::Status withProtection(std::string state, std::string core = "v0.5.21") {
  guardianapi::Status s;
  s.ProtectionState = std::move(state);
  s.CoreVersion = std::move(core);
  return s;
}

// Checks the route for combinations of three facts: whether the status read failed, whether the
// launchd job is loaded, and the protection state. A silent Guardian leads to the direct route
// only when its job is not loaded either; a loaded but silent one is refused, because its state is
// unknown.
TEST(UnifiedUpdateRoute, RowByRow) {
  const base::Error silent("dial unix /var/run/trelm/guardian.sock: connection refused");
  struct row {
    std::string name;
    bool read_failed;
    bool loaded;
    std::string state;
    std::string want;  // "direct", "guardian" or the error
  };
  // The recovering row has loaded set to false and is still refused as busy, which shows that an
  // answered status decides by itself and that loaded counts only when the read failed.
  const std::vector<row> rows = {
      {"silent and not loaded", true, false, "", "direct"},
      {"silent but loaded", true, true, "",
       "Guardian's state is unclear; start with sudo trelm doctor: dial unix /var/run/trelm/guardian.sock: connection "
       "refused"},
      {"off", false, true, "off", "direct"},
      {"protected", false, true, "protected", "guardian"},
      {"starting", false, true, "starting", "Guardian is busy doing starting; try again in a moment"},
      {"recovering", false, false, "recovering", "Guardian is busy doing recovering; try again in a moment"},
      {"needs attention", false, true, "needs_attention",
       "Guardian's state needs attention (needs_attention); first run sudo trelm doctor"},
      {"blocked", false, true, "blocked", "Guardian's state needs attention (blocked); first run sudo trelm doctor"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // For the silent rows the status passed along has an empty state, so the expected result has
    // to come from the read error and the loaded flag.
    auto route = decideUnifiedUpdateRoute(r.read_failed ? std::optional(silent) : std::nullopt, r.loaded,
                                          withProtection(r.state));
    // Folds the three possible results into one string, so that a wrong route and a wrong error
    // text both show up in the same comparison.
    const std::string got = !route ? route.error().message() : *route == unifiedRoute::kDirect ? "direct" : "guardian";
    EXPECT_EQ(got, r.want);
  }
}

TEST(UnifiedUpdateRoute, TransactionIDOfAGivenSecondAndRandomBytes) {
  // The ID is the word update, the second in decimal and the four bytes in lowercase hex, joined
  // by hyphens.
  EXPECT_EQ(newUpdateTransactionID(1765900000, {0x3f, 0xa9, 0x4c, 0x07}), "update-1765900000-3fa94c07");
  // Bytes below 0x10 keep their leading zero, so 00 01 ff 10 becomes 0001ff10 and the hex part
  // stays eight digits long; the second is not padded.
  EXPECT_EQ(newUpdateTransactionID(7, {0x00, 0x01, 0xff, 0x10}), "update-7-0001ff10");
}

// The fakes of a Mac on the unified layout: a verified v0.5.22 package on the release site, a
// Guardian whose status and update answers each case sets, and a private staging folder.
struct UnifiedUpdate : ::testing::Test {
  base::TempDir dir;
  std::string package;
  releasemanifest::Manifest manifest;
  std::ostringstream out, err;
  // An empty optional makes the status callback fail, as when no Guardian answers.
  std::optional<guardianapi::Status> status = withProtection("protected");
  bool loaded = true;
  // Has no default: a case that gets as far as sending an update request must set it first, since
  // calling an empty std::function throws.
  std::function<base::Result<guardianapi::UpdateResult>(const guardianapi::UpdateRequest&)> guardian_update;
  // Filled before guardian_update answers, so a request counts even when its answer is an error.
  std::vector<guardianapi::UpdateRequest> requests;
  std::vector<std::string> installed_from;

  void SetUp() override {
    install::testBundle bundle;
    bundle.version = "v0.5.22";
    bundle.Write(dir.Join("src/Trelm.app"));
    package = install::packageSpec().Bundle(bundle).Write(dir);
    // A fatal failure in SetUp keeps the test body from running, so no case works on an empty
    // package.
    ASSERT_FALSE(package.empty());
    manifest.Version = "v0.5.22";
    // Digest and size are computed from the package itself, so the download passes verification
    // until a case alters the bytes or the manifest.
    manifest.Packages = {{.Platform = "darwin/amd64",
                          .Name = "trelm-macos-amd64.tar.gz",
                          .SHA256 = base::Sha256Hex(package),
                          .Size = static_cast<std::int64_t>(package.size())}};
  }

  // What the next Guardian settled an update that got no answer on.
  std::string settled_outcome;

  // The callbacks that depend on a case capture this rather than copies, so members such as status
  // and loaded may still be changed after deps() was called. The result must not outlive the
  // fixture.
  unifiedUpdateDeps deps() {
    return unifiedUpdateDeps{
        .isRoot = [] { return true; },
        .version = "v0.5.21",
        .readPackageFile = [](const std::string& path) { return base::ReadFile(path); },
        .download = [this](const base::Context&, const std::string&, const releasemanifest::Asset&)
            -> base::Result<std::string> { return package; },
        .verifySignature = [](const std::map<std::string, std::string>&) { return base::Ok(); },
        .status = [this](const base::Context&) -> base::Result<guardianapi::Status> {
          if (!status) return base::Fail(base::Error("connection refused"));
          return *status;
        },
        .guardianLoaded = [this](const base::Context&) -> base::Result<bool> { return loaded; },
        .update =
            [this](const base::Context&, const guardianapi::UpdateRequest& request) {
              requests.push_back(request);
              return guardian_update(request);
            },
        .settledOutcome = [this](const base::Context&, const std::string&) { return settled_outcome; },
        .randomBytes = []() -> base::Result<std::array<std::uint8_t, 4>> {
          // These bytes end up as 3fa94c07 in the transaction ID that stagingFolder() and
          // expectStaged spell out.
          return std::array<std::uint8_t, 4>{0x3f, 0xa9, 0x4c, 0x07};
        },
        .stagingRoot = dir.Join("lib/update/staging"),
        .workRoot = dir.path(),
        .directInstall =
            [this](const std::string& bundle, const std::string& config) {
              // The unpacked bundle is inspected inside the callback because the update removes
              // its work folder once the install returns.
              installed_from.push_back(bundle);
              EXPECT_EQ(config, "/etc/trelm/config.yaml");
              // The literal is split after \x7f because a hex escape takes in every hex digit that
              // follows, and the E of ELF is one.
              EXPECT_EQ(*base::ReadFile(bundle + "/Contents/Resources/trelm-cli"), std::string("\x7f" "ELF main program 1.2.3"));
              struct stat st{};
              EXPECT_EQ(::stat((bundle + "/Contents/Resources/trelm-cli").c_str(), &st), 0);
              // The program must keep its executable bits through unpacking, while the plist below
              // must not gain any.
              EXPECT_EQ(st.st_mode & 0777, 0755u);
              EXPECT_EQ(::stat((bundle + "/Contents/Info.plist").c_str(), &st), 0);
              EXPECT_EQ(st.st_mode & 0777, 0644u);
              return base::Ok();
            },
        .configPath = dir.Join("no-config.yaml"),
        .out = &out,
        .err = &err,
    };
  }

  // Without a package file the run gets the tag v0.5.22 and the manifest, as for a download; with
  // one it gets an empty tag and no manifest. Passing given replaces the standard fakes for that
  // run only.
  base::Status run(updateFlags flags = {}, const unifiedUpdateDeps* given = nullptr) {
    const unifiedUpdateDeps d = given ? *given : deps();
    return updateUnifiedMacOS(base::Context::Background(clock), flags, flags.package_file.empty() ? "v0.5.22" : "",
                              flags.package_file.empty() ? &manifest : nullptr, d);
  }
  std::string stagingFolder() const { return dir.Join("lib/update/staging/update-1765900000-3fa94c07"); }

  // This moment is Unix second 1765900000: midnight of that day is 1765843200, and 15:46:40 adds
  // 56800. The number is part of the staging folder's name, so changing the clock means changing
  // stagingFolder() and expectStaged too.
  base::ManualClock clock{base::ParseRFC3339("2025-12-16T15:46:40Z")->time};
};

// What the Guardian finds where the request points: the package as downloaded, 0600 and
// root's, in a 0700 folder named by the transaction.
void expectStaged(const guardianapi::UpdateRequest& request, const std::string& folder, const std::string& package) {
  EXPECT_EQ(request.TransactionID, "update-1765900000-3fa94c07");
  EXPECT_EQ(request.PackagePath, folder + "/package.tgz");
  EXPECT_EQ(request.FromVersion, "v0.5.21");
  EXPECT_EQ(request.ToVersion, "v0.5.22");
  EXPECT_EQ(request.AssetSHA256, base::Sha256Hex(package));
  EXPECT_EQ(request.AppPath, "");
  struct stat st{};
  // lstat does not follow links, so a symbolic link in place of the folder or the package would
  // fail the type checks.
  ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The mask 07777 takes in the setuid, setgid and sticky bits as well, so none of them may be set
  // either.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::lstat(request.PackagePath.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Giving a file to uid 0 takes root, so these two checks hold only when the tests run as root.
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 0u);
  EXPECT_EQ(*base::ReadFile(request.PackagePath), package);
}

// Runs the guarded route once per answer of the Guardian and checks the printed steps, the error
// and whether the staging folder is left behind. The folder goes once the outcome is settled as
// committed or rolled back, and stays when the outcome is still open.
TEST_F(UnifiedUpdate, GuardedRouteHandsTheStagedPackageToTheGuardian) {
  // The common start of the output in every row without JSON; the rows add what follows the
  // Guardian's answer.
  const std::string steps =
      "⏳ Downloading the full macOS package trelm-macos-amd64.tar.gz…\n1/4 prepared: the package is verified and "
      "staged\n2/4 updating: the network may pause briefly, and trelm reconnects by itself…\n";
  guardianapi::HTTPError unavailable{.Message = "Guardian /v1/update returned 409: update_unavailable",
                                     .Status = 409,
                                     .Code = "update_unavailable"};
  struct row {
    std::string name;
    bool json;
    // Called after the request was staged and checked, so an answer can also set what the next
    // Guardian will have settled.
    std::function<base::Result<guardianapi::UpdateResult>()> answer;
    std::string out;
    std::string error;
    bool staging_kept;
  };
  const guardianapi::UpdateResult committed{.FromVersion = "v0.5.21", .ToVersion = "v0.5.22", .Phase = "committed",
                                            .CoreActivated = true, .RolledBack = false, .ProtectionState = "protected"};
  // A rollback is a successful answer from the Guardian, yet the run has to end in an error so
  // that the caller learns that the old version is still running.
  const guardianapi::UpdateResult rolled_back{.FromVersion = "v0.5.21", .ToVersion = "v0.5.22", .Phase = "rolled_back",
                                              .CoreActivated = false, .RolledBack = true, .ProtectionState = "protected",
                                              .CoreStartFailure = "tunnel_unreachable"};
  const std::vector<row> rows = {
      {"committed", false, [&] { return committed; },
       steps + "3/4 reconnected (protection_state=protected)\n4/4 done ✅ trelm updated to v0.5.22\n", "", false},
      {"committed, as JSON", true, [&] { return committed; },
       "⏳ Downloading the full macOS package trelm-macos-amd64.tar.gz…\n"
       "{\"from_version\":\"v0.5.21\",\"to_version\":\"v0.5.22\",\"phase\":\"committed\",\"core_activated\":true,"
       "\"rolled_back\":false,\"protection_state\":\"protected\"}\n",
       "", false},
      {"rolled back", false, [&] { return rolled_back; },
       steps + "3/4 the new version failed its health check and was rolled back automatically\n4/4 done: still on "
               "v0.5.21, and protection never fell back to direct ✅\n",
       "the update was rolled back automatically; still running v0.5.21", false},
      {"refused by the Guardian", false,
       [&]() -> base::Result<guardianapi::UpdateResult> {
         base::Error e(unavailable.Message);
         // The structured reply travels as the error's detail, while the message is the text that
         // the expected error repeats. No outcome has been settled at this row, so the folder
         // stays.
         e.WithDetail(unavailable);
         return base::Fail(e);
       },
       steps + "! the update was not finalized: " + stagingFolder() + " is kept for Guardian to recover from\n",
       "the update failed: Guardian /v1/update returned 409: update_unavailable; run trelm status and trelm doctor to "
       "check the state of your protection",
       true},
      // The Guardian was killed during the hand-over; the next one settled the update.
      {"no answer, then committed by the next Guardian", false,
       [&]() -> base::Result<guardianapi::UpdateResult> {
         // Set only once the request is in, as the outcome would appear after the hand-over. The
         // lost connection then no longer counts as a failure: the expected error is empty and the
         // folder is removed.
         settled_outcome = "committed";
         return base::Fail(base::Error("read /var/run/trelm/guardian.sock: connection reset by peer"));
       },
       steps + "3/4 the Guardian restarted during the hand-over and finished it\n4/4 done ✅ trelm updated to v0.5.22\n",
       "", false},
      {"no answer, then rolled back by the next Guardian", false,
       [&]() -> base::Result<guardianapi::UpdateResult> {
         // Here the lost connection's text is dropped from the error, which names the rollback
         // instead.
         settled_outcome = "rolled_back";
         return base::Fail(base::Error("read /var/run/trelm/guardian.sock: connection reset by peer"));
       },
       steps + "3/4 the Guardian restarted during the hand-over and put v0.5.21 back\n",
       "the update was rolled back; still running v0.5.21", false},
      {"no answer and nothing settled", false,
       [&]() -> base::Result<guardianapi::UpdateResult> {
         // Clears the rolled_back that the row before left in the fixture; otherwise this run
         // would find a settled outcome.
         settled_outcome = "";
         return base::Fail(base::Error("connection reset by peer"));
       },
       steps + "! the update was not finalized: " + stagingFolder() + " is kept for Guardian to recover from\n",
       "the update failed: connection reset by peer; run trelm status and trelm doctor to check the state of your "
       "protection",
       true},
      {"an unfinished phase", false,
       [&]() -> base::Result<guardianapi::UpdateResult> {
         auto r = committed;
         // A phase that is not final still ends in success and the done line, but the folder is
         // kept and the note about it comes before step 3/4.
         r.Phase = "activating";
         return r;
       },
       steps + "! the update was not finalized: " + stagingFolder() +
           " is kept for Guardian to recover from\n3/4 reconnected (protection_state=protected)\n4/4 done ✅ trelm "
           "updated to v0.5.22\n",
       "", true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // The fixed clock and random bytes give each row the same folder name, so a folder kept by one
    // row would otherwise still be there for the next one's check.
    std::filesystem::remove_all(dir.Join("lib"));
    out.str("");
    // Captures the current row by reference, which is fine only because the run below ends within
    // the same pass of the loop.
    guardian_update = [&](const guardianapi::UpdateRequest& request) {
      expectStaged(request, stagingFolder(), package);
      return r.answer();
    };
    auto done = run({.json = r.json});
    EXPECT_EQ(done ? "" : done.error().message(), r.error);
    // Only the start is compared, so output after the expected text does not fail a row.
    EXPECT_THAT(out.str(), ::testing::StartsWith(r.out));
    EXPECT_EQ(std::filesystem::exists(stagingFolder()), r.staging_kept);
  }
  // The list is not cleared between rows, so the total shows that the eight runs sent eight
  // requests, with no retry after a lost connection.
  EXPECT_EQ(requests.size(), rows.size());
}

TEST_F(UnifiedUpdate, TheCoreAlreadyAtTheTargetAsksNothingUnlessForced) {
  // The Guardian reports the target version as its core's, although the program itself is still
  // v0.5.21 in deps(); the reported core is what makes the run stop early.
  status = withProtection("protected", "v0.5.22");
  guardian_update = [](const guardianapi::UpdateRequest&) -> base::Result<guardianapi::UpdateResult> {
    return guardianapi::UpdateResult{.FromVersion = "v0.5.22", .ToVersion = "v0.5.22", .Phase = "committed",
                                     .ProtectionState = "protected"};
  };
  ASSERT_TRUE(run());
  EXPECT_THAT(out.str(), HasSubstr("✅ Already up to date, nothing to do.\n"));
  EXPECT_TRUE(requests.empty());
  // The early return comes before staging, so not even the staging root was created.
  EXPECT_FALSE(std::filesystem::exists(dir.Join("lib/update/staging")));
  // Force skips the version comparison and sends the one request counted below; the first run had
  // sent none.
  ASSERT_TRUE(run({.force = true}));
  EXPECT_EQ(requests.size(), 1u);

  // An empty core version is neither equal nor different as far as the update can tell, so it
  // refuses rather than guessing.
  status = withProtection("protected", "");
  auto unconfirmed = run();
  ASSERT_FALSE(unconfirmed);
  EXPECT_EQ(unconfirmed.error().message(), "the running version could not be confirmed; start with trelm doctor");
}

// Both ways to the direct route are covered: a Guardian that answers off, and none at all. Neither
// may send a request to the Guardian, and the work folder has to be gone after success as well as
// after a failed install.
TEST_F(UnifiedUpdate, DirectRouteWhileProtectionIsOffInstallsTheUnpackedBundle) {
  struct row {
    std::string name;
    std::optional<guardianapi::Status> status;
    bool loaded;
    bool json;
    std::string tail;
  };
  const std::vector<row> rows = {
      {"protection off", withProtection("off"), true, false,
       "1/2 verifying and installing the new version…\n2/2 done ✅ trelm updated to v0.5.22 (protection was off, so the "
       "network was unaffected)\n"},
      {"no Guardian at all, as JSON", std::nullopt, false, true,
       "{\"from_version\":\"v0.5.21\",\"to_version\":\"v0.5.22\",\"phase\":\"committed\",\"core_activated\":false,"
       "\"rolled_back\":false,\"protection_state\":\"off\"}\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    status = r.status;
    loaded = r.loaded;
    out.str("");
    // Cleared per row so that the count of one below belongs to this run alone.
    installed_from.clear();
    ASSERT_TRUE(run({.json = r.json}));
    // Only the end is compared, because the lines about the download come before it.
    EXPECT_THAT(out.str(), ::testing::EndsWith(r.tail));
    ASSERT_EQ(installed_from.size(), 1u);
    EXPECT_THAT(installed_from[0], ::testing::StartsWith(dir.Join(".trelm-update-app-")));
    EXPECT_THAT(installed_from[0], ::testing::EndsWith("/Trelm.app"));
    // The work folder goes once the install is done.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(installed_from[0]).parent_path()));
  }
  EXPECT_TRUE(requests.empty());

  auto failing = deps();
  // Replaces the install after deps() was built; the status set on the next line still takes
  // effect, since the status callback reads the fixture.
  failing.directInstall = [](const std::string&, const std::string&) { return base::Fail(base::Error("disk full")); };
  status = withProtection("off");
  auto failed = run({}, &failing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "installing the new version failed: disk full");
  // The failing callback records no path, so the whole temporary folder is searched for a leftover
  // work folder by its prefix.
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".trelm-update-app-")) << entry.path();
  }
}

// Each row breaks one thing in otherwise working dependencies, with protection on, and expects the
// run to stop before the staging root exists or an install begins.
TEST_F(UnifiedUpdate, RefusalsBeforeAnythingIsStagedOrInstalled) {
  // Reaching the Guardian at all fails the test, whatever error the run then returns.
  guardian_update = [](const guardianapi::UpdateRequest&) -> base::Result<guardianapi::UpdateResult> {
    ADD_FAILURE() << "no request was to be sent";
    return base::Fail(base::Error("unexpected"));
  };
  struct row {
    std::string name;
    std::function<void(unifiedUpdateDeps&)> change;
    std::string error;
  };
  const std::vector<row> rows = {
      {"not root", [](unifiedUpdateDeps& d) { d.isRoot = [] { return false; }; },
       "updating under the unified layout needs administrator rights: use sudo trelm update"},
      {"a download one byte short",
       [this](unifiedUpdateDeps& d) {
         // Dropping the first byte leaves the length one short of the manifest's, so the message
         // names both sizes.
         d.download = [this](const base::Context&, const std::string&, const releasemanifest::Asset&)
             -> base::Result<std::string> { return package.substr(1); };
       },
       "the downloaded size does not match: expected " + std::to_string(package.size()) + ", got " +
           std::to_string(package.size() - 1)},
      {"a download with one byte changed",
       [this](unifiedUpdateDeps& d) {
         d.download = [this](const base::Context&, const std::string&, const releasemanifest::Asset&)
             -> base::Result<std::string> {
           std::string changed = package;
           // Flipping one bit in the middle keeps the length right, so the size check passes and
           // the verification after it has to catch the change.
           changed[changed.size() / 2] ^= 0x01;
           return changed;
         };
       },
       "the full macOS package failed verification (aborted; nothing was replaced): "},
      {"a bundle whose signature fails",
       [](unifiedUpdateDeps& d) {
         d.verifySignature = [](const std::map<std::string, std::string>&) {
           return base::Fail(base::Error("code signature invalid"));
         };
       },
       "code signature invalid"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // Fresh dependencies per row, so one row's change does not carry over to the next.
    unifiedUpdateDeps d = deps();
    r.change(d);
    auto refused = run({}, &d);
    ASSERT_FALSE(refused);
    // Compared by its start because the verification row leaves open the detail that follows the
    // colon.
    EXPECT_THAT(refused.error().message(), ::testing::StartsWith(r.error));
    EXPECT_FALSE(std::filesystem::exists(dir.Join("lib")));
    EXPECT_TRUE(installed_from.empty());
  }
  // A package of another version than the latest tag.
  manifest.Version = "v0.5.23";
  // Tag and manifest agree on v0.5.23 and the digest still matches, so only the version inside the
  // bundle, v0.5.22, gives the mismatch away. The call is made directly because run() always
  // passes the tag v0.5.22 for a download.
  auto other = updateUnifiedMacOS(base::Context::Background(clock), {}, "v0.5.23", &manifest, deps());
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "the downloaded package is version v0.5.22 but the latest is v0.5.23, so this was aborted");
}

// With a package file there is no tag or manifest to compare with, and the package is installed
// without a download. A file that cannot be read ends the run with its path in the error.
TEST_F(UnifiedUpdate, ALocalPackageFileIsTheAdministratorsChoice) {
  const std::string file = dir.Join("rehearsal.tgz");
  ASSERT_TRUE(base::WriteFileAtomic(file, package));
  auto d = deps();
  d.download = [](const base::Context&, const std::string&, const releasemanifest::Asset&) -> base::Result<std::string> {
    ADD_FAILURE() << "a package file downloads nothing";
    return base::Fail(base::Error("unexpected"));
  };
  status = withProtection("off");
  ASSERT_TRUE(run({.package_file = file}, &d));
  EXPECT_EQ(installed_from.size(), 1u);
  auto missing = run({.package_file = dir.Join("none.tgz")}, &d);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), ::testing::StartsWith("reading the local package file " + dir.Join("none.tgz") + ": "));
}

// What `--package-file` reads: a regular file, whole; a FIFO is refused at once, never waited
// on; a missing file and a folder are named.
TEST(LocalPackageFile, OnlyARegularFileWithinTheLimit) {
  base::TempDir dir;
  ASSERT_TRUE(base::WriteFileAtomic(dir.Join("package.tgz"), "package bytes"));
  // No process opens the FIFO for writing, so a blocking open for reading would hang the test
  // instead of failing it.
  ASSERT_EQ(::mkfifo(dir.Join("fifo").c_str(), 0600), 0);
  struct Case {
    std::string path;
    std::string error;  // empty: read
  };
  const std::vector<Case> cases = {
      {dir.Join("package.tgz"), ""},
      {dir.Join("fifo"), dir.Join("fifo") + " is not a regular file"},
      {dir.path(), dir.path() + " is not a regular file"},
      {dir.Join("none.tgz"), "open " + dir.Join("none.tgz") + ": no such file or directory"},
  };
  for (const Case& c : cases) {
    // The limit of 1 MiB is far above the 13 bytes of the file, so it plays no part in these
    // cases.
    auto read = readLocalPackageFile(c.path, 1 << 20);
    EXPECT_EQ(read ? "" : read.error().message(), c.error) << c.path;
    if (read) {
      EXPECT_EQ(*read, "package bytes");
    }
  }
  // The same file is 13 bytes long, so a limit of 4 refuses it with both numbers rather than
  // returning the first 4 bytes.
  auto over = readLocalPackageFile(dir.Join("package.tgz"), 4);
  EXPECT_EQ(over ? "" : over.error().message(), dir.Join("package.tgz") + " is 13 bytes, over the limit of 4 bytes");
}

}  // namespace
}  // namespace trelm::cli
