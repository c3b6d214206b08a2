/*
 * Drives updateAction against a fake release site and stubbed machine dependencies, then compares
 * its output, its error text and the requests the site received. A test sets fixture fields such
 * as version_, degraded_ or service_ and calls Run, which builds a new updateDeps from them and
 * captures both the output and the error. Replacing the executable is recorded in replaced_
 * instead of touching a disk. The unified update is a stub that fails with a description of what
 * it was given, so a hand-over shows up as an error text.
 */
#include "cli/update/update_action.h"

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "cli/release/update_test_support_test.h"

namespace trelm::cli {
namespace {

using ::testing::HasSubstr;

// The start of the refusal text: the cases compare it with StartsWith, so wording that follows it
// is not pinned here.
constexpr std::string_view kDegraded = "the unified installation is broken (runtime/current is incomplete)";

// The machine as updateAction sees it: a legacy layout unless told otherwise, and a record of
// what it replaced.
class UpdateAction : public testing::releaseSiteTest {
 protected:
  // The archive has to exist before PublishRelease, which both serves these bytes and describes
  // them in the manifest.
  void SetUp() override {
    archive_ = testing::makeArchive("tar.gz", {{"trelm-darwin-amd64/trelm", "trelm v0.5.22"}});
    PublishRelease("v0.5.22");
  }

  // Serves archive_ and builds the manifest from the same bytes, so the two agree until a test
  // serves something else under the tag. Publishing a second tag makes that one the latest.
  void PublishRelease(const std::string& tag) {
    Serve(tag + "/trelm-darwin-amd64.tar.gz", {.body = archive_});
    Publish(tag, testing::manifestJSON(tag, {"darwin/amd64", "linux/amd64"}, "trelm-darwin-amd64.tar.gz", archive_));
  }

  // The versions are copied when this runs, while the lambdas read the fixture when they are
  // called. Changes to a field therefore have to be made before Run, which calls this anew for
  // each run.
  updateDeps Deps() {
    return updateDeps{
        .site = Site(),
        .version = version_,
        .version_display = version_,
        .platform = "darwin/amd64",
        .unifiedLayoutDegraded = [this] { return degraded_; },
        .runtimeResolves = [this] { return runtime_; },
        .protectionState = [this](const base::Context&) -> base::Result<std::string> {
          // An empty protection_ plays a Guardian that does not answer, as opposed to one that
          // reports a state.
          if (!protection_) return base::Fail(base::Error("the trelm Guardian is not running"));
          return *protection_;
        },
        .self_path = "/opt/trelm/bin/trelm",
        .replaceBinary = [this](const std::string& target, std::string_view bytes) -> base::Status {
          // The bytes arrive as a view, so they are copied to stay valid after updateAction has
          // returned.
          replaced_.emplace_back(target, std::string(bytes));
          return base::Ok();
        },
        .unitInstalled = [] { return true; },
        .serviceState = [this] { return service_; },
        .emit = {},
        .autoRun = nullptr,
        .unifiedUpdate = [](const base::Context&, const updateFlags&, const std::string& tag,
                            const releasemanifest::Manifest* manifest) -> base::Status {
          // Failing here carries the tag and the manifest's version out through the error. A
          // package file, for instance, gives "tag none, no manifest".
          return base::Fail(base::Errorf("handed to the unified update: tag {}, {}", tag.empty() ? "none" : tag,
                                         manifest ? "manifest " + manifest->Version : "no manifest"));
        },
    };
  }

  struct outcome {
    std::string out;
    std::string error;
  };
  // Keeps the output even when the action fails, and turns success into an empty error so that one
  // comparison covers both outcomes.
  outcome Run(const updateFlags& flags) {
    std::ostringstream out;
    auto ran = updateAction(base::Context::Background(), flags, Deps(), out);
    return {out.str(), ran ? "" : ran.error().message()};
  }

