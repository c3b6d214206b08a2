/*
 * Checks the probe's verdicts, the exact commands and JSON lines sent to a server, and the life of
 * the control folder. The fleetRemote tests run against a fake server that records each script and
 * input and whose answer a test can replace. The FleetSSH tests create real folders under /tmp but
 * dial no target, so closing them has no master to stop.
 */
#include "cli/fleet/fleet_ssh.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "cli/fleet/close_on_signal.h"
#include "cli/fleet/fake_fleet.h"

namespace trelm::cli {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr std::string_view kCurrentServer = "missing or invalid uuid";

TEST(JudgeFleetProbe, LoginsAndServerPrograms) {
  struct Case {
    std::string name;
    deploy::RemoteOutput probe;
    std::optional<bool> sudo;  // empty: refused
    std::string error;
  };
  // Builds the answer of a run that succeeded; the unreachable cases spell out their failed status
  // instead.
  const auto ran = [](std::string output) { return deploy::RemoteOutput{std::move(output), base::Ok()}; };
  const std::vector<Case> cases = {
      {"root", ran("0\ntrelm-fleet-sudo=ok\nmissing or invalid uuid\n"), false, ""},
      {"nopasswd sudo", ran("1001\ntrelm-fleet-sudo=ok\nmissing or invalid uuid\n"), true, ""},
      {"sudo asks", ran("1001\ntrelm-fleet-sudo=no\nmissing or invalid uuid\n"), std::nullopt,
       "s1: the ssh login is not root and sudo there asks for a password (the member's credential "
       "goes in on stdin, so sudo has nowhere to read one); use a root login (--ssh root@host) or "
       "allow passwordless sudo for that user; nothing was changed on it"},
      {"too old", ran("0\ntrelm-fleet-sudo=ok\nsh: 1: /usr/local/bin/trelm: not found\n"), std::nullopt,
       "s1: its trelm is too old for fleets (or trelm is not installed there) — log in to that server "
       "and update its trelm as root (trelm update) first; nothing was changed on it"},
      {"unreachable, silent", {"", base::Fail(base::Error("exit status 255"))}, std::nullopt,
       "could not reach s1 over ssh: exit status 255"},
      {"unreachable, with output",
       {"Permission denied (publickey).\n", base::Fail(base::Error("exit status 255"))}, std::nullopt,
       "could not reach s1 over ssh: exit status 255: Permission denied (publickey)."},
      {"no uid", ran("hello\n"), std::nullopt, ""},
  };
  for (const Case& c : cases) {
    auto sudo = judgeFleetProbe("s1", c.probe);
    if (c.sudo) {
      ASSERT_TRUE(sudo) << c.name << ": " << sudo.error().message();
      EXPECT_EQ(*sudo, *c.sudo) << c.name;
      continue;
    }
    ASSERT_FALSE(sudo) << c.name;
    // An empty expected text means that only the refusal is checked, as in the "no uid" case,
    // whose message comes from the user ID parser.
    if (!c.error.empty()) {
      EXPECT_EQ(sudo.error().message(), c.error) << c.name;
    }
  }
  // The message text alone would not show that the sentinel survives the wrapping, and callers may
  // test for it. Here the server printed nothing after the sudo marker.
  auto old = judgeFleetProbe("s1", ran("0\ntrelm-fleet-sudo=ok\n"));
  ASSERT_FALSE(old);
  EXPECT_TRUE(base::Is(old.error(), errFleetServerTooOld));
}

// Without the "--", ssh would read this target as an option and run its command; after it, the
// text is just a host name.
TEST(FleetSSHArgs, TargetAlwaysAfterDoubleDash) {
  const std::vector<std::string> args = fleetSSHArgs({"-o", "ConnectTimeout=15"}, "-oProxyCommand=touch /tmp/x", "id -u");
  EXPECT_THAT(args, ElementsAre("-o", "ConnectTimeout=15", "--", "-oProxyCommand=touch /tmp/x", "id -u"));
}

// Cred(1) has the UUID "00000001-0000-4000-8000-000000000000" and the password "pw1", so a test
// can tell from the input which credential was sent.
guardianapi::FleetCredential Cred(int i) {
  return {.Member = "m" + std::to_string(i),
          .UUID = fmt::format("{:08x}-0000-4000-8000-000000000000", i),
          .HY2Password = "pw" + std::to_string(i)};
}

std::vector<guardianapi::FleetCredential> Creds(int count) {
  std::vector<guardianapi::FleetCredential> creds;
  for (int i = 0; i < count; ++i) creds.push_back(Cred(i));
  return creds;
}

// The session is built on the server, so the server must stay declared first. The fixture is made
// anew for each test, which lets the run counts start from zero.
class FleetRemoteCommands : public testing::Test {
 protected:
  fakes::FakeRemoteServer server;
  fakes::FakeRemoteSession session{server};
};

// A list of one must go out as a bare object, not as an array. The second half replaces the answer
// to show that a member who is already there counts as success.
TEST_F(FleetRemoteCommands, SingleCredentialUnderSudo) {
  fleetRemote remote("s2", session, true);
  ASSERT_TRUE(remote.members(true, {Cred(1)}));
  ASSERT_EQ(server.runs.size(), 1u);
  EXPECT_EQ(server.runs[0].script, "sudo -n /usr/local/bin/trelm server fleet-member add --stdin");
  EXPECT_EQ(server.runs[0].input, R"({"uuid":"00000001-0000-4000-8000-000000000000","hy2_password":"pw1"})" "\n");
  server.command = [](const std::string&, const std::string&) { return fakes::RemoteAnswer{"member already present\n"}; };
  EXPECT_TRUE(remote.member(true, Cred(1)));
}

// Two credentials share one run and one line, and the line break comes only after the closing
// bracket. A root login gets no sudo prefix.
TEST_F(FleetRemoteCommands, BatchAsOneLineOfJSON) {
  fleetRemote remote("s1", session, false);
  ASSERT_TRUE(remote.members(false, Creds(2)));
  ASSERT_EQ(server.runs.size(), 1u);
  EXPECT_EQ(server.runs[0].script, "/usr/local/bin/trelm server fleet-member rm --stdin");
  EXPECT_EQ(server.runs[0].input,
            R"([{"uuid":"00000000-0000-4000-8000-000000000000","hy2_password":"pw0"},)"
            R"({"uuid":"00000001-0000-4000-8000-000000000000","hy2_password":"pw1"}])" "\n");
}

// The fake refuses whatever starts with "[" and marks that run as failed, so the fallback has to
// be recognised before the status is looked at. Three runs are expected: the refused batch, then
// both credentials singly from the first one on.
TEST_F(FleetRemoteCommands, OldServerFallsBackToSingles) {
  server.command = [](const std::string&, const std::string& input) {
    if (input.front() == '[') {
      return fakes::RemoteAnswer{"stdin must be one line of JSON {\"uuid\":...,\"hy2_password\":...}\n", true};
    }
    return fakes::RemoteAnswer{"member added\n"};
  };
  fleetRemote remote("s1", session, false);
  ASSERT_TRUE(remote.members(true, Creds(2)));
  ASSERT_EQ(server.runs.size(), 3u);
  EXPECT_THAT(server.runs[1].input, StartsWith(R"({"uuid":"00000000)"));
  EXPECT_THAT(server.runs[2].input, StartsWith(R"({"uuid":"00000001)"));
}

// This refusal mentions a "non-empty array", so it comes from a server that knows batches and must
// surface as an error instead of starting the fallback.
TEST_F(FleetRemoteCommands, RefusalsAndUnexpectedAnswers) {
  fleetRemote remote("s1", session, false);
  server.command = [](const std::string&, const std::string&) {
    return fakes::RemoteAnswer{"stdin must be one line of JSON: an object {\"uuid\":...} or a non-empty array of them", true};
  };
  auto refused = remote.members(true, Creds(2));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "exit status 255: stdin must be one line of JSON: an object {\"uuid\":...} or a non-empty array of them");
  // The answer holds a terminal escape sequence; the error has to show it quoted, so that printing
  // the message cannot clear the administrator's screen.
  server.command = [](const std::string&, const std::string&) { return fakes::RemoteAnswer{"\x1b[2Jok?\n"}; };
  auto garbage = remote.member(true, Cred(0));
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().message(), "the server answered something unexpected: \"\\x1b[2Jok?\"");
  auto batch_garbage = remote.members(false, Creds(3));
  ASSERT_FALSE(batch_garbage);
  EXPECT_THAT(batch_garbage.error().message(), HasSubstr("the server answered something unexpected"));
}

TEST_F(FleetRemoteCommands, ThousandCredentialsInLinesUnderTheServersRead) {
  std::size_t total = 0;
  server.command = [&total](const std::string&, const std::string& input) {
    // Each credential's object has exactly one opening brace, so counting braces counts
    // credentials.
    const std::size_t count = static_cast<std::size_t>(std::count(input.begin(), input.end(), '{'));
    total += count;
    return fakes::RemoteAnswer{fmt::format("members added {}\n", count)};
  };
  fleetRemote remote("s1", session, false);
  ASSERT_TRUE(remote.members(true, Creds(1000)));
  // 1000 credentials make parts of 400, 400 and 200. An object here takes about 70 bytes, so a
  // full line is near 28,400 bytes, below the 32,768 allowed by the check that follows.
  ASSERT_EQ(server.runs.size(), 3u);
  for (const auto& run : server.runs) {
    EXPECT_LT(run.input.size(), 65536u / 2) << "a line must stay well below the server's read";
    EXPECT_EQ(std::count(run.input.begin(), run.input.end(), '\n'), 1);
  }
  EXPECT_EQ(total, 1000u);
}

TEST(FleetSSH, ControlFolderIsPrivateAndGoneAfterClose) {
  auto ssh = fleetSSH::Create();
  ASSERT_TRUE(ssh);
  // Copied, because the folder is looked up again after Close.
  const std::string dir = (*ssh)->controlDir();
  EXPECT_THAT(dir, StartsWith("/tmp/trelmf"));
  struct stat info {};
  ASSERT_EQ(::stat(dir.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_THAT((*ssh)->options(), testing::Contains(fmt::format("ControlPath=\"{}/%C\"", dir)));
  (*ssh)->Close();
  EXPECT_NE(::stat(dir.c_str(), &info), 0);
}

// A command stopped by a signal mid-way still removes its folder, then ends as that signal ends
// it.
TEST(FleetSSH, ControlFolderGoesWhenTheCommandIsStopped) {
  for (const int stop : {SIGINT, SIGTERM, SIGHUP}) {
    const base::TempDir noted;
    // The command runs in a child process, whose variables the parent cannot see, so the folder's
    // name is handed over through a file.
    const std::string note = noted.Join("control-dir");
    // Exit codes 2 and 3 stand for a failed setup and for a signal that did not end the process;
    // either fails the KilledBySignal check. std::_Exit runs no destructors, and the sleep leaves
    // time for the clean-up to finish.
    EXPECT_EXIT(
        {
          auto ssh = fleetSSH::Create();
          if (!ssh || !base::WriteFileAtomic(note, (*ssh)->controlDir())) std::_Exit(2);
          const closeOnSignal closed_when_stopped([&ssh] { (*ssh)->Close(); });
          ::kill(::getpid(), stop);
          std::this_thread::sleep_for(std::chrono::seconds(30));
          std::_Exit(3);
        },
        testing::KilledBySignal(stop), "");
    const auto dir = base::ReadFile(note);
    ASSERT_TRUE(dir) << ::strsignal(stop);
    EXPECT_THAT(*dir, StartsWith("/tmp/trelmf"));
    struct stat info {};
    // The name was read back from the note, so this looks at the very folder the stopped child had
    // made.
    EXPECT_NE(::stat(dir->c_str(), &info), 0) << *dir << " outlived " << ::strsignal(stop);
  }
}

}  // namespace
}  // namespace trelm::cli
