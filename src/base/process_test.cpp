/*
 * Runs real child programs, mostly /bin/sh scripts, and checks how they start, what reaches their
 * streams, how they end and that nothing is left behind. Shell builds a spec, a test adjusts it,
 * and MustRun runs it to the end, while tests that act on a live child hold a Process from
 * Process::Start. Claims about the system are checked from outside the class, through waitpid and
 * /proc. Waits that could hang if the code broke run in a second thread with a 10 s limit. Tests
 * that count children or threads rely on earlier tests having ended theirs.
 */
#include "base/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "base/strings.h"

namespace trelm::base {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// The tests drive small shell scripts as child programs.
ProcessSpec Shell(std::string script) {
  ProcessSpec spec;
  spec.path = "/bin/sh";
  // The script is args[1]. Arguments pushed after it become $0, $1 and so on inside the script,
  // which some tests below use.
  spec.args = {"-c", std::move(script)};
  return spec;
}

ProcessResult MustRun(ProcessSpec spec, const Context& ctx = Context::Background()) {
  // Only a child that could not be started fails here; a nonzero exit or a signal is left to the
  // caller. The fallback result has exit_code -1, so later checks fail plainly instead of reading
  // a missing value.
  auto result = RunProcess(ctx, std::move(spec));
  EXPECT_TRUE(result) << result.error().message();
  return result ? *result : ProcessResult{};
}

// True when pid is no child of ours any more (reaped, not a zombie of this process).
bool Reaped(pid_t pid) {
  int status;
  // With WNOHANG, waitpid returns 0 for a running child and the PID for a zombie, so only -1 with
  // ECHILD proves that someone already reaped it. The call itself reaps a zombie it finds, so a
  // second call would then return true.
  return ::waitpid(pid, &status, WNOHANG) < 0 && errno == ECHILD;
}

// True once the process is gone or a zombie of someone else, polling for at most 10 s.
bool GoneWithin10s(pid_t pid) {
  // 1000 rounds of 10 ms make up the 10 s.
  for (int i = 0; i < 1000; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string content;
    // An entry that cannot be opened or read counts as gone, since /proc drops it with the
    // process.
    if (!stat || !std::getline(stat, content)) return true;
    // The state letter comes two characters after the name's closing parenthesis. The name may
    // itself contain spaces or parentheses, hence the search from the end. In "42 (sleep) Z 1" the
    // last ")" is at index 9 and the state at index 11.
    auto paren = content.rfind(')');
    if (paren != std::string::npos && content.size() > paren + 2 && content[paren + 2] == 'Z') return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(Process, ExitStatusAndSignals) {
  struct Case {
    std::string script;
    int exit_code;
    int term_signal;
    std::string exit_text;
  };
  // The shell signals itself through $$, so the signal ends the direct child. An empty exit_text
  // marks the one successful case and selects the branch below.
  const Case cases[] = {
      {"exit 0", 0, 0, ""},
      {"exit 3", 3, 0, "exit status 3"},
      {"kill -KILL $$", -1, SIGKILL, "signal: killed"},
      {"kill -TERM $$", -1, SIGTERM, "signal: terminated"},
      {"kill -INT $$", -1, SIGINT, "signal: interrupt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    ProcessResult result = MustRun(Shell(c.script));
    EXPECT_EQ(result.exit_code, c.exit_code);
    EXPECT_EQ(result.term_signal, c.term_signal);
    EXPECT_EQ(result.Success(), c.exit_text.empty());
    auto exit = result.Exit();
    if (c.exit_text.empty()) {
      EXPECT_TRUE(exit);
    } else {
      ASSERT_FALSE(exit);
      EXPECT_EQ(exit.error().message(), c.exit_text);
      // The numbers travel with the error, so a caller holding only the Status can still tell a
      // signal from an exit code.
      const ExitInfo* info = As<ExitInfo>(exit.error());
      ASSERT_NE(info, nullptr);
      EXPECT_EQ(info->term_signal, c.term_signal);
    }
  }
}

TEST(Process, SeparateAndCombinedOutput) {
  const std::string script = "echo out1; echo err1 >&2; echo out2; echo err2 >&2";
  ProcessResult separate = MustRun(Shell(script));
  // Two separate pipes keep the order within each stream but lose the order between them; only the
  // combined run below can show the interleaving.
  EXPECT_EQ(separate.output, "out1\nout2\n");
  EXPECT_EQ(separate.error_output, "err1\nerr2\n");

  ProcessResult combined = MustRun(Shell(script).Combined());
  EXPECT_EQ(combined.output, "out1\nerr1\nout2\nerr2\n");
  EXPECT_EQ(combined.error_output, "");

  ProcessSpec discarded = Shell(script);
  discarded.stdout_to = Output::Discard();
  discarded.stderr_to = Output::Discard();
  ProcessResult quiet = MustRun(std::move(discarded));
  EXPECT_EQ(quiet.output, "");
  EXPECT_EQ(quiet.error_output, "");
}

TEST(Process, OutputToADescriptor) {
  TempDir dir;
  std::string path = dir.Join("out.txt");
  // O_CLOEXEC keeps this descriptor from leaking into the child under its own number; the child
  // gets it only as its standard output.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ProcessSpec spec = Shell("echo to-file; echo err-too >&2");
  spec.stdout_to = Output::Fd(fd);
  // Standard error follows standard output to the file, so both lines go through one destination
  // and land in the order written.
  spec.stderr_to = Output::Stdout();
  MustRun(std::move(spec));
  ::close(fd);
  EXPECT_EQ(*ReadFile(path), "to-file\nerr-too\n");
}

TEST(Process, StandardInput) {
  ProcessSpec spec;
  spec.path = "cat";
  spec.stdin_data = std::string("line one\nline two");
  EXPECT_EQ(MustRun(spec).output, "line one\nline two");

  // 4 MiB is more than a pipe holds. cat writes back while it is still being fed, so input and
  // output must be served in turn; writing all the input first would leave both sides blocked.
  std::string big(4 << 20, 'x');
  spec.stdin_data = big;
  EXPECT_EQ(MustRun(spec).output.size(), big.size());

  // A child that never reads its input must neither hang nor kill us with SIGPIPE.
  ProcessSpec ignoring = Shell("exit 0");
  ignoring.stdin_data = big;
  EXPECT_TRUE(MustRun(std::move(ignoring)).Success());

  // With neither stdin_data nor inherit_stdin the child reads the null device, so cat sees the end
  // of input at once instead of waiting on the terminal.
  ProcessSpec no_input;
  no_input.path = "cat";
  EXPECT_EQ(MustRun(no_input).output, "");
}

TEST(Process, Environment) {
  ProcessSpec full;
  full.path = "env";
  // This environment has no PATH, yet "env" is still found, because the lookup uses this process's
  // PATH. The added OTHER replaces the earlier entry rather than appearing twice.
  full.env = std::vector<std::string>{"ONLY=1", "OTHER=two"};
  full.env_add = {"OTHER=three"};
  EXPECT_EQ(MustRun(full).output, "ONLY=1\nOTHER=three\n");

  ::setenv("TRELM_PROCESS_TEST_INHERITED", "yes", 1);
  // env is left unset here, so the child gets this process's variables plus the added one.
  ProcessSpec inherited = Shell("echo \"$TRELM_PROCESS_TEST_INHERITED $ADDED\"");
  inherited.env_add = {"ADDED=added"};
  EXPECT_EQ(MustRun(std::move(inherited)).output, "yes added\n");
}

TEST(Process, WorkingDirectoryAndArgv) {
  TempDir dir;
  ProcessSpec spec = Shell("pwd; echo \"$0|$1|$2\"");
  // The first argument after the script becomes $0 and the next $1; $2 stays empty, which gives
  // the trailing "|". "$HOME;*" must arrive unexpanded, since no shell handles the arguments on
  // their way to the child.
  spec.args.push_back("a b");
  spec.args.push_back("$HOME;*");
  spec.dir = dir.path();
  EXPECT_EQ(MustRun(spec).output, dir.path() + "\n" + "a b|$HOME;*|\n");
}

TEST(Process, StartFailures) {
  struct Case {
    ProcessSpec spec;
    std::string text;
  };
  ProcessSpec missing_name;
  missing_name.path = "trelm-no-such-program";
  ProcessSpec missing_path;
  missing_path.path = "/nonexistent/trelm-no-such-program";
  ProcessSpec missing_dir = Shell("true");
  missing_dir.dir = "/nonexistent-dir";
  const Case cases[] = {
      {missing_name, "exec: \"trelm-no-such-program\": executable file not found in $PATH"},
      {missing_path, "fork/exec /nonexistent/trelm-no-such-program: no such file or directory"},
      {missing_dir, "chdir /nonexistent-dir: no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto result = RunProcess(Context::Background(), c.spec);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.text);
  }
  // Callers can test for the sentinel instead of comparing the message text.
  auto missing = RunProcess(Context::Background(), missing_name);
  EXPECT_TRUE(Is(missing.error(), ErrNotFound));

  // A context that ended before the start gives an error and no result. One that ends while the
  // child runs gives a result with context_ended set, as the tests below show.
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto cancelled = RunProcess(ctx, Shell("true"));
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(Is(cancelled.error(), ErrCanceled));
}

TEST(Process, LookPath) {
  auto sh = LookPath("sh");
  ASSERT_TRUE(sh) << sh.error().message();
  EXPECT_EQ(sh->front(), '/');
  EXPECT_THAT(*sh, ::testing::EndsWith("/sh"));
  EXPECT_EQ(*LookPath("/bin/sh"), "/bin/sh");
  EXPECT_FALSE(LookPath("/etc/passwd"));  // not executable
}

TEST(Process, KilledAndReapedWhenTheContextEnds) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  // exec replaces the shell with sleep, so the PID belongs to sleep itself and the kill leaves no
  // grandchild holding the pipes.
  auto process = Process::Start(ctx, Shell("exec sleep 1000"));
  ASSERT_TRUE(process) << process.error().message();
  pid_t pid = (*process)->pid();
  EXPECT_TRUE((*process)->Running());
  cancel();
  ProcessResult result = (*process)->Wait();
  EXPECT_EQ(result.term_signal, SIGKILL);
  EXPECT_TRUE(result.context_ended);
  EXPECT_EQ(result.Exit().error().message(), "signal: killed");
  EXPECT_FALSE((*process)->Running());
  // Wait must have reaped the child by the time it returns, so this is checked once, without
  // polling.
  EXPECT_TRUE(Reaped(pid));
}

TEST(Process, DeadlineOnManualClockKills) {
  ManualClock clock;
  auto [ctx, cancel] = WithTimeout(Context::Background(clock), 240s);
  // The context is copied into the task, and RunProcess blocks there while this thread moves the
  // clock.
  auto running = std::async(std::launch::async, [ctx = ctx] { return RunProcess(ctx, Shell("exec sleep 1000")); });
  // The short real wait shows that the child keeps running while the manual clock stands still,
  // and gives it time to start before the deadline passes.
  EXPECT_EQ(running.wait_for(20ms), std::future_status::timeout);
  clock.Advance(240s);
  ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
  auto result = running.get();
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->context_ended);
  EXPECT_EQ(result->term_signal, SIGKILL);
}

// The script starts a grandchild that keeps the output pipe open and prints its PID.
struct GrandchildRun {
  std::unique_ptr<Process> process;
  pid_t grandchild = -1;
};

GrandchildRun StartWithGrandchild(const Context& ctx, bool new_group) {
  // $! is the PID of the background sleep. The final wait keeps the shell alive, so a test can
  // kill it while the grandchild runs.
  ProcessSpec spec = Shell("sleep 1000 & echo $!; wait");
  spec.new_process_group = new_group;
  // The callback stays in use after this function returns, so it shares ownership of the promise.
  // std::function also needs a copyable callable, which a promise held by value would not allow.
  auto pid_line = std::make_shared<std::promise<std::string>>();
  auto once = std::make_shared<std::once_flag>();
  spec.stdout_to = Output::Lines([pid_line, once](std::string_view line) {
    // Setting a promise twice throws, so only the first line counts.
    std::call_once(*once, [&] { pid_line->set_value(std::string(line)); });
  });
  auto process = Process::Start(ctx, std::move(spec));
  EXPECT_TRUE(process);
  GrandchildRun run{std::move(*process)};
  auto line = pid_line->get_future();
  EXPECT_EQ(line.wait_for(10s), std::future_status::ready);
  run.grandchild = std::stoi(line.get());
  return run;
}

TEST(Process, ProcessGroupKillReachesDescendants) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  GrandchildRun run = StartWithGrandchild(ctx, true);
  cancel();
  // If the grandchild survived, it would keep the output pipe open, so the wait runs in another
  // thread with a time limit.
  auto waited = std::async(std::launch::async, [&] { return run.process->Wait(); });
  ASSERT_EQ(waited.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(waited.get().term_signal, SIGKILL);
  // The grandchild is not a child of this process, so waitpid cannot tell about it and /proc is
  // polled instead.
  EXPECT_TRUE(GoneWithin10s(run.grandchild));
}

TEST(Process, KillWithoutGroupDoesNotWaitForDescendantsPipes) {
  GrandchildRun run = StartWithGrandchild(Context::Background(), false);
  ASSERT_TRUE(run.process->Kill());
  auto waited = std::async(std::launch::async, [&] { return run.process->Wait(); });
  ASSERT_EQ(waited.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(waited.get().term_signal, SIGKILL);
  // A return of 0 proves the grandchild was still there to be signalled, and the same call cleans
  // it up.
  EXPECT_EQ(::kill(run.grandchild, SIGKILL), 0);  // it outlived its parent, alone
}

// The names of this process's threads that watch children.
std::vector<std::string> ChildThreads() {
  std::vector<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    // A thread can end between the listing and the read; its name then cannot be read and it is
    // skipped.
    if (std::getline(comm, name) && name.starts_with("child-")) names.push_back(name);
  }
  return names;
}

TEST(Process, OneThreadWatchesAChildAndAllItsPipes) {
  ProcessSpec spec;
  spec.path = "/bin/sleep";
  spec.args = {"1000"};
  spec.stdin_data = std::string(1 << 20, 'x');  // more than a pipe holds: never all written
  spec.stderr_to = Output::Lines([](std::string_view) {});
  auto process = Process::Start(Context::Background(), std::move(spec));
  ASSERT_TRUE(process);
  // Input, output and error pipes are all open here, yet exactly one watcher may exist. A child
  // left running by another test would add a second name.
  EXPECT_THAT(ChildThreads(), ::testing::ElementsAre("child-watch"));
  ASSERT_TRUE((*process)->Kill());
  EXPECT_EQ((*process)->Wait().term_signal, SIGKILL);
  // Wait joined the watcher; the kernel may list a joined thread a moment longer.
  std::vector<std::string> left = ChildThreads();
  // Polls for at most 500 × 10 ms = 5 s.
  for (int i = 0; i < 500 && !left.empty(); ++i) {
    std::this_thread::sleep_for(10ms);
    left = ChildThreads();
  }
  EXPECT_THAT(left, ::testing::IsEmpty());
}

// The exit hook can end a group whose leader left a descendant holding its pipes, so the
// output ends with the leader; the end hook comes once everything is collected.
TEST(Process, ExitAndEndHooks) {
  ProcessSpec spec = Shell("echo out; echo err >&2; sleep 1000 & exit 3");
  // The group's ID equals the leader's PID, so the hook can signal the whole group with the
  // negated PID. Without its own group that number would not name the child's group.
  spec.new_process_group = true;
  std::promise<bool> leader_unreaped;
  spec.on_exit = [&](int pid) {
    // Signal 0 sends nothing and only checks that the PID exists, which holds for a zombie too.
    // Success therefore shows that the leader was not yet reaped when the hook ran.
    leader_unreaped.set_value(::kill(pid, 0) == 0);
    ::kill(-pid, SIGKILL);
  };
  auto process = Process::Start(Context::Background(), std::move(spec));
  ASSERT_TRUE(process);
  std::promise<void> ended;
  (*process)->OnEnd([&] { ended.set_value(); });
  auto end = ended.get_future();
  ASSERT_EQ(end.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(leader_unreaped.get_future().get());
  const ProcessResult result = (*process)->Wait();
  EXPECT_EQ(result.exit_code, 3);
  EXPECT_EQ(result.output, "out\n");
  EXPECT_EQ(result.error_output, "err\n");
  // A plain bool is enough, because the hook must run on this thread before OnEnd returns.
  bool at_once = false;
  (*process)->OnEnd([&] { at_once = true; });
  EXPECT_TRUE(at_once) << "a process that has ended calls its hook at once";
}

TEST(Process, SignalAndWaitWithContext) {
  auto process = Process::Start(Context::Background(), Shell("exec sleep 1000"));
  ASSERT_TRUE(process);
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto waiting = std::async(std::launch::async, [&, ctx = ctx] { return (*process)->Wait(ctx); });
  cancel();
  auto gave_up = waiting.get();
  ASSERT_FALSE(gave_up);
  EXPECT_TRUE(Is(gave_up.error(), ErrCanceled));
  // Only the wait was given up; the context passed to Wait has no hold over the child.
  EXPECT_TRUE((*process)->Running());

  ASSERT_TRUE((*process)->Signal(SIGTERM));
  auto ended = (*process)->Wait(Context::Background());
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->Exit().error().message(), "signal: terminated");
  // The context that ended was the one given to Wait, not the one given to Start, so the result
  // does not count as ended by its context.
  EXPECT_FALSE(ended->context_ended);
  EXPECT_TRUE((*process)->Signal(SIGTERM));  // reaped: nothing is sent, no error
}

TEST(Process, BlockedSignalsStayBlockedInTheChild) {
  // Both ways of starting a child: the system's spawn and the fork of a child that dies with
  // its parent.
  for (bool die_with_parent : {false, true}) {
    SCOPED_TRACE(die_with_parent ? "forked" : "spawned");
    ProcessSpec shielded = Shell("exec sleep 1000");
    shielded.blocked_signals = {SIGINT};
    shielded.die_with_parent = die_with_parent;
    auto process = Process::Start(Context::Background(), shielded);
    ASSERT_TRUE(process);
    ASSERT_TRUE((*process)->Signal(SIGINT));
    // The signal would end an unshielded child at once, so a wait that times out after 300 ms
    // shows it was held back. SIGTERM is not in the blocked set and still ends the child.
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(300));
    EXPECT_FALSE((*process)->Wait(ctx)) << "an interrupt does not end it";
    cancel();
    ASSERT_TRUE((*process)->Signal(SIGTERM));
    EXPECT_EQ((*process)->Wait().Exit().error().message(), "signal: terminated");
  }

  // The counter-check: with nothing blocked, the same SIGINT ends the same script.
  auto plain = Process::Start(Context::Background(), Shell("exec sleep 1000"));
  ASSERT_TRUE(plain);
  ASSERT_TRUE((*plain)->Signal(SIGINT));
  EXPECT_EQ((*plain)->Wait().Exit().error().message(), "signal: interrupt");
}

TEST(Process, DestroyingKillsAndReaps) {
  auto process = Process::Start(Context::Background(), Shell("exec sleep 1000"));
  ASSERT_TRUE(process);
  pid_t pid = (*process)->pid();
  // The destructor kills and reaps before it returns, so the check that follows needs no polling.
  process->reset();
  EXPECT_TRUE(Reaped(pid));
}

TEST(Process, OutputLines) {
  struct Case {
    std::string script;
    std::size_t max_line;
    std::vector<std::string> lines;
  };
  // An empty line is handed over as "", and the unterminated "c" comes at the end. With a limit of
  // 4, "abcdefghij" arrives as "abcd", "efgh", "ij", while "abcd", exactly at the limit, gives no
  // extra empty piece.
  const Case cases[] = {
      {"printf 'a\\nb\\n\\nc'", 4096, {"a", "b", "", "c"}},
      {"printf 'abcdefghij\\nxy\\n'", 4, {"abcd", "efgh", "ij", "xy"}},
      {"printf 'abcd\\nef\\n'", 4, {"abcd", "ef"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    std::vector<std::string> lines;
    ProcessSpec spec = Shell(c.script);
    // The callback runs on the watcher thread and fills a local vector; reading it afterwards is
    // sound because MustRun returns only once the streams have ended.
    spec.stderr_to = Output::Lines([&](std::string_view line) { lines.emplace_back(line); }, c.max_line);
    spec.stdout_to = Output::Discard();
    // Sends the script's output to standard error, so the line splitting is tested on that stream.
    spec.args[1] += " >&2";
    MustRun(std::move(spec));
    EXPECT_EQ(lines, c.lines);
  }
}

// A child that dies with its parent is started another way (fork and exec); it gets the same
// streams, input, environment, folder and group, and the same start errors.
TEST(Process, ChildDyingWithItsParentIsSetUpAsAnyOther) {
  TempDir dir;
  // Takes the spec by value, so the const cases stay unchanged and each run gets a copy with the
  // flag set.
  const auto dying = [](ProcessSpec spec) {
    spec.die_with_parent = true;
    return spec;
  };
  const int file = ::open(dir.Join("out.txt").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  ProcessSpec to_file = Shell("echo to-file; echo err-too >&2");
  to_file.stdout_to = Output::Fd(file);
  to_file.stderr_to = Output::Stdout();
  ProcessSpec input;
  input.path = "cat";
  input.stdin_data = std::string(1 << 20, 'x');
  ProcessSpec environment;
  environment.path = "env";
  environment.env = std::vector<std::string>{"ONLY=1"};
  // Descriptor 3 in the expected listing is the one ls opens to read the directory itself;
  // anything leaked from this process would add a line.
  ProcessSpec folder = Shell("pwd; echo \"$0|$1\"; ls /proc/self/fd");
  folder.args.push_back("a b");
  folder.dir = dir.path();
  folder.stderr_to = Output::Discard();
  // Prints the shell's group ID and then its PID; they are equal exactly when it leads its own
  // group. ps pads its columns, hence the trimming below.
  ProcessSpec group = Shell("ps -o pgid= -p $$; ps -o pid= -p $$");
  group.new_process_group = true;
  // A handler or a blocked signal of this process is not the child's.
  ProcessSpec signals = Shell("kill -TERM $$; echo survived");
  struct Case {
    std::string name;
    ProcessSpec spec;
    std::string output;
    std::string error_output;
  };
  const Case cases[] = {
      {"separate streams", Shell("echo out; echo err >&2"), "out\n", "err\n"},
      {"combined streams", Shell("echo out; echo err >&2").Combined(), "out\nerr\n", ""},
      {"to a descriptor", to_file, "", ""},
      {"input", input, std::string(1 << 20, 'x'), ""},
      {"environment", environment, "ONLY=1\n", ""},
      {"folder, argv, only the standard descriptors", folder,
       dir.path() + "\na b|\n0\n1\n2\n3\n", ""},
      {"signals", signals, "", ""},
  };
  const sigset_t blocked = [] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    return set;
  }();
  // Blocks SIGTERM in the thread that starts the children. A child that inherited this mask would
  // leave its own SIGTERM pending and print "survived".
  pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessResult result = MustRun(dying(c.spec));
    EXPECT_EQ(result.output, c.output);
    EXPECT_EQ(result.error_output, c.error_output);
    if (c.name == "signals") {
      EXPECT_EQ(result.term_signal, SIGTERM);
    }
  }
  pthread_sigmask(SIG_UNBLOCK, &blocked, nullptr);
  ::close(file);
  EXPECT_EQ(*ReadFile(dir.Join("out.txt")), "to-file\nerr-too\n");

  ProcessResult grouped = MustRun(dying(group));
  const auto lines = Split(grouped.output, "\n");
  ASSERT_GE(lines.size(), 2u) << grouped.output;
  EXPECT_EQ(TrimSpace(lines[0]), TrimSpace(lines[1])) << "the child leads a group of its own";

  ProcessSpec missing;
  missing.path = "/nonexistent/trelm-no-such-program";
  auto failed = RunProcess(Context::Background(), dying(missing));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "fork/exec /nonexistent/trelm-no-such-program: no such file or directory");
}

TEST(Process, ChildDyingWithItsParentEndsWithTheThreadThatStartedIt) {
  std::unique_ptr<Process> process;
  std::thread([&] {
    ProcessSpec spec = Shell("exec sleep 1000");
    spec.die_with_parent = true;
    auto started = Process::Start(Context::Background(), std::move(spec));
    ASSERT_TRUE(started) << started.error().message();
    // Moved out so that the Process outlives its starting thread; otherwise its destructor, not
    // the end of the thread, would kill the child.
    process = std::move(*started);
  }).join();
  ASSERT_TRUE(process);
  auto waited = std::async(std::launch::async, [&] { return process->Wait(); });
  ASSERT_EQ(waited.wait_for(10s), std::future_status::ready) << "the child outlived its starter";
  // Nothing here calls Kill or ends a context, so the SIGKILL can only come from the starting
  // thread's end.
  EXPECT_EQ(waited.get().term_signal, SIGKILL);
}

}  // namespace
}  // namespace trelm::base
