// The tunnel with a real proxy-core child: started, probed through its SOCKS5 port, killed
// from outside and restarted, stopped without leaving a zombie or an orphan.
#include <signal.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <future>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/file.h"
#include "base/log.h"
#include "base/thread.h"
#include "tunnel/forced_end.h"
#include "tunnel/probe_test_peers.h"
#include "tunnel/supervision_test_fixture.h"
#include "tunnel/tunnel.h"

namespace trelm::tunnel {
namespace {

using std::chrono::milliseconds;

struct ProcStat {
  int pid = 0;
  std::string comm;
  char state = '?';
  int ppid = 0;
};

// A process that ends between the listing of /proc and the read fails the read (ESRCH): it
// is gone, not an error of the test.
std::optional<ProcStat> ReadStat(int pid) {
  auto read = base::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!read) return std::nullopt;
  const std::string& text = *read;
  const auto open = text.find('(');
  // The last parenthesis is the right one, because a command name may contain some itself: "12 (a)
  // b) S 1" gives the name "a) b", state S and parent 1.
  const auto close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return std::nullopt;
  ProcStat stat{.pid = pid, .comm = text.substr(open + 1, close - open - 1)};
  std::istringstream rest(text.substr(close + 2));
  rest >> stat.state >> stat.ppid;
  return stat;
}

// Every process whose parent is this test, zombies included.
std::vector<ProcStat> OurChildren() {
  std::vector<ProcStat> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    // Names such as "self" are not processes, and std::stoi would throw on them.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto stat = ReadStat(std::stoi(name));
    // An exited child stays listed under its parent until it is reaped, so an empty result proves
    // the reaping and not just the death.
    if (stat && stat->ppid == ::getpid()) out.push_back(*stat);
  }
  return out;
}

// A zombie counts as dead: a descendant whose parent was killed passes to another process, and
// when that one reaps it is not up to the tunnel.
bool Dead(int pid) {
  auto stat = ReadStat(pid);
  return !stat || stat->state == 'Z' || stat->state == 'X';
}

// Lines may be written on one thread while the test reads them on another, so both sides lock and
// the reader gets a copy.
class KeptLines final : public StderrHook {
 public:
  void WriteLine(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  }
  std::vector<std::string> RecentStderr() const override {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// Runs a real child process under a manual clock. The tunnel's timers move only when a test
// advances the clock, while the child moves in real time and has to be polled with Eventually.
class RealChildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto port_or = detail::pickFreePort();
    ASSERT_TRUE(port_or);
    port = *port_or;
    socks_addr = "127.0.0.1:" + std::to_string(port);
    ASSERT_TRUE(base::WriteFileAtomic(
        config, fmt::format(R"({{"socks_port": {}, "stderr": ["core says hello"],
                                "descendant_pid_file": "{}"}})",
                            port, descendant_file)));
    tunnel = New(TunnelOptions{
        .socks_addr = socks_addr,
        .child = {.executable = kFakeCore,
                  .args = {"run", "-c", config},
                  .stderr_hook = [] { return std::make_shared<KeptLines>(); }},
        .probe_target = target.addr(),
        .clock = &clock});
  }

  void Step() {
    // The mark is taken before the clock moves; taken afterwards, it could already include the
    // work this step must wait for.
    const auto mark = detail::TunnelInternals::Settled(*tunnel);
    clock.Advance(milliseconds(200));
    ASSERT_TRUE(detail::TunnelInternals::WaitSettledAfter(*tunnel, mark));
  }
  // Once the child listens, ticks the start-up probing until it answers.
  void ComeUp() {
    // The manual clock can outrun a real process, so probing waits for the port to open. The loop
    // below then allows 40 steps of 200 ms, 8 s of manual time.
    ASSERT_TRUE(Eventually([&] { return Listening(); }));
    for (int i = 0; i < 40 && !tunnel->Healthy(); ++i) Step();
    ASSERT_TRUE(tunnel->Healthy()) << tunnel->Stats().LastError;
  }
  bool Listening() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
  }
  int Descendant() {
    int pid = 0;
    // The file may be missing or still empty, so each try opens it afresh. On a time-out the
    // expectation fails and 0 is returned.
    EXPECT_TRUE(Eventually([&] {
      std::ifstream in(descendant_file);
      return static_cast<bool>(in >> pid);
    }));
    return pid;
  }

  // The two paths below are built from the directory, so it must be declared first. The tunnel
  // comes last and is released before the clock it points to.
  base::TempDir dir;
  const std::string config = dir.Join("core.json");
  const std::string descendant_file = dir.Join("descendant.pid");
  ProbeTarget target{true};
  base::ManualClock clock;
  int port = 0;
  std::string socks_addr;
  std::shared_ptr<Tunnel> tunnel;
};

