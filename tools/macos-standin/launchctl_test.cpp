/*
 * Drives Launchctl against real processes and checks ParseLaunchdPlist on small property lists.
 * The Launchctl tests share one order: make a temporary directory, point TRELM_STANDIN_STATE_DIR
 * at it, write a plist there, bootstrap it, check the job, boot it out, then unset the variable
 * and delete the directory. They read a job's process id from its JSON record under launchd/ in
 * that directory, and Runs looks that id up in /proc. The environment variable belongs to the
 * whole process, so these tests must run one after another within it.
 */
#include "launchctl.h"

#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/file.h"

namespace trelm::standin {
namespace {

// Parsed directly by the first test and bootstrapped by the second; KeepAlive is true, so the
// bootstrapped sleep has a supervisor that bootout must end as well.
constexpr const char* kPlist = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>Label</key>
	<string>com.orvane.trelm</string>
	<key>ProgramArguments</key>
	<array>
		<string>/bin/sleep</string>
		<string>300</string>
	</array>
	<key>KeepAlive</key>
	<true/>
</dict>
</plist>
)";

// Besides the two fields read, an empty dictionary must come back as an error, not as a job with
// an empty label and program.
TEST(LaunchdPlist, ReadsTheLabelAndProgram) {
  auto job = ParseLaunchdPlist(kPlist);
  ASSERT_TRUE(job) << job.error().message();
  EXPECT_EQ(job->label, "com.orvane.trelm");
  EXPECT_EQ(job->program, (std::vector<std::string>{"/bin/sleep", "300"}));
  EXPECT_FALSE(ParseLaunchdPlist("<plist><dict></dict></plist>"));
}

// Debian's unprivileged account, present on every machine the tests run on.
constexpr int kNobody = 65534;

// A killed process stays in /proc as a zombie until its parent reaps it, so state Z, which follows
// the parenthesised command name, counts as not running. An unreadable stat file means the process
// is gone.
bool Runs(long pid) {
  auto stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  return stat && stat->find(") Z") == std::string::npos;
}

TEST(Launchctl, BootstrapStartsARealProcessThatBootoutStops) {
  // The process id in the name keeps test processes that run at the same time out of each other's
  // state.
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("launchctl-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  ::setenv("TRELM_STANDIN_STATE_DIR", dir.c_str(), 1);
  std::ofstream(dir / "legacy.plist") << kPlist;

  // Status 113 is print's answer for a label that is not loaded; the same call must give it again
  // after bootout.
  EXPECT_EQ(Launchctl({"print", "system/com.orvane.trelm"}), 113);
  ASSERT_EQ(Launchctl({"bootstrap", "system", (dir / "legacy.plist").string()}), 0);
  EXPECT_EQ(Launchctl({"bootstrap", "system", (dir / "legacy.plist").string()}), 5) << "already loaded";
  EXPECT_EQ(Launchctl({"print", "system/com.orvane.trelm"}), 0);
  auto record = base::ReadFile((dir / "launchd" / "com.orvane.trelm.json").string());
  ASSERT_TRUE(record);
  // The six skipped characters are "pid" with its quotes and the colon; stol then stops at the
  // first character that is no digit, so "pid":1234, gives 1234.
  const long pid = std::stol(record->substr(record->find("\"pid\":") + 6));
  EXPECT_TRUE(Runs(pid));

  EXPECT_EQ(Launchctl({"bootout", "system/com.orvane.trelm"}), 0);
  // Waits at most 200 times 10 ms, about two seconds, and leaves the loop as soon as the process
  // is gone.
  for (int i = 0; i < 200 && Runs(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(Runs(pid));
  EXPECT_EQ(Launchctl({"print", "system/com.orvane.trelm"}), 113);
  // An unloaded label gets 3 from bootout but 113 from print, and a target without a domain gets
  // 64, so the three cases stay distinguishable by status.
  EXPECT_EQ(Launchctl({"bootout", "system/com.orvane.trelm"}), 3);
  EXPECT_EQ(Launchctl({"kickstart", "com.orvane.trelm"}), 64);
  ::unsetenv("TRELM_STANDIN_STATE_DIR");
  std::filesystem::remove_all(dir);
}

// The Guardian's unit as the installer writes it: its environment and error log reach the
// program, and kickstart -k replaces the running process with a new one.
TEST(Launchctl, KickstartRestartsTheJobWithItsEnvironmentAndLogs) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("kickstart-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  ::setenv("TRELM_STANDIN_STATE_DIR", dir.c_str(), 1);
  // The plist has to spell this name with &amp;, so the log turns up under this path only if the
  // parser decodes the path's character references.
  const std::string log = (dir / "a&b.err.log").string();
  // Decoded, the script is: echo "started $MARK" >&2; exec sleep 300. The exec lets sleep take
  // over the shell's process id, so the recorded id stays that of the long-running program.
  std::ofstream(dir / "guard.plist") << R"(<plist version="1.0">
<dict>
  <key>Label</key>
  <string>com.orvane.trelm.guard</string>
  <key>ProgramArguments</key>
  <array>
    <string>/bin/sh</string>
    <string>-c</string>
    <string>echo &#34;started $MARK&#34; &gt;&amp;2; exec sleep 300</string>
  </array>
  <key>EnvironmentVariables</key>
  <dict>
    <key>MARK</key>
    <string>1</string>
  </dict>
  <key>StandardErrorPath</key>
  <string>)" + (dir / "a&amp;b.err.log").string() + R"(</string>
</dict>
</plist>
)";
  // Reads the record afresh on each call, because kickstart replaces the id in it; 0 stands for a
  // record that cannot be read.
  const auto pid_of = [&] {
    auto record = base::ReadFile((dir / "launchd" / "com.orvane.trelm.guard.json").string());
    return record ? std::stol(record->substr(record->find("\"pid\":") + 6)) : 0L;
  };
  EXPECT_EQ(Launchctl({"kickstart", "-k", "system/com.orvane.trelm.guard"}), 113) << "not loaded";
  // The label is still not loaded at this point: enable succeeds where the kickstart before it was
  // refused.
  EXPECT_EQ(Launchctl({"enable", "system/com.orvane.trelm.guard"}), 0);
  ASSERT_EQ(Launchctl({"bootstrap", "system", (dir / "guard.plist").string()}), 0);
  // Polls for up to about two seconds and returns the last content even when it differs from want,
  // so a failed comparison shows what the log held.
  const auto log_reads = [&](const std::string& want) {
    for (int i = 0; i < 200 && base::ReadFile(log).value_or("") != want; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return base::ReadFile(log).value_or("");
  };
  const long first = pid_of();
  // The first line must be in the log before the kickstart. Otherwise the shell could be killed
  // before its echo, and the log would end with one line where two are expected below.
  ASSERT_EQ(log_reads("started 1\n"), "started 1\n");
  ASSERT_EQ(Launchctl({"kickstart", "-k", "system/com.orvane.trelm.guard"}), 0);
  const long second = pid_of();
  EXPECT_NE(second, first);
  // Checked without waiting: kickstart -k has to have ended the old process by the time it
  // returns.
  EXPECT_FALSE(Runs(first));
  EXPECT_TRUE(Runs(second));
  // Two lines show that the restarted job appends to its error file and still gets MARK from the
  // recorded environment.
  EXPECT_EQ(log_reads("started 1\nstarted 1\n"), "started 1\nstarted 1\n");
  EXPECT_EQ(Launchctl({"bootout", "system/com.orvane.trelm.guard"}), 0);
  EXPECT_FALSE(Runs(second));
  ::unsetenv("TRELM_STANDIN_STATE_DIR");
  std::filesystem::remove_all(dir);
}

// A user's agent: loaded into the user's GUI domain only through asuser (as root), run as
// that user, and printed, kicked and booted out under "gui/UID/LABEL" apart from the system
// domain's job of the same label.
TEST(Launchctl, AUsersAgentRunsAsTheUserInItsOwnDomain) {
  if (::geteuid() != 0) GTEST_SKIP() << "starts a program as another user";
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("gui-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The job runs as kNobody and creates its starts file in here, so a directory writable by root
  // alone would stop it.
  std::filesystem::permissions(dir, std::filesystem::perms::all);
  ::setenv("TRELM_STANDIN_STATE_DIR", dir.c_str(), 1);
  const std::string starts = (dir / "starts").string();
  // The shell expands $(id -u) and $HOME when the job starts, and >> adds one line per start, so
  // the file tells who ran the program and how often.
  std::ofstream(dir / "menu.plist") << R"(<plist version="1.0">
<dict>
  <key>Label</key>
  <string>com.orvane.trelm.menu</string>
  <key>ProgramArguments</key>
  <array>
    <string>/bin/sh</string>
    <string>-c</string>
    <string>echo "$(id -u) $HOME" &gt;&gt; )" + starts + R"(; exec sleep 300</string>
  </array>
</dict>
</plist>
)";
  const std::string user = std::to_string(kNobody);
  const std::string target = "gui/" + user + "/com.orvane.trelm.menu";
  // A GUI job's record has "gui.65534." before the label in its file name, which keeps it apart
  // from a system job with the same label.
  const auto pid_of = [&] {
    auto record = base::ReadFile((dir / "launchd" / ("gui." + user + ".com.orvane.trelm.menu.json")).string());
    return record ? std::stol(record->substr(record->find("\"pid\":") + 6)) : 0L;
  };
  // Returns once at least the given number of lines is there, or after about two seconds with
  // whatever was read last.
  const auto starts_read = [&](std::size_t lines) {
    std::string text;
    for (int i = 0; i < 200; ++i) {
      text = base::ReadFile(starts).value_or("");
      if (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= lines) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return text;
  };

  EXPECT_EQ(Launchctl({"print", target}), 113);
  EXPECT_EQ(Launchctl({"bootstrap", "gui/" + user, (dir / "menu.plist").string()}), 125)
      << "root loads a user's agent only in the user's context";
  ASSERT_EQ(Launchctl({"asuser", user, "launchctl", "bootstrap", "gui/" + user, (dir / "menu.plist").string()}), 0);
  EXPECT_EQ(Launchctl({"print", target}), 0);
  EXPECT_EQ(Launchctl({"print", "system/com.orvane.trelm.menu"}), 113) << "the system domain is another";
  const long first = pid_of();
  EXPECT_TRUE(Runs(first));
  // /nonexistent is the home directory Debian gives this account, so root's HOME leaking into the
  // job would show up here.
  EXPECT_EQ(starts_read(1), user + " /nonexistent\n") << "run as the user, with the user's home";

  ASSERT_EQ(Launchctl({"kickstart", "-k", target}), 0);
  const long second = pid_of();
  EXPECT_NE(second, first);
  EXPECT_FALSE(Runs(first));
  EXPECT_EQ(starts_read(2), user + " /nonexistent\n" + user + " /nonexistent\n");

  EXPECT_EQ(Launchctl({"bootout", target}), 0);
  EXPECT_FALSE(Runs(second));
  EXPECT_EQ(Launchctl({"bootout", target}), 3) << "a job that is not loaded";
  // User id 0 is refused as a GUI domain with 64, not answered with 113 like a label that is not
  // loaded; LaunchdJob::uid keeps 0 for the system domain.
  EXPECT_EQ(Launchctl({"print", "gui/0/com.orvane.trelm.menu"}), 64);
  ::unsetenv("TRELM_STANDIN_STATE_DIR");
  std::filesystem::remove_all(dir);
}

// A kept-alive job comes back after it is killed, as launchd starts it again, and a job that
// asks for it only after failures stays down after a clean exit; bootout ends the supervisor
// first, so nothing comes back after it.
TEST(Launchctl, KeepAliveStartsTheJobAgainUntilBootout) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("keepalive-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  ::setenv("TRELM_STANDIN_STATE_DIR", dir.c_str(), 1);
  // keep_alive is the XML value placed after the KeepAlive key, either <true/> or a dictionary;
  // the returned path goes straight to bootstrap.
  const auto plist = [&](const std::string& label, const std::string& script, const std::string& keep_alive) {
    const std::string path = (dir / (label + ".plist")).string();
    std::ofstream(path) << "<plist version=\"1.0\">\n<dict>\n  <key>Label</key>\n  <string>" << label
                        << "</string>\n  <key>ProgramArguments</key>\n  <array>\n    <string>/bin/sh</string>\n"
                        << "    <string>-c</string>\n    <string>" << script << "</string>\n  </array>\n"
                        << "  <key>KeepAlive</key>\n  " << keep_alive << "\n</dict>\n</plist>\n";
    return path;
  };
  const auto pid_of = [&](const std::string& label) {
    auto record = base::ReadFile((dir / "launchd" / (label + ".json")).string());
    return record ? std::stol(record->substr(record->find("\"pid\":") + 6)) : 0L;
  };
  // Allows about five seconds and asks done once more at the end, so the result reflects the state
  // at return, not the last poll.
  const auto wait_for = [](const std::function<bool()>& done) {
    for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done();
  };

  ASSERT_EQ(Launchctl({"bootstrap", "system", plist("always", "exec sleep 300", "<true/>")}), 0);
  const long first = pid_of("always");
  ASSERT_TRUE(Runs(first));
  // The signal goes straight to the job, past launchctl, so its return can only be the
  // supervisor's work.
  ASSERT_EQ(::kill(static_cast<pid_t>(first), SIGKILL), 0);
  // The record can still hold the killed process's id for a moment, so both a changed id and a
  // running process are awaited.
  ASSERT_TRUE(wait_for([&] { return pid_of("always") != first && Runs(pid_of("always")); }));
  const long second = pid_of("always");
  EXPECT_FALSE(Runs(first));
  EXPECT_EQ(Launchctl({"bootout", "system/always"}), 0);
  EXPECT_FALSE(Runs(second));
  // Leaves a supervisor that outlived bootout time to start the job and record it again before the
  // label is checked.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(Launchctl({"print", "system/always"}), 113);

  const std::string marks = (dir / "starts").string();
  const std::string after_failure = "<dict>\n    <key>SuccessfulExit</key>\n    <false/>\n  </dict>";
  // Starts one and two leave 1 and 2 lines in the file, so the test command fails and the job is
  // started again; the third start finds 3 lines and exits with 0, which ends the restarts.
  ASSERT_EQ(Launchctl({"bootstrap", "system",
                       plist("failing", "echo x >> " + marks + "; test $(wc -l < " + marks + ") -ge 3", after_failure)}),
            0);
  ASSERT_TRUE(wait_for([&] { return base::ReadFile(marks).value_or("") == "x\nx\nx\n"; }));
  // A wrong fourth start within this second would add another x to the file.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(base::ReadFile(marks).value_or(""), "x\nx\nx\n") << "a clean exit is not started again";
  // The job has exited cleanly but its label is still loaded, so bootout returns 0 and not 3.
  EXPECT_EQ(Launchctl({"bootout", "system/failing"}), 0);
  ::unsetenv("TRELM_STANDIN_STATE_DIR");
  std::filesystem::remove_all(dir);
}

TEST(LaunchdPlist, ReadsKeepAlive) {
  // The program is given here by the Program key as a single string, so the rows expecting kAlways
  // and kAfterFailure also require that form to parse.
  const auto keep_alive = [](const std::string& value) {
    auto job = ParseLaunchdPlist("<plist><dict><key>Label</key><string>l</string><key>Program</key>"
                                 "<string>/bin/true</string>" + value + "</dict></plist>");
    return job ? job->keep_alive : KeepAlive::kNever;
  };
  EXPECT_EQ(keep_alive(""), KeepAlive::kNever);
  EXPECT_EQ(keep_alive("<key>KeepAlive</key><true/>"), KeepAlive::kAlways);
  EXPECT_EQ(keep_alive("<key>KeepAlive</key><false/>"), KeepAlive::kNever);
  EXPECT_EQ(keep_alive("<key>KeepAlive</key><dict><key>SuccessfulExit</key><false/></dict>"), KeepAlive::kAfterFailure);
  // A dictionary without SuccessfulExit does not keep the job alive, unlike a plain <true/>.
  EXPECT_EQ(keep_alive("<key>KeepAlive</key><dict><key>NetworkState</key><true/></dict>"), KeepAlive::kNever);
}

}  // namespace
}  // namespace trelm::standin
