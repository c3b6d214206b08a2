/*
 * Runs the fleet commands against a scripted client and compares their messages, the requests sent
 * and the files left behind. Prompts are answered from a list, so a test can also prove that none
 * was shown. Much of the checking is about order: a refusal made locally must come before any
 * request, and a refused backup must leave no file.
 */
#include "cli/fleet/fleet_admin.h"

#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "cli/fleet/fake_fleet.h"
#include "cli/shared/confirm_tty.h"
#include "trelmlink/enrollment.h"

namespace trelm::cli {
namespace {

using guardianapi::FleetResponse;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Answers the prompts in turn and remembers them.
struct ScriptedPass {
  // Used up from the front, one for each prompt.
  std::vector<std::string> answers;
  std::vector<std::string> prompts;
  fleetReadPass Reader() {
    // The reader refers back to this object, which must therefore outlive it. In return the test
    // can look at `prompts` after the command has finished.
    return [this](std::string_view prompt) -> base::Result<std::string> {
      prompts.emplace_back(prompt);
      // Running out of answers acts like input that has ended, which is how a missing second
      // passphrase is tested.
      if (answers.empty()) return base::Fail(base::Error("reading the passphrase from stdin: end of input"));
      std::string next = answers.front();
      answers.erase(answers.begin());
      return next;
    };
  }
};

// Each test gets its own client, folder and output, so scripted replies and recorded requests do
// not carry over.
class FleetAdmin : public testing::Test {
 protected:
  fakes::FakeFleetClient client;
  base::TempDir dir;
  // Collects the text of every command run in the test, so a test that compares a second output
  // clears it first.
  std::ostringstream out;
  const base::Context ctx = base::Context::Background();
};

TEST_F(FleetAdmin, BackupWritesTheBlobOnceWithMode0600) {
  // The zero byte is deliberate: a blob is binary and must reach the file whole. The length is
  // passed because the literal would otherwise end at that byte: 5 + 1 + 6 = 12.
  client.On("backup", {FleetResponse{.FleetID = "f1", .Blob = std::string("qzfb1\0sealed", 12)}});
  ScriptedPass pass{{"correct horse", "correct horse"}};
  const std::string path = dir.Join("fleet.bak");
  ASSERT_TRUE(runFleetBackup(ctx, client, path, pass.Reader(), out));
  EXPECT_THAT(pass.prompts, ElementsAre("Passphrase for the backup: ", "Same passphrase again: "));
  EXPECT_EQ(client.requests.at(0).Passphrase, "correct horse");
  EXPECT_EQ(base::ReadFile(path).value(), std::string("qzfb1\0sealed", 12));
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // The mask drops the file type bits from st_mode and leaves the permissions.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(out.str(),
            "✓ wrote an encrypted backup of the fleet f1 to " + path +
                "\n  Keep it somewhere other than this machine. Without the passphrase it cannot be opened — "
                "trelm cannot recover it either.\n");
}

// Goes through the refusals in the order the command can meet them: an occupied path, bad
// passphrase input, then a refusal by the Guardian.
TEST_F(FleetAdmin, BackupRefusalsLeaveNothingBehind) {
  ASSERT_TRUE(base::WriteFileAtomic(dir.Join("file"), "old"));
  ASSERT_EQ(::mkdir(dir.Join("folder").c_str(), 0700), 0);
  // The link's target does not exist, so a check that followed links would take the name for free.
  ASSERT_EQ(::symlink(dir.Join("nowhere").c_str(), dir.Join("dangling").c_str()), 0);
  for (const char* name : {"file", "folder", "dangling"}) {
    ScriptedPass pass{{"x", "x"}};
    auto refused = runFleetBackup(ctx, client, dir.Join(name), pass.Reader(), out);
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error().message(), dir.Join(name) + " already exists; choose another file name (trelm does not overwrite a backup)");
    // The path is checked before the user is asked for anything.
    EXPECT_TRUE(pass.prompts.empty()) << name;
  }
  EXPECT_EQ(base::ReadFile(dir.Join("file")).value(), "old");

  ScriptedPass differ{{"one passphrase", "another one"}};
  EXPECT_EQ(runFleetBackup(ctx, client, dir.Join("a.bak"), differ.Reader(), out).error().message(),
            "the two passphrases do not match; nothing was written");
  // The single answer satisfies the first prompt, and the second meets the end of input.
  ScriptedPass single{{"only one line"}};
  EXPECT_EQ(runFleetBackup(ctx, client, dir.Join("a.bak"), single.Reader(), out).error().message(),
            "reading the passphrase from stdin: end of input");
  // Covers the three occupied names and the two failed passphrase entries; none of them got as far
  // as a request.
  EXPECT_TRUE(client.requests.empty());

  // Here the passphrases match, so the request is sent and the refusal comes back as a code, which
  // the user sees as a sentence.
  client.On("backup", {base::Fail(fakes::FleetRefusal("fleet_weak_passphrase"))});
  ScriptedPass weak{{"7 chars", "7 chars"}};
  EXPECT_EQ(runFleetBackup(ctx, client, dir.Join("a.bak"), weak.Reader(), out).error().message(),
            "the passphrase must be at least 8 characters");
  // Three attempts used this name, and none may have left a file, not even an empty one.
  EXPECT_NE(::access(dir.Join("a.bak").c_str(), F_OK), 0);
}

