/*
 * Tests the digest function, the sign and verify round trip and the console query by calling the
 * command functions directly and checking their return values. Bundle and state live in temporary
 * folders. The state folder is passed through an environment variable, which must be set before a
 * command runs and is unset afterwards so that later tests do not inherit it.
 */
#include "codesign.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "base/dir.h"
#include "base/file.h"
#include "console_stat.h"
#include "sha256.h"

namespace trelm::standin {
namespace {

TEST(StandinSha256, MatchesTheStandardVectors) {
  struct row {
    std::string input;
    std::string digest;
  };
  // The lengths exercise the padding: 56 bytes leave no room in a 64-byte block for the marker
  // byte and the 8-byte length, 64 bytes fill a block exactly, and the million spans many blocks.
  const std::vector<row> rows = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {std::string(64, 'x'), "7ce100971f64e7001e8fe5a51973ecdfe1ced42befe7ee8d5fd6219506b5393c"},
  };
  for (const auto& [input, digest] : rows) EXPECT_EQ(Sha256Hex(input), digest) << input.size();
}

// Builds a small bundle of two files with different modes for each test, unsigned at the start.
class CodesignStandin : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TRELM_STANDIN_STATE_DIR", state.path().c_str(), 1);
    ASSERT_TRUE(base::MkdirAll(app + "/Contents/MacOS", 0755));
    ASSERT_TRUE(base::WriteFileAtomic(app + "/Contents/Info.plist", "plist", {.mode = 0644}));
    ASSERT_TRUE(base::WriteFileAtomic(app + "/Contents/MacOS/TrelmMenu", "menu", {.mode = 0755}));
  }
  void TearDown() override { ::unsetenv("TRELM_STANDIN_STATE_DIR"); }

  int Verify() { return Codesign({"--verify", "--deep", "--strict", app}); }

  base::TempDir dir;
  base::TempDir state;
  // Initialised from `dir`, so it has to stay declared after it.
  std::string app = dir.Join("Trelm.app");
};

TEST_F(CodesignStandin, VerifiesWhatItSignedAndRecordsEveryCall) {
  EXPECT_EQ(Verify(), 1);  // not signed yet
  // The "-" is the identity that follows --sign, and --force is accepted without effect.
  ASSERT_EQ(Codesign({"--force", "--sign", "-", app}), 0);
  EXPECT_EQ(Verify(), 0);
  // Compares the whole file, so it also proves that the failed first verify was recorded and that
  // the calls stand in order.
  EXPECT_EQ(*base::ReadFile(state.Join(kCodesignCallsFile)),
            "--verify\t--deep\t--strict\t" + app + "\n--force\t--sign\t-\t" + app + "\n--verify\t--deep\t--strict\t" +
                app + "\n");
}

TEST_F(CodesignStandin, RefusesEachKindOfChangeAfterSigning) {
  struct row {
    std::string what;
    std::function<void()> change;
  };
  // Each row touches one thing the seal covers. "plisT" has the same length as "plist", so a
  // comparison by size would miss it, and the mode row leaves the bytes as they were.
  const std::vector<row> rows = {
      {"content", [&] { ASSERT_TRUE(base::WriteFileAtomic(app + "/Contents/Info.plist", "plisT", {.mode = 0644})); }},
      {"mode", [&] { ASSERT_TRUE(base::WriteFileAtomic(app + "/Contents/Info.plist", "plist", {.mode = 0755})); }},
      {"removed", [&] { ASSERT_EQ(::unlink((app + "/Contents/Info.plist").c_str()), 0); }},
      {"added", [&] { ASSERT_TRUE(base::WriteFileAtomic(app + "/Contents/extra", "x", {.mode = 0644})); }},
  };
  for (const auto& [what, change] : rows) {
    // Puts the bundle back and signs it again, so that the failure expected below can come only
    // from this row's own change. The unlink may find nothing to remove, so its result is not
    // checked.
    ASSERT_TRUE(base::WriteFileAtomic(app + "/Contents/Info.plist", "plist", {.mode = 0644}));
    ::unlink((app + "/Contents/extra").c_str());
    ASSERT_EQ(Codesign({"--sign", "-", app}), 0);
    change();
    EXPECT_EQ(Verify(), 1) << what;
  }
}

TEST(StatStandin, AnswersOnlyTheConsoleForm) {
  base::TempDir state;
  ::setenv("TRELM_STANDIN_STATE_DIR", state.path().c_str(), 1);
  // Refused for its path alone: the arguments must match as a whole before any state is read.
  EXPECT_EQ(Stat({"-f", "%u", "/etc/passwd"}), 1);
  ASSERT_TRUE(base::WriteFileAtomic(state.Join(kConsoleUserFile), "501\n"));
  EXPECT_EQ(Stat({"-f", "%u", "/dev/console"}), 0);
  ::unsetenv("TRELM_STANDIN_STATE_DIR");
}

}  // namespace
}  // namespace trelm::standin
