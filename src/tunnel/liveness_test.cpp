/*
 * Checks that traffic through an observed dialer becomes evidence of life or of failure, and that
 * this evidence wakes the probe early, excuses a failed one or is ignored. LivenessTest wraps a
 * FakeDialer with Tunnel::Observe, so a successful dial gives a FakeConn inside the observing
 * connection. The tests move the clock by hand and compare failure times, nudge counts and probe
 * times with exact instants. The dialer's answer has to be set before the dial it is meant for.
 */
#include <gtest/gtest.h>

#include "base/log.h"
#include "tunnel/supervision_test_fixture.h"
#include "tunnel/tunnel.h"

namespace trelm::tunnel {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::seconds;

// A connection whose reads return `answer` bytes (0: nothing yet, reported as end).
class FakeConn final : public socks5::Conn {
 public:
  base::Result<std::size_t> Read(std::span<std::byte> buffer) override {
    return std::min(answer, buffer.size());
  }
  base::Result<std::size_t> Write(std::span<const std::byte> data) override {
    return data.size();
  }
  base::Status Close() override { return base::Ok(); }
  std::string LocalAddr() const override { return "127.0.0.1:5000"; }
  std::string RemoteAddr() const override { return "127.0.0.1:1080"; }
  base::Status SetDeadline(Deadline) override { return base::Ok(); }
  base::Status SetReadDeadline(Deadline) override { return base::Ok(); }
  base::Status SetWriteDeadline(Deadline) override { return base::Ok(); }

  std::size_t answer = 0;
};

class FakeDialer final : public socks5::ContextDialer {
 public:
  base::Result<std::unique_ptr<socks5::Conn>> DialContext(const base::Context&,
                                                          std::string_view network,
                                                          std::string_view) const override {
    // Recorded before the failure check, so refused dials are listed too.
    networks.emplace_back(network);
    if (fail) return base::Fail(base::Error("dial tcp: connection refused"));
    auto conn = std::make_unique<FakeConn>();
    // Copied at dial time: a later change of the dialer's answer reaches only connections dialed
    // after it.
    conn->answer = answer;
    return conn;
  }