TEST_F(RealChildTest, StartsProbesRestartsAfterKillAndStopsClean) {
  base::LogCapture log;
  tunnel->Start();
  ComeUp();
  const Stats up = tunnel->Stats();
  EXPECT_GE(up.LatencyMS, 0);
  EXPECT_EQ(up.RecentLatencyMS.size(), 1u);
  // 0x16 is the TLS record type of a handshake, the first byte a TLS client sends.
  EXPECT_EQ(target.first_bytes().substr(0, 1), "\x16") << "a TLS handshake reached the target";
  EXPECT_TRUE(Eventually([&] {
    return tunnel->RecentStderr() == std::vector<std::string>{"core says hello"};
  }));

  auto children = OurChildren();
  // The core's own descendant is not counted, since its parent is the core.
  ASSERT_EQ(children.size(), 1u);
  // Linux keeps 15 characters of a command name, exactly the length of this one; a longer name
  // would be cut.
  EXPECT_EQ(children[0].comm, "fake-socks-core");
  const int first_descendant = Descendant();
  // Without this the later Descendant call could read the first core's file before the second core
  // has written its own.
  ASSERT_EQ(::unlink(descendant_file.c_str()), 0);

  // Only the core is signalled here, not its group, so the descendant's end shows that the runner
  // kills the group itself.
  ASSERT_EQ(::kill(children[0].pid, SIGKILL), 0);
  ASSERT_TRUE(Eventually([&] { return tunnel->Stats().Restarts == 1; }));
  // The back-off timer must be pending before the clock moves, or the delay would be counted from
  // a later time.
  ASSERT_TRUE(clock.WaitForPending(1));
  EXPECT_FALSE(tunnel->Healthy());
  EXPECT_EQ(tunnel->Stats().LastError, "传输进程退出");
  EXPECT_TRUE(OurChildren().empty()) << "the killed core is reaped";
  EXPECT_TRUE(Eventually([&] { return Dead(first_descendant); }))
      << "what the core started dies with it";

  // Back-off of 1 s after a run that came up.
  clock.Advance(std::chrono::seconds(1) - milliseconds(1));
  // 999 ms of the 1000 ms have passed; the single millisecond below completes the delay.
  EXPECT_TRUE(OurChildren().empty());
  const auto mark = detail::TunnelInternals::Settled(*tunnel);
  clock.Advance(milliseconds(1));
  ASSERT_TRUE(detail::TunnelInternals::WaitSettledAfter(*tunnel, mark));
  EXPECT_EQ(OurChildren().size(), 1u);
  ComeUp();
  EXPECT_NE(log.Text().find("is healthy again"), std::string::npos);
  const int second_descendant = Descendant();

  tunnel->Stop();
  // Checked without polling because Stop has to reap the core before it returns. The descendant is
  // not reaped by this process and may take a moment.
  EXPECT_TRUE(OurChildren().empty()) << "no zombie";
  EXPECT_TRUE(Eventually([&] { return Dead(second_descendant); })) << "no orphan";
  EXPECT_EQ(tunnel->Stats().Restarts, 1);
  EXPECT_FALSE(tunnel->RecentStderr().empty()) << "readable after Stop";
  const std::string ended_line = "the proxy core ended by itself: signal: killed";
  EXPECT_NE(log.Text().find(ended_line), std::string::npos) << log.Text();
  // Equal first and last positions mean that the line occurs once, for the kill from outside.
  EXPECT_EQ(log.Text().find("ended by itself"), log.Text().rfind("ended by itself"))
      << "the core that Stop ended did not end by itself";
}

