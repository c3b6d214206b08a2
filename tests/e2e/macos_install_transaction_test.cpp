// An update of the command on the PATH and of Trelm.app from a real package, end to end as
// root in a mount namespace whose "/Applications", "/Library", "/usr/local/bin", "/Users" and
// "/var/lib/trelm" are private: the package built from this build (the real trelm-bridge as the
// launcher) and signed by the stand-in's codesign is read, checked and installed, the new
// launcher runs the runtime's current version, and restore and commit put every byte, mode and
// owner back (as an independent python3 walk sees them) and leave no side entry.
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "install/app_signature.h"
#include "install/guardian_unit.h"
#include "install/install_transaction.h"
#include "install/macos_package.h"
#include "platform/system_command.h"
#include "private_mounts.h"
#include "runtimedir/runtimedir.h"
#include "support/netns.h"
#include "trelm_app_bundle.h"
#include "trelm_test_paths.h"

namespace trelm::e2e {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;
const std::string kHome = "/Users/nobody";
const std::string kID = "20261217T120000-v0.5.22";
const std::string kNewVersion = "v0.5.22";

// Every entry below `root` as python3 sees it: path, mode, owner, group and SHA-256.
std::string pythonWalk(const std::string& root) {
  static const char* kScript =
      "import hashlib, os, sys\n"
      "root = sys.argv[1]\n"
      "lines = []\n"
      "def show(p):\n"
      "    st = os.lstat(p)\n"
      "    digest = hashlib.sha256(open(p, 'rb').read()).hexdigest() if os.path.isfile(p) and not os.path.islink(p) else '-'\n"
      "    lines.append(' '.join([os.path.relpath(p, root), oct(st.st_mode), str(st.st_uid), str(st.st_gid), digest]))\n"
      "if os.path.lexists(root):\n"
      "    show(root)\n"
      "    for d, dirs, files in os.walk(root):\n"
      "        for n in dirs + files:\n"
      "            show(os.path.join(d, n))\n"
      "print('\\n'.join(sorted(lines)))\n";
  const auto ran = RunProgram({.path = "python3", .args = {"-c", kScript, root}});
  EXPECT_EQ(ran.exit_code, 0) << ran.error_output;
  return ran.output;
}

// A package of `bundle` as the release ships it, written by python3's tarfile.
std::string packageOf(const std::string& bundle, const std::string& work) {
  nlohmann::json entries = nlohmann::json::array();
  for (const auto& entry : fs::recursive_directory_iterator(bundle)) {
    const std::string rel = fs::relative(entry.path(), bundle).string();
    const std::string name = "trelm-macos-amd64/Trelm.app/" + rel;
    if (entry.is_directory()) {
      entries.push_back({{"name", name + "/"}, {"type", "dir"}});
    } else {
      entries.push_back({{"name", name}, {"from", entry.path().string()}});
    }
  }
  const nlohmann::json specs = nlohmann::json::array({{{"format", "pax"}, {"entries", entries}}});
  EXPECT_TRUE(base::WriteFileAtomic(work + "/specs.json", specs.dump()));
  // Compressing the bundle's executables takes python3 well over the default limit on a busy
  // machine.
  const auto ran = RunProgram({.path = "python3",
                               .args = {std::string(TRELM_SOURCE_DIR) + "/src/install/testdata/make_package.py", work,
                                        work + "/specs.json"}},
                              std::chrono::seconds(180));
  EXPECT_EQ(ran.exit_code, 0) << ran.output << ran.error_output;
  return base::ReadFile(work + "/0.tar.gz").value_or("");
}

// The account database with nobody's home in the private "/Users".
void bindPasswd(const std::string& work) {
  std::string passwd = base::ReadFile("/etc/passwd").value_or("");
  const auto at = passwd.find("nobody:");
  ASSERT_NE(at, std::string::npos);
  const auto end = passwd.find('\n', at);
  passwd.replace(at, end - at, "nobody:x:65534:65534:nobody:" + kHome + ":/usr/sbin/nologin");
  ASSERT_TRUE(base::WriteFileAtomic(work + "/passwd", passwd, {.mode = 0644}));
  ASSERT_EQ(::mount((work + "/passwd").c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
}

class MacOSInstallTransactionE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::SkipUnlessRoot();
    ::setenv(std::string(platform::kStandinEnv).c_str(), TRELM_MACOS_STANDIN_PATH, 1);
    ::setenv("TRELM_STANDIN_STATE_DIR", state_.path().c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv(std::string(platform::kStandinEnv).c_str());
    ::unsetenv("TRELM_STANDIN_STATE_DIR");
  }

  void Run(const std::string& app, uid_t uid) {
    InPrivateMounts({"/Applications", "/Library", "/usr/local/bin", "/Users", "/var/lib/trelm"}, [&] {
      bindPasswd(work_.path());
      ASSERT_TRUE(base::WriteFileAtomic(state_.Join("console-user"), "65534\n"));
      fs::create_directories(kHome + "/Applications");
      ASSERT_EQ(::chown(kHome.c_str(), kNobody, kNobody), 0);
      ASSERT_EQ(::chown((kHome + "/Applications").c_str(), kNobody, kNobody), 0);
      fs::create_directories("/var/lib/trelm/update/snapshots");
      fs::create_directories("/var/lib/trelm/update/staging");
      // The old install: a launcher of another build and an older bundle, owned as installed.
      ASSERT_TRUE(base::WriteFileAtomic("/usr/local/bin/trelm", "#!/bin/sh\necho old launcher\n", {.mode = 0755}));
      BuildTrelmApp({.path = app, .version = "v0.5.20", .menu_starts = work_.Join("old-starts")});
      for (const auto& entry : fs::recursive_directory_iterator(app)) ASSERT_EQ(::lchown(entry.path().c_str(), uid, uid), 0);
      ASSERT_EQ(::lchown(app.c_str(), uid, uid), 0);
      // The new build, signed, packed and installed in the runtime as the current version.
      const std::string fresh = work_.Join("new/Trelm.app");
      BuildTrelmApp({.path = fresh, .version = kNewVersion, .menu_starts = work_.Join("new-starts")});
      ASSERT_EQ(RunProgram({.path = TRELM_MACOS_STANDIN_PATH, .args = {"codesign", "--sign", "-", fresh}}).exit_code, 0);
      auto package = install::ExtractMacOSPackage(packageOf(fresh, work_.path()), "amd64");
      ASSERT_TRUE(package) << package.error().message();
      ASSERT_TRUE(install::VerifyAssets(*package, "darwin", "amd64"));
      ASSERT_TRUE(install::VerifyMacOSAppSignature(package->App));
      fs::create_directories(std::string(install::kRuntimeRoot));
      auto version = runtimedir::InstallVersion(install::kRuntimeRoot, {.CLI = package->CLI, .Info = package->Release});
      ASSERT_TRUE(version) << version.error().message();
      auto switched = runtimedir::SwitchCurrent(install::kRuntimeRoot, package->Release.Version);
      ASSERT_TRUE(switched) << *version << ": " << switched.error().message();

      const std::string cli_before = pythonWalk("/usr/local/bin/trelm");
      const std::string app_before = pythonWalk(app);
      const install::InstallOptions options{.CLIDestination = "/usr/local/bin/trelm",
                                            .AppDestination = app,
                                            .AppUID = uid,
                                            .AppGID = uid,
                                            .SnapshotDir = "/var/lib/trelm/update/snapshots/" + kID,
                                            .StagingDir = "/var/lib/trelm/update/staging/" + kID,
                                            .fileOps = nullptr,
                                            .consoleUser = nullptr};
      auto tx = install::PrepareMacOSInstall(options, {.CLI = package->Bridge, .Menu = package->App});
      ASSERT_TRUE(tx) << tx.error().message();

      ASSERT_TRUE(tx->Activate());
      EXPECT_EQ(base::ReadFile("/usr/local/bin/trelm").value_or(""), base::ReadFile(TRELM_BRIDGE_PATH).value_or("?"));
      const auto ran = RunProgram({.path = "/usr/local/bin/trelm", .args = {"--version"}});
      EXPECT_EQ(ran.exit_code, 0) << ran.error_output;
      EXPECT_TRUE(ran.output.starts_with("trelm version ")) << ran.output;
      for (const auto& entry : fs::recursive_directory_iterator(app)) {
        struct stat st{};
        ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, uid) << entry.path();
      }
      EXPECT_EQ(base::ReadFile(app + "/Contents/_CodeSignature/CodeResources").value_or(""),
                package->App.at("Contents/_CodeSignature/CodeResources"));

      ASSERT_TRUE(tx->Restore());
      EXPECT_EQ(pythonWalk("/usr/local/bin/trelm"), cli_before);
      EXPECT_EQ(pythonWalk(app), app_before);

      ASSERT_TRUE(tx->Commit());
      for (const auto& path : install::installTransactionPaths(options)) EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << path;
      EXPECT_EQ(pythonWalk(app), app_before);
    });
  }

  base::TempDir work_;
  base::TempDir state_;
};

TEST_F(MacOSInstallTransactionE2ETest, UpdatesAndPutsBackTheSystemBundle) {
  if (IsSkipped()) return;
  Run("/Applications/Trelm.app", 0);
}

TEST_F(MacOSInstallTransactionE2ETest, UpdatesAndPutsBackTheConsoleUsersBundle) {
  if (IsSkipped()) return;
  Run(kHome + "/Applications/Trelm.app", kNobody);
}

}  // namespace
}  // namespace trelm::e2e
