/*
 * Tests the probe at three levels: RunProbe on an in-memory tunnel with scripted health, the
 * constructor lookup by kind, and ProbeServer as a whole with a shell script in place of the core.
 * The RunProbe tests run in real time, so their limits follow from the 300 ms tick. The file tests
 * use a fresh temporary directory each and check what is left in it.
 */
#include "setup/probe_server.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "base/file.h"
#include "linkkind/kind.h"
#include "setup/probe_server_internal.h"
#include "tunnel/fake_runner_testing.h"
#include "tunnel/tunnel.h"

namespace trelm::setup {
namespace {

using namespace std::chrono_literals;
using ::testing::AnyOf;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;

// Passed to RunProbe as the link and quoted in the scripted error, so the time-out test can tell
// whether its password part was hidden.
constexpr char kLink[] = "trojan://s3cret-pass@127.0.0.1:9";

// A tunnel whose child lives in memory and whose health checks answer as scripted: failing,
// with an error that quotes the link, until healthy_after has passed since the first one.
struct Scripted {
  // The health and cleanup callbacks capture this, so a Scripted must stay where it was built and
  // outlive the tunnel made from it.
  explicit Scripted(std::chrono::milliseconds healthy_after, std::string turn_lock = "")
      : healthy_after(healthy_after) {
    // Held by both the factory and the fixture, so a test can still ask whether the runner was
    // killed after RunProbe has consumed the tunnel.
    auto runner = std::make_shared<tunnel::FakeRunner>();
    this->runner = runner;
    tunnel::TunnelOptions options;
    options.socks_addr = "127.0.0.1:1";
    options.factory = [runner](const std::string&) -> base::Result<std::shared_ptr<tunnel::Runner>> {
      return std::shared_ptr<tunnel::Runner>(runner);
    };
    options.health = [this](const std::string&) -> base::Result<std::int64_t> {
      if (Clock::now() - started < this->healthy_after) {
        // Quotes the whole link, password included, to give the redaction something to hide.
        return base::Fail(base::Errorf("dial {}: connection refused", kLink));
      }
      return 42;
    };
    built = ProbeTunnel{.tunnel = std::make_shared<tunnel::Tunnel>(std::move(options)),
                        .cleanup = [this] { cleaned = true; },
                        .turn_lock = std::move(turn_lock)};
  }