TEST(StartChild, MissingExecutableIsAStartError) {
  auto runner = StartChild({.executable = "/nonexistent/core", .args = {"run"}});
  ASSERT_FALSE(runner);
  EXPECT_NE(runner.error().message().find("/nonexistent/core"), std::string::npos);
}

TEST(StartChild, WaitReportsTheExitAndFlushesTheHook) {
  struct Flushed final : StderrHook {
    void WriteLine(std::string_view line) override { lines.emplace_back(line); }
    void Flush() override { flushed = true; }
    std::vector<std::string> lines;
    bool flushed = false;
  };
  auto hook = std::make_shared<Flushed>();
  auto runner = StartChild({.executable = kFakeCore,
                            .args = {"bad"},
                            .stderr_hook = [&] { return hook; }});
  ASSERT_TRUE(runner);
  // The callback may run on the process's watcher thread or, if the child has already ended,
  // directly in OnExit; a promise serves both.
  std::promise<bool> flushed_when_told;
  (*runner)->OnExit([&] { flushed_when_told.set_value(hook->flushed); });
  auto exit = (*runner)->Wait();
  ASSERT_FALSE(exit);
  EXPECT_EQ(exit.error().message(), "exit status 2");
  EXPECT_TRUE(hook->flushed);
  auto told = flushed_when_told.get_future();
  // The zero time-out is the point: a longer one would also accept a callback that comes after
  // Wait has returned.
  ASSERT_EQ(told.wait_for(std::chrono::seconds(0)), std::future_status::ready)
      << "the exit is told before Wait returns";
  EXPECT_TRUE(told.get()) << "the exit is told once the error output is all in";
  bool told_at_once = false;
  (*runner)->OnExit([&] { told_at_once = true; });
  EXPECT_TRUE(told_at_once);
  EXPECT_EQ(hook->lines, std::vector<std::string>{"fake-socks-core: usage: fake-socks-core run -c FILE"});
  EXPECT_TRUE((*runner)->Kill()) << "killing an exited child is no error";
}

// What a process that must exit at once does: its proxy cores and their files are gone at once,
// while their tunnels are still supervising.
TEST_F(RealChildTest, EndAllNowKillsTheCoresWithTheirGroupsAndRemovesTheirFiles) {
  const std::string generated = dir.Join("generated.json");
  ASSERT_TRUE(base::WriteFileAtomic(generated, "{}"));
  tunnel->CleanupFileOnStop(generated);
  tunnel->Start();
  ComeUp();
  const auto children = OurChildren();
  ASSERT_EQ(children.size(), 1u);
  const int descendant = Descendant();

  EndAllNow();
  // The killed core may still be a zombie here, which Dead accepts. It needs no polling because
  // EndAllNow waits for it, unlike the descendant.
  EXPECT_TRUE(Dead(children[0].pid)) << "the core has ended when EndAllNow returns";
  EXPECT_TRUE(Eventually([&] { return Dead(descendant); })) << "its group goes with it";
  EXPECT_NE(::access(generated.c_str(), F_OK), 0) << "the file is removed";
  tunnel->Stop();
  EXPECT_TRUE(OurChildren().empty());
}

TEST(StartChild, TheChildEndsWithTheThreadThatStartedIt) {
  std::shared_ptr<Runner> runner;
  std::thread([&] {
    auto started = StartChild({.executable = "/bin/sleep", .args = {"1000"}});
    ASSERT_TRUE(started) << started.error().message();
    runner = *started;
  }).join();
  ASSERT_TRUE(runner);
  std::promise<base::Status> exited;
  // Wait has no time limit, so it runs on a thread of its own and the test waits on the future. If
  // that times out, the kill lets Wait return.
  base::Thread waiter([&] { exited.set_value(runner->Wait()); });
  auto exit = exited.get_future();
  if (exit.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    (void)runner->Kill();
    FAIL() << "the child outlived the thread that started it";
  }
  const base::Status status = exit.get();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "signal: killed");
}

}  // namespace
}  // namespace trelm::tunnel
