/*
 * Checks how the helper's command is quoted, which owners and modes are accepted for its
 * executable and socket folder, and which runs runLeakcheckHelper refuses. The TrustWalkTest cases
 * work on a real tree that SetUp brings into an acceptable state; a test then spoils an owner, a
 * mode or a flag and compares the exact message. They need root for chown and are skipped without
 * it. The script tests mostly compare strings, but one runs the generated script to see what the
 * shell hands over.
 */
#include "cli/leak/leakcheck_helper.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/file.h"
#include "base/process.h"
#include "trelm_test_paths.h"

namespace trelm::cli {
namespace {

namespace fs = std::filesystem;

// A scratch tree whose owners and modes the test sets for real (root only).
class TrustWalkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "chown needs root";
    root_ = fs::path(dir_.path()) / "opt";
    fs::create_directories(root_ / "bin");
    exe_ = (root_ / "bin" / "trelm").string();
    std::ofstream(exe_) << "#!/bin/sh\n";
    // Set explicitly because the umask may have taken bits away at creation. This is the accepted
    // baseline: root's, 0755, from root_ down to the executable.
    for (const auto& p : {root_, root_ / "bin", fs::path(exe_)}) Own(p, 0, 0755);
  }
  static void Own(const fs::path& p, uid_t uid, mode_t mode) {
    // A failed ASSERT leaves only Own; the calling test records the failure and carries on.
    ASSERT_EQ(::chown(p.c_str(), uid, 0), 0);
    ASSERT_EQ(::chmod(p.c_str(), mode), 0);
  }
  // statOwner inside the scratch tree; the folders above it (/tmp, writable by all, among
  // them) count as root's 0755, as an installed program's would.
  OwnerLookup Lookup() {
    const std::string top = root_.string();
    return [top](const std::string& path) -> base::Result<FileOwner> {
      // Shorter paths and other prefixes get the fixed answer, in which 040000 marks a directory.
      // With top "/tmp/a/opt", "/tmp/a" is answered here, while "/tmp/a/opt/bin" is really looked
      // up.
      if (path.size() < top.size() || path.compare(0, top.size(), top) != 0) return FileOwner{.uid = 0, .mode = 040755};
      return statOwner(path);
    };
  }

  base::TempDir dir_;
  fs::path root_;
  std::string exe_;
};

TEST_F(TrustWalkTest, AllRootsAndNotWritableByOthersIsTrusted) {
  EXPECT_TRUE(trustedExecutable(exe_, Lookup()));
  // The "." disappears when the path is normalised, so both calls walk the same folders.
  EXPECT_TRUE(trustedExecutable((root_ / "bin" / "." / "trelm").string(), Lookup()));
}

TEST_F(TrustWalkTest, ARelativePathIsRefused) {
  auto trust = trustedExecutable("bin/trelm", Lookup());
  ASSERT_FALSE(trust);
  EXPECT_EQ(trust.error().message(), "bin/trelm is not an absolute path");
}

TEST_F(TrustWalkTest, AParentOwnedByAUserIsRefused) {
  // The executable itself still passes; the walk stops one step up, and the message names the
  // folder rather than the file.
  Own(root_ / "bin", 501, 0755);
  auto trust = trustedExecutable(exe_, Lookup());
  ASSERT_FALSE(trust);
  EXPECT_EQ(trust.error().message(), (root_ / "bin").string() + " is not owned by root");
}

TEST_F(TrustWalkTest, AGroupWritableParentIsRefused) {
  // 0775 & 022 leaves 020, the group's write bit, two levels above the executable.
  Own(root_, 0, 0775);
  auto trust = trustedExecutable(exe_, Lookup());
  ASSERT_FALSE(trust);
  EXPECT_EQ(trust.error().message(), root_.string() + " is writable by other users");
}

TEST_F(TrustWalkTest, AnExecutableWritableByOthersIsRefused) {
  // 0757 & 022 leaves 002, so write permission for others is enough without the group's.
  Own(exe_, 0, 0757);
  auto trust = trustedExecutable(exe_, Lookup());
  ASSERT_FALSE(trust);
  EXPECT_EQ(trust.error().message(), exe_ + " is writable by other users");
}

TEST_F(TrustWalkTest, TheSocketFolderMustBeTheOwnersWithMode0700) {
  const fs::path folder = root_ / "sock";
  fs::create_directory(folder);
  Own(folder, 501, 0700);
  EXPECT_TRUE(socketDirBelongsTo(folder.string(), 501, statOwner));
  // Wrong mode, wrong owner, then the right owner with the sticky bit added: 01700 has the same
  // nine permission bits as 0700 and must still fail.
  for (auto [uid, mode] : {std::pair<uid_t, mode_t>{501, 0755}, {502, 0700}, {501, 01700}}) {
    Own(folder, uid, mode);
    auto owned = socketDirBelongsTo(folder.string(), 501, statOwner);
    ASSERT_FALSE(owned);
    EXPECT_EQ(owned.error().message(), folder.string() + " must belong to uid 501 with mode 0700");
  }
  auto missing = socketDirBelongsTo((folder / "gone").string(), 501, statOwner);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "stat " + (folder / "gone").string() + ": no such file or directory");
}

TEST(LeakHelperScriptTest, QuotesForTheShellAndForAppleScript) {
  // The shell sees 'it'\''s': the quoted part closes, an escaped quote follows, and a new quoted
  // part opens.
  EXPECT_EQ(posixQuote("it's"), "'it'\\''s'");
  EXPECT_EQ(appleScriptString("a\\b\"c"), "\"a\\\\b\\\"c\"");
  EXPECT_EQ(leakHelperScript("/opt/trelm", "/tmp/trelm-leaktest-1/h.sock", "abc", 501, "en"),
            "do shell script \"'/opt/trelm' leakcheck-helper --socket '/tmp/trelm-leaktest-1/h.sock' --nonce 'abc' "
            "--owner-uid 501\" with administrator privileges with prompt \"trelm leak check needs to look at network "
            "packets and briefly interrupt your connection for the deep test.\"");
}