TEST_F(FleetAdmin, RestoreSendsTheFileAndForce) {
  // Has no answers, and would still record a prompt if one were shown.
  ScriptedPass none;
  EXPECT_FALSE(runFleetRestore(ctx, client, dir.Join("missing.bak"), false, none.Reader(), out));
  EXPECT_TRUE(none.prompts.empty());
  EXPECT_TRUE(client.requests.empty());

  ASSERT_TRUE(base::WriteFileAtomic(dir.Join("fleet.bak"), "qzfb1 sealed"));
  client.On("restore", {FleetResponse{.FleetID = "f1", .Admin = "Ada"}});
  ScriptedPass pass{{"correct horse"}};
  ASSERT_TRUE(runFleetRestore(ctx, client, dir.Join("fleet.bak"), true, pass.Reader(), out));
  EXPECT_THAT(pass.prompts, ElementsAre("Passphrase of the backup: "));
  // The failed attempt above sent nothing, so the first recorded request is this one.
  EXPECT_EQ(client.requests.at(0).Blob, "qzfb1 sealed");
  EXPECT_TRUE(client.requests.at(0).Force);
  EXPECT_EQ(out.str(), "✓ restored the fleet f1 (admin: Ada)\n");
}

// Made with the real encoder, so that runFleetJoin can decode it and show the names Ada and alice
// in its question.
std::string EnrollmentCode() {
  trelmlink::Enrollment enrollment{
      .fleet_id = "f1", .admin = "Ada", .sign_pub = std::string(32, 'k'), .member_key = std::string(32, 'm'),
      .member = "alice", .cred = {.uuid = "11111111-1111-4111-8111-111111111111"}, .manifest = "sealed"};
  return trelmlink::EncodeEnrollment(enrollment).value();
}

TEST_F(FleetAdmin, JoinAsksFirstAndSendsOnlyAValidCode) {
  // The prefix is right but the content is not an enrollment. The empty confirm function is
  // allowed because `yes` is true.
  EXPECT_EQ(runFleetJoin(ctx, client, "trelm://vless?x=1", true, {}, out).error().message(),
            "that is not a trelm fleet enrollment code (it starts with trelm:// and comes from trelm fleet member add)");
  const std::string code = EnrollmentCode();
  std::string code_damaged = code;
  // Flips the lowest bit of one character in the middle, for example 'A' to '@', and leaves the
  // length and the prefix alone. Such a code must be refused before any request.
  code_damaged[code_damaged.size() / 2] ^= 0x01;
  EXPECT_FALSE(runFleetJoin(ctx, client, code_damaged, true, {}, out));
  EXPECT_TRUE(client.requests.empty());

  std::string asked;
  // Keeps the question for comparison and then fails as a session without a terminal would.
  auto cannot_ask = [&asked](std::string_view question) -> base::Result<bool> {
    asked = question;
    return base::Fail(errCannotAsk);
  };
  // The error from the prompt is passed on word for word, with the --yes hint added after it.
  EXPECT_EQ(runFleetJoin(ctx, client, code, false, cannot_ask, out).error().message(),
            "non-interactive environment; the upgrade cannot be confirmed; to join without being asked: trelm "
            "fleet join '<code>' --yes");
  EXPECT_EQ(asked, "Join Ada's trelm as alice? Their servers join your server list and their shared rules apply on this machine.");
  auto no = [](std::string_view) -> base::Result<bool> { return false; };
  EXPECT_EQ(runFleetJoin(ctx, client, code, false, no, out).error().message(), "not joined; nothing was changed");
  // Nothing has been sent so far: not for the two bad codes, the question that could not be asked,
  // or the answer no.
  EXPECT_TRUE(client.requests.empty());

  // The client gives these replies in turn. The first has no servers and no switch outcome, so its
  // output must be one line; the second has both and brings out the optional lines.
  client.On("join", {FleetResponse{.Admin = "Ada", .Member = "alice"},
                     FleetResponse{.Admin = "Ada", .Member = "alice", .MemberServers = {"s1", "s2"}, .SwitchOutcome = "core busy"}});
  ASSERT_TRUE(runFleetJoin(ctx, client, code, true, {}, out));
  EXPECT_EQ(out.str(), "✓ joined Ada's trelm as alice\n");
  // The code goes out unchanged, not encoded again from its decoded parts.
  EXPECT_EQ(client.requests.at(0).Code, code);
  // Empties the collected text, so the second join is compared on its own.
  out.str("");
  ASSERT_TRUE(runFleetJoin(ctx, client, code, true, {}, out));
  EXPECT_EQ(out.str(),
            "✓ joined Ada's trelm as alice\n  servers in your list from the fleet: s1, s2\n"
            "⚠ the server you are using now got your own fleet credential, but switching the running tunnel to it "
            "did not take effect (core busy);\n  trelm keeps using your old credential for it until the next fleet "
            "update\n");
}

TEST_F(FleetAdmin, InitAndLeave) {
  client.On("init", {FleetResponse{.FleetID = "f1", .Admin = "Ada"}});
  ASSERT_TRUE(runFleetInit(ctx, client, "Ada", out));
  EXPECT_EQ(out.str(),
            "✓ created the fleet f1 (admin: Ada)\n  Its signing key lives only on this machine. Back it up now, or "
            "losing this machine loses the fleet:\n  trelm fleet backup <file>\n");
  // Replies are kept per action, so this does not disturb the one for init. The refusal code must
  // reach the user as a plain sentence.
  client.On("leave", {base::Fail(fakes::FleetRefusal("fleet_not_a_member"))});
  EXPECT_EQ(runFleetLeave(ctx, client, out).error().message(), "this machine is not in a fleet");
}

}  // namespace
}  // namespace trelm::cli