  std::chrono::milliseconds healthy_after;
  // Set at construction, so healthy_after is measured from there and not from the first health
  // check.
  Clock::time_point started = Clock::now();
  std::shared_ptr<tunnel::FakeRunner> runner;
  ProbeTunnel built;
  std::atomic<bool> cleaned{false};
};

TEST(RunProbe, GivesTheLatencyOfTheFirstHealthyTick) {
  // With 700 ms, the checks at 300 and 600 ms still fail and the one at 900 ms succeeds, hence
  // at_least of 900. Being healthy at once still costs one full tick.
  const struct {
    const char* name;
    std::chrono::milliseconds healthy_after;
    std::chrono::milliseconds at_least;
  } cases[] = {
      {"healthy at once: the first tick", 0ms, 300ms},
      {"healthy later: a later tick", 700ms, 900ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scripted scripted(c.healthy_after);
    const auto start = Clock::now();
    auto latency = RunProbe(std::move(scripted.built), kLink, 10s);
    ASSERT_TRUE(latency) << latency.error().message();
    EXPECT_EQ(*latency, 42);
    EXPECT_GE(Clock::now() - start, c.at_least - 10ms);
    EXPECT_LT(Clock::now() - start, 5s);
    EXPECT_TRUE(scripted.cleaned);
    // Shows that a successful probe stops its child too, not just a timed-out one.
    EXPECT_TRUE(scripted.runner->killed());
  }
}

TEST(RunProbe, ATimeOutNamesTheLastErrorWithoutTheCredential) {
  Scripted scripted(1h);
  // Health would need an hour, so the ticks at 300, 600, 900 and 1200 ms all fail; 1500 ms is the
  // deadline and is not asked.
  auto latency = RunProbe(std::move(scripted.built), kLink, 1500ms);
  ASSERT_FALSE(latency);
  EXPECT_THAT(latency.error().message(), StartsWith("no connection within 1.5s (most recent error: "));
  EXPECT_THAT(latency.error().message(), HasSubstr("connection refused"));
  EXPECT_THAT(latency.error().message(), Not(HasSubstr("s3cret-pass")));
  EXPECT_TRUE(scripted.cleaned);
}

// The tunnel is healthy from the start, yet no tick falls before such a deadline, so the probe
// must fail without a check from its wait loop.
TEST(RunProbe, ATimeOutOfZeroOrLessFailsAtOnce) {
  for (const auto timeout : {0ms, -5ms}) {
    Scripted scripted(0ms);
    const auto start = Clock::now();
    auto latency = RunProbe(std::move(scripted.built), kLink, timeout);
    // Less than one 300 ms tick, so a probe that slept for even one would fail here.
    EXPECT_LT(Clock::now() - start, 250ms);
    ASSERT_FALSE(latency);
    // Whether the tunnel has already recorded an error when the time runs out is a matter of
    // timing, so either reason is accepted.
    EXPECT_THAT(latency.error().message(),
                AnyOf(StartsWith("no connection within 0s (most recent error: "),
                      StartsWith("no connection within -5ms (most recent error: "),
                      HasSubstr("(check the server, the password, and your network)")));
    EXPECT_TRUE(scripted.cleaned);
  }
}

TEST(RunProbe, ProbesOfOneDataDirectoryTakeTurns) {
  base::TempDir dir;
  const std::string turn_lock = dir.Join("sing-box-probe.lock");
  // A separate open of the file has its own flock, which conflicts with the probe's even within
  // one process. That lets the test play the other probe.
  const int held = ::open(turn_lock.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);

  Scripted waiting(0ms, turn_lock);
  const auto start = Clock::now();
  auto refused = RunProbe(std::move(waiting.built), kLink, 400ms);
  ASSERT_FALSE(refused);
  // The wait for the turn uses up the whole time-out; it does not give up at the first refusal.
  EXPECT_GE(Clock::now() - start, 400ms);
  EXPECT_EQ(refused.error().message(),
            "no connection within 400ms (another probe of this data directory was still running)");
  EXPECT_FALSE(waiting.runner->killed()) << "a probe that never had its turn starts nothing";

  // Once the other probe ends, the waiting one goes ahead within its own time-out.
  Scripted next(0ms, turn_lock);
  // Closing the sole descriptor of that open drops the lock after 300 ms, well inside the 5 s
  // given to the waiting probe.
  std::thread release([&] {
    std::this_thread::sleep_for(300ms);
    ::close(held);
  });
  auto latency = RunProbe(std::move(next.built), kLink, 5s);
  release.join();
  ASSERT_TRUE(latency) << latency.error().message();
  EXPECT_EQ(*latency, 42);
}

TEST(ConfiguredProbeExecutables, TheCoresTheConfigurationNames) {
  base::TempDir dir;
  const std::string path = dir.Join("config.yaml");
  // A missing file and a file whose top level is a list both give empty names instead of an error.
  EXPECT_EQ(ConfiguredProbeExecutables(path).singbox, "") << "no file";
  ASSERT_TRUE(base::WriteFileAtomic(path, "- a\n"));
  EXPECT_EQ(ConfiguredProbeExecutables(path).singbox, "") << "no mapping";
  ASSERT_TRUE(base::WriteFileAtomic(path, "singbox_bin: /opt/sing-box\nbrook: /opt/brook\n"));
  const ProbeExecutables named = ConfiguredProbeExecutables(path);
  EXPECT_EQ(named.singbox, "/opt/sing-box");
  EXPECT_EQ(named.brook, "/opt/brook");
}

// Every kind the link table gives has a tunnel; a kind sing-box does not carry is named in
// the refusal rather than handed to another kind's constructor.
TEST(SingboxProbeConstructor, EachKindItsOwnConstructorAndNoneForOthers) {
  const struct {
    std::string_view kind;
    singboxout::Constructor want;
  } carried[] = {
      {linkkind::kVmess, singboxout::NewVmess},         {linkkind::kTrojan, singboxout::NewTrojan},
      {linkkind::kReality, singboxout::NewReality},     {linkkind::kHysteria2, singboxout::NewHysteria2},
      {linkkind::kShadowsocks, singboxout::NewShadowsocks},
  };
  // Compares the constructors themselves, so two kinds swapped in the lookup would be caught.
  for (const auto& c : carried) {
    SCOPED_TRACE(c.kind);
    auto construct = detail::SingboxProbeConstructor(c.kind);
    ASSERT_TRUE(construct) << construct.error().message();
    EXPECT_EQ(*construct, c.want);
  }
  // The lookup matches exactly: "Trojan" with a capital is refused, as is the empty kind. Brook is
  // refused here because BuildProbeTunnel handles it before the lookup.
  for (const std::string_view other : {"brook", "wireguard", "", "Trojan"}) {
    SCOPED_TRACE(other);
    auto refused = detail::SingboxProbeConstructor(other);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "setup cannot probe this transport engine: " + std::string(other));
  }
}

// A stand-in core that leaves a mark when anything runs it.
std::string MarkingCore(const base::TempDir& dir) {
  const std::string core = dir.Join("core.sh");
  // Executable, so it can be started as a core; it exits with 1 straight away, so no probe through
  // it can become healthy.
  EXPECT_TRUE(base::WriteFileAtomic(core, "#!/bin/sh\ntouch " + dir.Join("ran") + "\nexit 1\n", {.mode = 0755}));
  return core;
}

TEST(ProbeServer, AConstructorFailureReturnsBeforeAnyProcessStarts) {
  base::TempDir dir;
  const std::string core = MarkingCore(dir);
  // Both executables point at the marking script, so a start on either path would leave the mark.
  auto probed = ProbeServer(dir.path(), "ss://not-a-link", "127.0.0.1:443", 5s, {.singbox = core, .brook = core});
  ASSERT_FALSE(probed);
  EXPECT_FALSE(base::ReadFile(dir.Join("ran")));
  EXPECT_FALSE(base::ReadFile(dir.Join("sing-box-probe.json")));
}

TEST(ProbeServer, NoFileIsLeftOnAnyWayOut) {
  base::TempDir dir;
  const std::string core = MarkingCore(dir);
  const ProbeExecutables exiting{.singbox = core, .brook = core};
  const struct {
    const char* name;
    std::string link;
  } cases[] = {
      {"shadowsocks", "ss://YWVzLTI1Ni1nY206cGFzcw@127.0.0.1:9"},
      {"brook never writes the sing-box file", "brook://server?server=127.0.0.1%3A9&password=x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // 900 ms leaves room for checks at 300 and 600 ms, which fail because the script has already
    // exited.
    auto probed = ProbeServer(dir.path(), c.link, "127.0.0.1:443", 900ms, exiting);
    ASSERT_FALSE(probed);
    EXPECT_THAT(probed.error().message(), StartsWith("no connection within 900ms ("));
    EXPECT_TRUE(base::ReadFile(dir.Join("ran"))) << "the core ran";
    EXPECT_FALSE(base::ReadFile(dir.Join("sing-box-probe.json")));
    // Clears the mark so that the next case has to make its own.
    std::filesystem::remove(dir.Join("ran"));
  }
}

}  // namespace
}  // namespace trelm::setup