TEST(LeakHelperScriptTest, ThePromptFollowsThePageLanguage) {
  EXPECT_EQ(leakHelperPrompt("zh-Hans"), "trelm 泄漏检测的深度检测要查看网络包,并短暂断开网络。");
  // The match on zh-Hans is exact, so zh-Hant and an empty language get the English text too.
  for (std::string_view other : {"en", "zh-Hant", "de", ""}) {
    EXPECT_EQ(leakHelperPrompt(other),
              "trelm leak check needs to look at network packets and briefly interrupt your connection for the deep test.");
  }
}

TEST(LeakHelperScriptTest, ACancelledPromptIsRecognised) {
  // This text carries both signs of a cancel, the next one just the phrase in capitals, and the
  // last one neither.
  EXPECT_TRUE(passwordPromptCancelled("0:123: execution error: User canceled. (-128)"));
  EXPECT_TRUE(passwordPromptCancelled("USER CANCELED"));
  EXPECT_FALSE(passwordPromptCancelled("0:12: execution error: sudo: a password is required (1)"));
}

// Through the stand-in's osascript (/bin/sh -c for root), an executable whose path holds
// quotes, a backslash, blanks and a newline receives every argument unchanged.
TEST(LeakHelperScriptTest, TheShellReceivesOddPathsUnchanged) {
  if (::geteuid() != 0) GTEST_SKIP() << "a user's script goes through sudo, which needs a rule of its own";
  base::TempDir dir;
  const fs::path odd = fs::path(dir.path()) / "it's \"a\" \\ dir\nnext";
  fs::create_directories(odd);
  const std::string exe = (odd / "tr elm").string();
  // Prints its own path and then the arguments, with a bar after each, so a split or joined
  // argument would show. It prints no newline; the one ending the expected output comes from the
  // osascript step.
  std::ofstream(exe) << "#!/bin/sh\nfor a in \"$0\" \"$@\"; do printf '%s|' \"$a\"; done\n";
  fs::permissions(exe, fs::perms::owner_all);
  const std::string socket = (odd / "h 'x'.sock").string();
  const std::string nonce = "0123456789abcdef0123456789abcdef";
  base::ProcessSpec spec{.path = std::string(TRELM_BINARY_DIR) + "/macos-standin",
                         .args = {"osascript", "-e", leakHelperScript(exe, socket, nonce, 501, "zh-Hans")},
                         .env_add = {"TRELM_STANDIN_STATE_DIR=" + dir.path()}};
  spec.Combined();
  auto run = base::RunProcess(base::Context::Background(), std::move(spec));
  ASSERT_TRUE(run);
  EXPECT_EQ(run->output, exe + "|leakcheck-helper|--socket|" + socket + "|--nonce|" + nonce + "|--owner-uid|501|\n");
}

TEST(LeakcheckHelperCommandTest, ATypedRunByAUserIsRefused) {
  base::TempDir state;
  // The flags are complete and owner_uid matches, so the refusal comes from the second argument,
  // 501, not being 0.
  auto as_user = runLeakcheckHelper(base::Context::Background(), 501,
                                    {.socket = "/tmp/x/h.sock", .nonce = "n", .owner_uid = 501}, state.path());
  ASSERT_FALSE(as_user);
  EXPECT_EQ(as_user.error().message(),
            "trelm leakcheck-helper is started by trelm leakcheck through the system password prompt; it does not run on "
            "its own");
}

TEST_F(TrustWalkTest, TheHelperRefusesMissingFlagsAndAStrangersSocketFolder) {
  const fs::path state = root_ / "state";
  const fs::path folder = root_ / "trelm-leaktest-x";
  fs::create_directory(folder);
  // Each set leaves out a different one of the three flags, and all get the same message.
  for (const LeakHelperFlags& flags : {LeakHelperFlags{.nonce = "n", .owner_uid = 501},
                                       LeakHelperFlags{.socket = (folder / "h.sock").string(), .owner_uid = 501},
                                       LeakHelperFlags{.socket = (folder / "h.sock").string(), .nonce = "n"}}) {
    auto missing = runLeakcheckHelper(base::Context::Background(), 0, flags, state.string());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "missing --socket, --nonce or --owner-uid");
  }
  // The test never creates this folder: the refused calls above did, with mode 0700.
  EXPECT_EQ(fs::status(state).permissions(), fs::perms::owner_all);
  // No h.sock exists yet, but the message is about the folder, which shows that the folder is
  // judged before the socket.
  for (auto [uid, mode] : {std::pair<uid_t, mode_t>{501, 0755}, {502, 0700}}) {
    Own(folder, uid, mode);
    auto refused = runLeakcheckHelper(base::Context::Background(), 0,
                                      {.socket = (folder / "h.sock").string(), .nonce = "n", .owner_uid = 501},
                                      state.string());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), folder.string() + " must belong to uid 501 with mode 0700");
  }
  // The right folder, but what sits at the socket's name is a link, not the owner's socket.
  Own(folder, 501, 0700);
  fs::create_symlink("/var/run/trelm/guardian.sock", folder / "h.sock");
  auto planted = runLeakcheckHelper(base::Context::Background(), 0,
                                    {.socket = (folder / "h.sock").string(), .nonce = "n", .owner_uid = 501},
                                    state.string());
  ASSERT_FALSE(planted);
  EXPECT_EQ(planted.error().message(), (folder / "h.sock").string() + " must be a socket of uid 501");
}

}  // namespace
}  // namespace trelm::cli