  bool fail = false;
  std::size_t answer = 0;
  mutable std::vector<std::string> networks;
};

// Uses the same unit and epoch as Tunnel::NowNanos, so the results compare directly with LastFail.
std::int64_t Nanos(base::Clock::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

class LivenessTest : public SupervisionTest {
 protected:
  // Observe binds the wrapper to the current tunnel, so a test that runs SetUp again also gets a
  // new dialer, with fail and answer back at their defaults.
  void SetUp() override {
    SupervisionTest::SetUp();
    dialer = std::make_shared<FakeDialer>();
    observed = tunnel->Observe(dialer);
  }
  // Returns null when the dial fails, which is expected only if the test has set fail.
  std::unique_ptr<socks5::Conn> Dial(std::string_view network = "tcp") {
    auto conn = observed->DialContext(base::Context::Background(clock), network, "a.b:443");
    EXPECT_TRUE(conn || dialer->fail);
    return conn ? std::move(*conn) : nullptr;
  }
  static void Send(socks5::Conn& conn) {
    std::array<std::byte, 3> hello{};
    ASSERT_TRUE(conn.Write(hello));
  }
  static std::size_t Receive(socks5::Conn& conn) {
    std::array<std::byte, 16> buffer{};
    return conn.Read(buffer).value();
  }
  std::int64_t LastFail() { return detail::TunnelInternals::LastFail(*tunnel); }
  std::uint64_t Nudges() { return detail::TunnelInternals::Nudges(*tunnel); }

  base::LogCapture log;
  std::shared_ptr<FakeDialer> dialer;
  std::shared_ptr<socks5::ContextDialer> observed;
};

TEST_F(LivenessTest, ObserveOfNoDialerIsNone) {
  EXPECT_EQ(tunnel->Observe(nullptr), nullptr);
  auto conn = Dial();
  EXPECT_EQ(conn->RemoteAddr(), "127.0.0.1:1080");
  EXPECT_EQ(dialer->networks, std::vector<std::string>{"tcp"});
}

TEST_F(LivenessTest, ProbeIntervalFollowsThePolicy) {
  EXPECT_EQ(tunnel->ProbeInterval(), seconds(60));
  tunnel->SetProbeEvery([] { return seconds(300); });
  EXPECT_EQ(tunnel->ProbeInterval(), seconds(300));
  tunnel->SetProbeEvery(nullptr);
  EXPECT_EQ(tunnel->ProbeInterval(), seconds(300)) << "no function: the interval stays";
  // ProbeInterval reports the zero as it is; only nextProbeDelay replaces it with a day.
  tunnel->SetProbeEvery([] { return seconds(0); });
  EXPECT_EQ(tunnel->ProbeInterval(), seconds(0));
}

TEST_F(LivenessTest, ZeroIntervalProbesOnceADay) {
  tunnel->SetProbeEvery([] { return seconds(0); });
  const auto up_at = ComeUp();
  // Stopping 1 ms short and then crossing the mark pins the delay to exactly 24 hours.
  clock.Advance(hours(24) - milliseconds(1));
  EXPECT_EQ(clock.Pending(), 1u) << "the steady timer has not fired";
  Step(milliseconds(1));
  EXPECT_EQ(LastProbe(), up_at + hours(24));
}

// The timer set at come-up still runs its 60 s. The new policy is read when the following delay is
// worked out, so the second probe comes at 60 + 10 = 70 s.
TEST_F(LivenessTest, NewPolicyTakesEffectFromTheNextSteadyProbe) {
  const auto up_at = ComeUp();
  tunnel->SetProbeEvery([] { return seconds(10); });
  Step(seconds(60));
  Step(seconds(10));
  EXPECT_EQ(LastProbe(), up_at + seconds(70));
}

// A TCP connection's first write that stays unanswered for 5 s, or that is followed by the
// close with no byte back, is one failure of real traffic. One connection's first write,
// answered or not, closed before or after the stall, and when its failure was recorded.
enum class CloseAt { kNever, kBeforeTheStall, kAfterTheStall };
struct StallCase {
  const char* name;
  const char* network;
  bool answered;
  CloseAt close;
  // Seconds after the write; -1: no failure at all.
  int failure_after;
  // An event loop moved the bytes on the released socket and reported them.
  bool released = false;
};

class StallTest : public LivenessTest, public testing::WithParamInterface<bool> {
 protected:
  void Check(const StallCase& c) {
    SCOPED_TRACE(c.name);
    dialer->answer = c.answered ? 5 : 0;
    auto conn = Dial(c.network);
    // The clock stands still between this line and the write, so this is also the moment the stall
    // timer is armed.
    const auto armed = clock.Now();
    if (c.released) {
      conn->NoteWritten(3);
    } else {
      Send(*conn);
    }
    if (c.answered && c.released) {
      const auto alive = detail::TunnelInternals::LastAlive(*tunnel);
      conn->NoteRead(5);
      EXPECT_GT(detail::TunnelInternals::LastAlive(*tunnel), alive);
    } else if (c.answered) {
      EXPECT_EQ(Receive(*conn), 5u);
    }
    // Taken after the answer and before the close or the stall, so a case that expects no failure
    // can show that nothing changed.
    const auto before = LastFail();
    if (c.close == CloseAt::kBeforeTheStall) {
      ASSERT_TRUE(conn->Close());
    }
    clock.Advance(seconds(5));
    // The close comes 6 s after the write, yet the recorded time must stay at 5 s: the stall has
    // already used up the connection's one failure.
    if (c.close == CloseAt::kAfterTheStall) {
      clock.Advance(seconds(1));
      ASSERT_TRUE(conn->Close());
    }
    if (c.failure_after < 0) {
      EXPECT_EQ(LastFail(), before);
    } else {
      // The time recorded is when the failure was noticed, not when the write began: 5 s after the
      // write for a stall, 0 s for a close straight after it.
      EXPECT_EQ(LastFail(), Nanos(armed + seconds(c.failure_after)));
    }
    // The destructor runs MarkClosed again. It counts nothing more, because the connection is
    // already closed, has already failed, was answered or was never armed.
    conn.reset();
    EXPECT_EQ(LastFail(), c.failure_after < 0 ? before : Nanos(armed + seconds(c.failure_after)))
        << "the end of the connection counts nothing more";
  }
};

TEST_P(StallTest, UnansweredFirstWriteIsOneFailureOnlyWhenNothingCameBack) {
  const bool released = GetParam();
  const StallCase cases[] = {
      {"silent tcp", "tcp", false, CloseAt::kNever, 5, released},
      {"answered tcp", "tcp", true, CloseAt::kNever, -1, released},
      {"answered tcp closed", "tcp", true, CloseAt::kBeforeTheStall, -1, released},
      {"closed with no answer before the stall", "tcp", false, CloseAt::kBeforeTheStall, 0,
       released},
      {"closed with no answer after the stall", "tcp", false, CloseAt::kAfterTheStall, 5,
       released},
      {"udp never arms", "udp", false, CloseAt::kNever, -1, released},
      {"udp closed with no answer", "udp", false, CloseAt::kBeforeTheStall, -1, released},
  };
  for (const StallCase& c : cases) {
    // Each case gets a tunnel of its own, so evidence from one case cannot make a failure in the
    // next look stale.
    LivenessTest::SetUp();
    ComeUp();
    // Puts the write later than the good probe at come-up; noteFailure drops a failure that did
    // not begin after the last evidence of life.
    clock.Advance(seconds(2));
    Check(c);
    EXPECT_EQ(Nudges(), 0u) << "the last good probe is under 10 s old";
    tunnel->Stop();
  }
}

// Only a write arms the stall timer, and MarkClosed counts a failure only on an armed connection.
TEST_F(LivenessTest, ConnectionNeverWrittenToCountsNothingWhenClosed) {
  ComeUp();
  clock.Advance(seconds(2));
  auto conn = Dial();
  ASSERT_TRUE(conn->Close());
  clock.Advance(seconds(5));
  EXPECT_EQ(LastFail(), 0);
}

// Runs the cases twice: with false the bytes go through Read and Write, with true they are only
// reported through NoteRead and NoteWritten.
INSTANTIATE_TEST_SUITE_P(OwnAndLoopIO, StallTest, testing::Bool());

TEST_F(LivenessTest, TrafficFailureAfterTheHoldWakesTheProbeAndEndsTheRunEarly) {
  const auto up_at = ComeUp();
  clock.Advance(seconds(20));
  // Must come before the stall, since the nudge probes at once. The write at 20 s is given up at
  // 25 s, which is past the 10 s hold since the last good probe, so the failure nudges.
  SetHealthy(false);
  auto conn = Dial();
  Send(*conn);
  clock.Advance(seconds(5));  // the stall: a nudge, the probe runs at once
  AwaitBackOff(1);
  EXPECT_EQ(LastProbe(), up_at + seconds(25));
  const Stats stats = tunnel->Stats();
  EXPECT_FALSE(stats.Up) << "one failed probe is enough after real traffic failed";
  EXPECT_EQ(stats.LastError, "probe 2 failed");
}

TEST_F(LivenessTest, DialFailureCountsUnlessTheCallerGaveUp) {
  const auto up_at = ComeUp();
  clock.Advance(seconds(15));
  dialer->fail = true;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background(clock));
  // With the context cancelled before the dial, the failure is not counted. The dial itself does
  // not nudge either, because 15 s of idling is below the 60 s interval.
  cancel();
  EXPECT_FALSE(observed->DialContext(ctx, "tcp", "a.b:443"));
  EXPECT_EQ(LastFail(), 0) << "a dial abandoned by its caller is no evidence";
  EXPECT_EQ(Nudges(), 0u);

  const auto mark = Mark();
  (void)Dial();
  EXPECT_EQ(LastFail(), Nanos(up_at + seconds(15)));
  Settle(mark);  // nudged: 15 s since the last good probe
  EXPECT_EQ(Probes(), 2u);
  EXPECT_EQ(LastProbe(), up_at + seconds(15));
}

TEST_F(LivenessTest, FailureOlderThanTheLastEvidenceIsIgnored) {
  ComeUp();
  clock.Advance(seconds(15));
  auto conn = Dial();
  Send(*conn);  // armed at 15 s
  // The first connection keeps its answer of 0 and stays silent; only the one dialed next gets a
  // byte.
  dialer->answer = 1;
  auto other = Dial();
  clock.Advance(seconds(2));
  EXPECT_EQ(Receive(*other), 1u);  // life at 17 s, after the arming
  // The stall timer fires at 20 s and reports a failure that began at 15 s. The byte read at 17 s
  // is newer, so noteFailure returns before it stores anything.
  clock.Advance(seconds(3));
  EXPECT_EQ(LastFail(), 0);
  EXPECT_EQ(Nudges(), 0u);
}

TEST_F(LivenessTest, FirstDialAfterALongIdleWakesTheProbe) {
  // A dial nudges once the idle time reaches the larger of the probe interval and the wake limit:
  // 300 s for an interval of 300 s, and 30 s when the interval is zero.
  struct Case {
    seconds every;
    seconds wake;
  } cases[] = {{seconds(300), seconds(300)}, {seconds(0), seconds(30)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.every.count());
    {
      // Emptied for each case, so that the count of two probes below covers only the current
      // tunnel.
      std::lock_guard lock(mu);
      probed_at.clear();
    }
    SetUp();
    // The steady timer is set far away first, so only a nudge can probe in between.
    tunnel->SetProbeEvery([] { return hours(1); });
    const auto up_at = ComeUp();
    // Changed only after come-up: the steady timer keeps its hour, while noteDialing already reads
    // the new interval.
    tunnel->SetProbeEvery([every = c.every] { return every; });
    clock.Advance(c.wake - seconds(1));
    (void)Dial();
    EXPECT_EQ(Nudges(), 0u);
    // The dial a second ago succeeded but read no byte, so it is no evidence of life; the idle
    // time still runs from the good probe and reaches the limit exactly here.
    clock.Advance(seconds(1));
    const auto mark = Mark();
    (void)Dial();
    Settle(mark);
    EXPECT_EQ(Nudges(), 1u);
    EXPECT_EQ(Probes(), 2u);
    EXPECT_EQ(LastProbe(), up_at + c.wake);
    tunnel->Stop();
  }
}

TEST_F(LivenessTest, FailedProbeIsExcusedByTrafficJustBeforeIt) {
  const auto up_at = ComeUp();
  dialer->answer = 10;
  auto conn = Dial();
  // The read at 59.5 s comes half a second before the probe at 60 s, near enough to excuse its
  // failure.
  clock.Advance(seconds(59) + milliseconds(500));
  EXPECT_EQ(Receive(*conn), 10u);
  SetHealthy(false);
  Step(milliseconds(500));
  Stats stats = tunnel->Stats();
  EXPECT_TRUE(stats.Up);
  EXPECT_EQ(stats.LastError, "");
  // The excused probe still shows up in the latency list as -1, although Up and LastError are
  // untouched.
  EXPECT_EQ(stats.RecentLatencyMS, (std::vector<std::int64_t>{kLatency, -1}));
  // Excused: the count is reset and the next probe is a steady one, not the 1 s retry.
  clock.Advance(seconds(59));
  EXPECT_EQ(clock.Pending(), 1u) << "the steady timer has not fired";
  Step(seconds(1));
  EXPECT_EQ(LastProbe(), up_at + seconds(120));
}

TEST_F(LivenessTest, TrafficOlderThanASecondBeforeTheProbeIsNoExcuse) {
  const auto up_at = ComeUp();
  dialer->answer = 10;
  auto conn = Dial();
  // The read at 58.9 s is 1.1 s older than the probe at 60 s, so the failure counts and the retry
  // follows at 61 s.
  clock.Advance(seconds(58) + milliseconds(900));
  EXPECT_EQ(Receive(*conn), 10u);
  SetHealthy(false);
  Step(milliseconds(1100));
  Step(seconds(1));
  EXPECT_EQ(LastProbe(), up_at + seconds(61)) << "the 1 s retry";
}

TEST_F(LivenessTest, NudgeRightAfterAProbeWaitsForTheMinimumGap) {
  const auto up_at = ComeUp();
  SetHealthy(false);
  Step(seconds(60));  // fails: retry in 1 s
  dialer->fail = true;
  clock.Advance(milliseconds(500));
  const auto mark = Mark();
  (void)Dial();  // a failure 60.5 s after the last good probe: a nudge
  Settle(mark);
  // This is 61.5 s. The plain retry was due at 61 s, so a timer still pending shows that the nudge
  // moved it to 62 s.
  clock.Advance(milliseconds(1000));
  EXPECT_EQ(clock.Pending(), 1u) << "the retry moved to 2 s after the last probe";
  clock.Advance(milliseconds(500));
  AwaitBackOff(1);  // real traffic failed after the last evidence of life
  EXPECT_EQ(LastProbe(), up_at + seconds(62));
}

// In legacy mode noteAlive, noteFailure and noteDialing return at once, and the fixed interval
// wins over the function given to SetProbeEvery.
TEST_F(LivenessTest, LegacyProbingIgnoresEvidence) {
  tunnel->SetLegacyProbing();
  EXPECT_EQ(tunnel->ProbeInterval(), seconds(5));
  tunnel->SetProbeEvery([] { return seconds(300); });
  EXPECT_EQ(tunnel->ProbeInterval(), seconds(5));
  const auto up_at = ComeUp();
  dialer->answer = 1;
  auto conn = Dial();
  Send(*conn);
  EXPECT_EQ(Receive(*conn), 1u);
  dialer->fail = true;
  clock.Advance(seconds(4));
  (void)Dial();
  EXPECT_EQ(detail::TunnelInternals::LastAlive(*tunnel), 0);
  EXPECT_EQ(LastFail(), 0);
  SetHealthy(false);
  // The probes at 5, 10 and 15 s all fail and the third ends the run; with the good one at come-up
  // that makes four.
  Step(seconds(1));  // every 5 s; a read just before excuses nothing
  Step(seconds(5));
  clock.Advance(seconds(5));
  AwaitBackOff(1);
  EXPECT_EQ(LastProbe(), up_at + seconds(15));
  EXPECT_EQ(Probes(), 4u);
}

}  // namespace
}  // namespace trelm::tunnel