  std::string archive_;
  std::string version_ = "v0.5.21";
  bool degraded_ = false;
  bool runtime_ = false;
  std::optional<std::string> protection_ = "protected";
  std::string service_ = "inactive";
  std::vector<std::pair<std::string, std::string>> replaced_;
};

// Covers how versions compare with the latest, v0.5.22: "dev" and v0.5.21 are offered it, while
// the equal v0.5.22 and the newer v0.5.23 are not.
TEST_F(UpdateAction, TheCheckReportsWithoutInstalling) {
  struct Case {
    std::string version;
    bool json;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"dev", true, "{\"current\":\"dev\",\"latest\":\"v0.5.22\",\"available\":true,\"verified\":true}\n"},
      {"v0.5.22", true, "{\"current\":\"v0.5.22\",\"latest\":\"v0.5.22\",\"available\":false,\"verified\":true}\n"},
      {"v0.5.23", true, "{\"current\":\"v0.5.23\",\"latest\":\"v0.5.22\",\"available\":false,\"verified\":true}\n"},
      {"v0.5.21", false,
       "Current version: v0.5.21\n⏳ Looking up the latest release…\nLatest version: v0.5.22 (verified)\n"
       "🆕 A new version is available: v0.5.22 → run sudo trelm update to install it.\n"},
      {"v0.5.22", false,
       "Current version: v0.5.22\n⏳ Looking up the latest release…\nLatest version: v0.5.22 (verified)\n"
       "✅ Already up to date, nothing to do.\n"},
  };
  for (const auto& c : cases) {
    version_ = c.version;
    degraded_ = true;  // a check still works on a broken unified layout
    const outcome ran = Run({.check = true, .json = c.json});
    EXPECT_EQ(ran.error, "") << c.version;
    EXPECT_EQ(ran.out, c.out) << c.version;
  }
  // Nothing clears replaced_ inside the loop, so one check at the end speaks for all the cases.
  EXPECT_TRUE(replaced_.empty());
}

// With the current version equal to the latest, the JSON result still says "committed", with the
// same version on both sides and core_activated false.
TEST_F(UpdateAction, NothingToDoReportsTheGuardiansStateOrUnknown) {
  version_ = "v0.5.22";
  EXPECT_EQ(Run({.json = true}).out,
            "{\"from_version\":\"v0.5.22\",\"to_version\":\"v0.5.22\",\"phase\":\"committed\",\"core_activated\":false,"
            "\"rolled_back\":false,\"protection_state\":\"protected\"}\n");
  // From here on the status read fails; the JSON must show "unknown", and the plain text must not
  // change.
  protection_.reset();
  EXPECT_THAT(Run({.json = true}).out, HasSubstr("\"protection_state\":\"unknown\"}"));
  EXPECT_EQ(Run({}).out,
            "Current version: v0.5.22\n⏳ Looking up the latest release…\nLatest version: v0.5.22 (verified)\n"
            "✅ Already up to date, nothing to do.\n");
  EXPECT_TRUE(replaced_.empty());
}

TEST_F(UpdateAction, RunsThatCannotGoOnRefuseBeforeAnyDownload) {
  struct Case {
    std::string name;
    bool degraded, runtime;
    updateFlags flags;
    std::string error;
    std::vector<std::string> requests;
  };
  // The third case sets both degraded and runtime and names a package file, which proves that the
  // broken layout is refused ahead of the unified hand-over. The request lists hold the version
  // lookup, the manifest and its signature at most, and no archive.
  const std::vector<Case> cases = {
      {"degraded", true, false, {}, std::string(kDegraded), {}},
      {"degraded, forced", true, false, {.force = true}, std::string(kDegraded), {}},
      {"degraded, a package file", true, true, {.package_file = "/tmp/p.tgz"}, std::string(kDegraded), {}},
      {"a package file on the unified layout makes no request", false, true, {.package_file = "/tmp/p.tgz"},
       "handed to the unified update: tag none, no manifest", {}},
      {"the unified layout", false, true, {},
       "handed to the unified update: tag v0.5.22, manifest v0.5.22",
       {"latest.txt", "v0.5.22/trelm-update.json", "v0.5.22/trelm-update.json.sig"}},
      {"--package on the legacy layout", false, false, {.package = true},
       "--package is deprecated: under the legacy layout, reinstall from the full package (install.sh)",
       {"latest.txt", "v0.5.22/trelm-update.json", "v0.5.22/trelm-update.json.sig"}},
      {"an automatic run", false, false, {.auto_run = true},
       "trelm update --auto-run is for Linux and Windows; nothing was changed", {}},
  };
  for (const auto& c : cases) {
    degraded_ = c.degraded;
    runtime_ = c.runtime;
    // The server's log grows over the whole loop, so the count beforehand marks where this case
    // begins. The unified case logs three requests, so the next one compares from index 3 and the
    // last from index 6.
    const std::size_t asked = server_.Requests().size();
    const outcome ran = Run(c.flags);
    EXPECT_THAT(ran.error, ::testing::StartsWith(c.error)) << c.name;
    const auto requests = server_.Requests();
    EXPECT_EQ(std::vector<std::string>(requests.begin() + static_cast<std::ptrdiff_t>(asked), requests.end()),
              c.requests)
        << c.name;
  }
  EXPECT_TRUE(replaced_.empty());
}

TEST_F(UpdateAction, TheLegacyLayoutIsReplacedWithTheVerifiedExecutable) {
  // The part both cases share; the lines with the current and the latest version are expected only
  // without JSON.
  const std::string replaced =
      "⏳ Downloading trelm-darwin-amd64.tar.gz…\n✅ SHA256 verified\n✅ Updated to v0.5.22 (/opt/trelm/bin/trelm)\n";
  struct Case {
    bool json;
    std::string service;
    std::string out;
  };
  const std::vector<Case> cases = {
      {false, "active",
       "Current version: v0.5.21\n⏳ Looking up the latest release…\nLatest version: v0.5.22 (verified)\n" + replaced +
           "  The current protection session keeps running; the new version takes effect the next time protection "
           "starts.\n  Reconnect only swaps the transport safely; it never ends protection just to load a binary.\n"},
      {true, "inactive", replaced + "  (trelm is not running; the next trelm up uses the new version)\n"},
  };
  for (const auto& c : cases) {
    // Without this, the second case would find two records and fail the size check below.
    replaced_.clear();
    service_ = c.service;
    const outcome ran = Run({.json = c.json});
    ASSERT_EQ(ran.error, "");
    EXPECT_EQ(ran.out, c.out);
    ASSERT_EQ(replaced_.size(), 1u);
    EXPECT_EQ(replaced_[0].first, "/opt/trelm/bin/trelm");
    // The content is that of the file inside the archive, which shows that the executable was
    // unpacked and not the tar.gz written as it came.
    EXPECT_EQ(replaced_[0].second, "trelm v0.5.22");
  }
}

TEST_F(UpdateAction, NothingIsReplacedWhenTheReleaseIsWrongOrOlder) {
  // Drops one byte from the served archive while the manifest keeps the full size, so the size
  // check is what reports the mismatch.
  Serve("v0.5.22/trelm-darwin-amd64.tar.gz", {.body = archive_.substr(1)});
  EXPECT_EQ(Run({}).error, fmt::format("the downloaded size does not match: expected {}, got {}", archive_.size(),
                                       archive_.size() - 1));

  // The latest is now older than version_, v0.5.21. A plain run treats that as up to date, and a
  // forced one is refused as a downgrade.
  PublishRelease("v0.5.20");
  const outcome older = Run({});
  EXPECT_EQ(older.error, "");
  EXPECT_THAT(older.out, HasSubstr("✅ Already up to date, nothing to do.\n"));
  EXPECT_EQ(Run({.force = true}).error,
            "the latest release v0.5.20 is older than this trelm v0.5.21; trelm does not downgrade itself");
  EXPECT_TRUE(replaced_.empty());

  // Equal versions are where force does take effect. The list was empty just before, so the single
  // record comes from this run.
  version_ = "v0.5.20";
  EXPECT_EQ(Run({.force = true}).error, "") << "--force reinstalls the same release";
  EXPECT_EQ(replaced_.size(), 1u);
}

// Asking for the setting succeeds with an explanation on the output, unlike an actual automatic
// run, which fails on this platform.
TEST_F(UpdateAction, AutomaticUpdatesAreNotAMacOSSetting) {
  for (const std::string value : {"on", "off", "status"}) {
    const outcome ran = Run({.auto_setting = value});
    EXPECT_EQ(ran.error, "");
    EXPECT_EQ(ran.out, "Automatic updates are for Linux and Windows; on macOS the trelm menu offers each new version.\n");
  }
  EXPECT_TRUE(server_.Requests().empty());
}

}  // namespace
}  // namespace trelm::cli
