#include "install/app_signature.h"

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/file.h"
#include "base/process.h"
#include "install/bundle_fixture_test.h"
#include "platform/system_command.h"
#include "trelm_test_paths.h"

namespace trelm::install {
namespace {

// The stand-in answers "/usr/bin/codesign" and records its calls; the temporary folders the
// check makes go into a folder of the test's own, so their removal can be seen.
class VerifyMacOSAppSignatureTest : public ::testing::Test {
 protected:
  // The environment is set before each test and cleared after it, because it belongs to the whole
  // process and would reach later tests.
  void SetUp() override {
    ::setenv(std::string(platform::kStandinEnv).c_str(), TRELM_MACOS_STANDIN_PATH, 1);
    ::setenv("TRELM_STANDIN_STATE_DIR", state.path().c_str(), 1);
    ::setenv("TMPDIR", tmp.path().c_str(), 1);
    bundle.Write(dir.Join("Trelm.app"));
  }
  void TearDown() override {
    ::unsetenv(std::string(platform::kStandinEnv).c_str());
    ::unsetenv("TRELM_STANDIN_STATE_DIR");
    ::unsetenv("TMPDIR");
  }

  void Sign() {
    auto ran = base::RunProcess(base::Context::Background(),
                                base::ProcessSpec{.path = TRELM_MACOS_STANDIN_PATH,
                                                  .args = {"codesign", "--sign", "-", bundle.path}}
                                    .Combined());
    ASSERT_TRUE(ran && ran->Success());
    // Only the product's own calls are of interest from here on.
    std::filesystem::remove(state.Join("codesign-calls"));
  }
  // Keys are relative to the bundle, such as "Contents/Info.plist". Folders get no entry of their
  // own and exist only as parts of the keys. Call it after Sign, or the seal is not in the map.
  std::map<std::string, std::string> App() {
    std::map<std::string, std::string> app;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(bundle.path)) {
      if (!entry.is_regular_file()) continue;
      app[std::filesystem::relative(entry.path(), bundle.path).string()] = *base::ReadFile(entry.path().string());
    }
    return app;
  }
  bool ToolRan() const { return std::filesystem::exists(state.Join("codesign-calls")); }
  bool TmpEmpty() const { return std::filesystem::is_empty(tmp.path()); }

  // The test framework builds a new fixture for each test, so these folders start out empty.
  base::TempDir dir;
  base::TempDir state;
  base::TempDir tmp;
  testBundle bundle;
};

TEST_F(VerifyMacOSAppSignatureTest, AnUnsignedBundleIsRefused) {
  auto got = VerifyMacOSAppSignature(App());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "the new Trelm.app failed its signature check, so nothing was replaced: the bundle carries no code "
            "signature (no Contents/_CodeSignature/CodeResources)");
  EXPECT_FALSE(ToolRan());
  EXPECT_TRUE(TmpEmpty());
}

// The presence of the key decides, not its content: an empty seal gets past the first refusal and
// it is the tool that rejects it.
TEST_F(VerifyMacOSAppSignatureTest, AnEmptySealStillTurnsTheCheckOn) {
  auto app = App();
  app["Contents/_CodeSignature/CodeResources"] = "";
  auto got = VerifyMacOSAppSignature(app);
  ASSERT_FALSE(got);
  EXPECT_TRUE(ToolRan());
  EXPECT_TRUE(TmpEmpty());
}

TEST_F(VerifyMacOSAppSignatureTest, PassesAnIntactSignedBundle) {
  Sign();
  EXPECT_TRUE(VerifyMacOSAppSignature(App()));
  EXPECT_TRUE(ToolRan());
  EXPECT_TRUE(TmpEmpty());
}

TEST_F(VerifyMacOSAppSignatureTest, FailsABundleChangedAfterSigningNamingTrelmApp) {
  Sign();
  auto app = App();
  // Flips the lowest bit of the first byte, turning '<' into '='. The size stays the same, so only
  // a check of the content can notice it.
  app["Contents/Info.plist"][0] ^= 1;
  auto got = VerifyMacOSAppSignature(app);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "the new Trelm.app failed its signature check, so nothing was replaced: Trelm.app: a sealed resource is "
            "missing or invalid (file modified: Trelm.app/Contents/Info.plist)");
  EXPECT_TRUE(TmpEmpty());
}

TEST_F(VerifyMacOSAppSignatureTest, RefusesAPathThatWouldLeaveTheCopy) {
  // Signed first so that the seal is present and the check gets as far as writing the copy.
  Sign();
  auto app = App();
  // '.' sorts before 'C', so the map yields this key first and it is refused before any file is
  // written.
  app["../escaped"] = "x";
  auto got = VerifyMacOSAppSignature(app);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "verify app signature: macOS package contains unsafe path \"Trelm.app/../escaped\"");
  EXPECT_FALSE(ToolRan());
  EXPECT_TRUE(TmpEmpty());
}

TEST_F(VerifyMacOSAppSignatureTest, FailsWhenTheToolCannotRun) {
  Sign();
  ::setenv(std::string(platform::kStandinEnv).c_str(), "/nonexistent/macos-standin", 1);
  // The signed bundle would pass with a working tool, so the refusal comes from the failed start
  // alone. Only the fixed part of the message is compared, because the rest is the error of that
  // start.
  auto got = VerifyMacOSAppSignature(App());
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with("the new Trelm.app failed its signature check, so nothing was replaced: "))
      << got.error().message();
  EXPECT_TRUE(TmpEmpty());
}

}  // namespace
}  // namespace trelm::install
