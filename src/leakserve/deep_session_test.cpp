/*
 * Runs whole deep tests against a fake helper, canary and clock, and checks the phases, findings,
 * helper requests and restore reports that come out. Time is a counter that Sleep advances, so a
 * test of 93 s takes a fraction of that, while the run still uses real threads. The callbacks from
 * Deps read the fixture's members on each call, so a test changes them between runs to make a
 * launch, the network or the helper fail. Tests start a run, wait for a phase with Await and then
 * look at what the fakes recorded.
 */
#include "leakserve/deep_session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace trelm::leakserve {
namespace {

using namespace std::chrono_literals;
using leakcheck::Verdict;
using leakhelper::Request;
using leakhelper::Response;

constexpr std::string_view kServer = "198.51.100.7";

// Answers like the root helper: captures hand back the packets queued for their window;
// any op can be made to fail, or to hang until the run is cancelled, as a real block does.
class FakeHelper final : public Helper {
 public:
  bool Alive() const override { return alive; }

  base::Result<Response> Do(const base::Context& ctx, Request request) override {
    std::string op = request.Op;
    {
      std::lock_guard lock(mu);
      // Recorded before a hang or refusal, so Ops() also shows a request that has not been
      // answered yet.
      requests.push_back(std::move(request));
    }
    // onHang runs first, so a test can note the moment before the call waits for the run's end.
    if (op == hangOn) {
      if (onHang) onHang();
      ctx.WaitDone();
      return base::Fail(base::ErrCanceled);
    }
    // A refusal is a successful call whose answer has OK false. With dieOnFailure the helper is
    // gone before the run reads the answer, so Restore finds it dead and does not call Quit.
    if (op == failOn) {
      if (dieOnFailure) alive = false;
      return Response{.OK = false, .Err = "refused"};
    }
    Response answer{.OK = true};
    // Each stop takes the next queued window; with none left the capture is complete but empty.
    if (op == "capture_stop") {
      std::lock_guard lock(mu);
      answer.Complete = true;
      if (!windows.empty()) {
        answer.Packets = std::move(windows.front());
        windows.erase(windows.begin());
      }
    }
    return answer;
  }

  base::Result<leakhelper::RestoreReport> Quit(const base::Context&) override {
    ++quits;
    // A helper that has quit is no longer alive, whatever it reports, so the next Start has to
    // launch again.
    alive = false;
    return quitAnswer;
  }

  std::vector<std::string> Ops() {
    std::lock_guard lock(mu);
    std::vector<std::string> ops;
    for (const auto& r : requests) ops.push_back(r.Op);
    return ops;
  }

  std::atomic<bool> alive = true;
  std::string hangOn;
  std::function<void()> onHang;
  std::string failOn;
  bool dieOnFailure = false;
  base::Result<leakhelper::RestoreReport> quitAnswer = leakhelper::RestoreReport{.OK = true};
  std::atomic<int> quits = 0;
  std::mutex mu;
  std::vector<Request> requests;
  std::vector<std::vector<leakcheck::OutPacket>> windows;
};

// Both halves of a CanaryPair in one object. The announced flow is fixed, and leak() builds
// packets with the same protocol, port and destination.
class FakeCanary final : public Canary, public CanaryMarker {
 public:
  void Fire(const base::Context&) override { ++fires; }
  leakcheck::CanaryMarks Marks() const override {
    return {.Flows = {{.Proto = "tcp", .Port = 50001, .Dst = *base::ParseAddr("203.0.113.50")}}};
  }
  std::vector<base::Clock::TimePoint> Reached() const override { return {}; }
  std::atomic<int> fires = 0;
};

// The size decides whether the baseline names a server: 40000 bytes are enough, 32767 are not, as
// SkipsWhatCannotRun expects.
leakcheck::OutPacket tunnel(std::int64_t bytes) {
  return {.Dst = std::string(kServer) + ":8388", .SrcPort = 40000, .Proto = "tcp", .Bytes = bytes};
}

leakcheck::OutPacket leak(std::chrono::nanoseconds at) {
  return {.At = at.count(), .Dst = "203.0.113.50:443", .SrcPort = 50001, .Proto = "tcp", .Bytes = 60};
}

// A session whose time moves only when the run sleeps; the page polls on every sleep while
// it is open.
class DeepSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // One window per capture: baseline, dropout and Wi-Fi. Only the baseline needs traffic, from
    // which the server is found.
    helper->windows = {{tunnel(40000)}, {}, {}};
    session = std::make_unique<DeepSession>(Deps());
  }

  DeepDeps Deps() {
    return DeepDeps{
        .Launch =
            [this](const base::Context& ctx, const leakcheck::Lang&) -> base::Result<std::shared_ptr<Helper>> {
          ++launches;
          // Stands for a prompt left open; only the end of the run's context releases it.
          if (launchBlocks) {
            ctx.WaitDone();
            return base::Fail(base::ErrCanceled);
          }
          if (launchError) return base::Fail(*launchError);
          return helper;
        },
        .NewCanary = [this] { return CanaryPair{canary, canary}; },
        .Network = [this](const base::Context&) -> base::Result<Uplink> {
          if (networkFails) return base::Fail(base::Error("no physical network interface with an IPv4 address"));
          return Uplink{.Device = "en0", .Identity = "192.168.1.0/24|192.168.1.1"};
        },
        .WifiDevice = [this](const base::Context&) { return wifi; },
        .Carrier = leakcheck::TunnelOwner::OwnerOther,
        .Clock = [this] { return base::Clock::TimePoint(std::chrono::nanoseconds(now.load())); },
        .Sleep = [this](const base::Context& ctx, std::chrono::nanoseconds d) -> base::Status {
          if (ctx.Done()) return base::Fail(base::ErrCanceled);
          now += d.count();
          // Comes after the clock has moved, so the poll carries the new time and an open page
          // keeps the heartbeat fresh.
          if (pageOpen) session->Touch();
          std::this_thread::sleep_for(50us);  // lets the helper's threads keep up with the run
          return base::Ok();
        },
    };
  }

  // Polls in real time for about 10 s, 1000 tries 10 ms apart. A miss is recorded as a failure,
  // but the test goes on with the last state.
  DeepState Await(std::string_view phase) {
    for (int i = 0; i < 1000; ++i) {
      DeepState state = session->State("en");
      if (state.Phase == phase) return state;
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "phase never became " << phase << ", last " << session->State("en").Phase;
    return session->State("en");
  }

  std::vector<std::pair<std::string, Verdict>> Verdicts(const DeepState& state) {
    std::vector<std::pair<std::string, Verdict>> out;
    for (const auto& f : state.Findings) out.emplace_back(f.ID, f.Verdict);
    return out;
  }

  std::shared_ptr<FakeHelper> helper = std::make_shared<FakeHelper>();
  std::shared_ptr<FakeCanary> canary = std::make_shared<FakeCanary>();
  std::atomic<int> launches = 0;
  std::atomic<bool> launchBlocks = false;
  std::optional<base::Error> launchError;
  // Plain, unlike its atomic neighbours: the tests change it only when no run is going.
  bool networkFails = false;
  std::string wifi = "en0";
  std::atomic<std::int64_t> now = 0;
  std::atomic<bool> pageOpen = true;
  // Declared last so it is destroyed first: its destructor waits for the run, which still uses the
  // members above.
  std::unique_ptr<DeepSession> session;
};

const std::vector<std::pair<std::string, Verdict>> kAllOK{
    {"deep_baseline", Verdict::OK}, {"deep_tunnel_drop", Verdict::OK}, {"deep_network_change", Verdict::OK}};

TEST_F(DeepSessionTest, AGoodRunAndRunningAgainWithoutASecondPrompt) {
  EXPECT_EQ(session->State("en").Phase, "idle");
  ASSERT_TRUE(session->Start("en"));
  DeepState done = Await("done");
  EXPECT_EQ(Verdicts(done), kAllOK);
  EXPECT_EQ(done.Progress, 1);
  ASSERT_TRUE(done.Closing);
  EXPECT_EQ(done.Closing->Summary, "3 passed, 0 found a problem, 0 could not be checked.");
  EXPECT_FALSE(done.Restore);
  EXPECT_EQ(helper->Ops(), (std::vector<std::string>{"capture_start", "capture_stop", "capture_start", "block",
                                                     "capture_stop", "capture_start", "wifi_cycle", "capture_stop"}));
  {
    std::lock_guard lock(helper->mu);
    EXPECT_EQ(helper->requests[0].Iface, "en0");
    EXPECT_EQ(helper->requests[3].IP, kServer);
    EXPECT_EQ(helper->requests[3].Seconds, 30);
    EXPECT_EQ(helper->requests[6].Device, "en0");
    EXPECT_EQ(helper->requests[6].Seconds, 3);
  }
  EXPECT_GE(canary->fires.load(), kDeepBurst);
  EXPECT_EQ(helper->quits.load(), 0);

  // The second run's dropout has a canary packet at 20 s. The block is asked for at 5 s, so its
  // window is 7 s to 35 s and the packet falls inside. Launches stays at 1 because the helper is
  // still alive.
  helper->windows = {{tunnel(40000)}, {leak(20s)}, {}};
  ASSERT_TRUE(session->Start("zh-Hans"));
  done = Await("done");
  EXPECT_EQ(launches.load(), 1);
  EXPECT_EQ(Verdicts(done)[1], (std::pair<std::string, Verdict>{"deep_tunnel_drop", Verdict::Bad}));
  EXPECT_EQ(session->State("zh-Hans").Findings[1].Happened, "VPN 断掉时,trelm 的测试请求直接走了出去(看到 1 个包)。");

  // A good run leaves the helper alive; Shutdown is what makes it quit.
  session->Shutdown();
  EXPECT_EQ(helper->quits.load(), 1);
}

TEST_F(DeepSessionTest, BusyWhileAuthorizingAndStoppedThere) {
  launchBlocks = true;
  ASSERT_TRUE(session->Start("en"));
  EXPECT_EQ(session->State("en").Phase, "authorizing");
  auto busy = session->Start("en");
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message(), "a deep test is already running");
  // Launch then fails with ErrCanceled, not ErrNotAuthorized, so the run ends as done with three
  // unjudged findings instead of as not_authorized.
  session->Stop();
  DeepState done = Await("done");
  for (const auto& f : done.Findings) {
    EXPECT_EQ(f.Happened, "The packet capture did not run completely, so this cannot be judged.") << f.ID;
  }
  EXPECT_EQ(done.Findings.size(), 3u);
  EXPECT_FALSE(done.Restore);
}

TEST_F(DeepSessionTest, DeclinedPrompt) {
  // The sentinel sits inside another error, so the run must search the chain with base::Is.
  launchError = base::Wrap(base::Error(ErrNotAuthorized), "osascript");
  ASSERT_TRUE(session->Start("en"));
  DeepState state = Await("not_authorized");
  EXPECT_TRUE(state.Findings.empty());
  EXPECT_FALSE(state.Closing);
  launchError.reset();
  // The not_authorized phase does not count as busy, and no helper was kept, so this launches a
  // second time.
  ASSERT_TRUE(session->Start("en"));
  Await("done");
  EXPECT_EQ(launches.load(), 2);
}

TEST_F(DeepSessionTest, AHelperThatCannotStartLeavesNothingChecked) {
  // A launch error other than a declined prompt reaches Finish, which gives all three tests a
  // NotChecked finding.
  launchError = base::Error("the deep-test helper did not start: exit status 1 osascript: no display");
  ASSERT_TRUE(session->Start("en"));
  DeepState done = Await("done");
  ASSERT_EQ(done.Findings.size(), 3u);
  for (const auto& f : done.Findings) {
    EXPECT_EQ(f.Verdict, Verdict::NotChecked) << f.ID;
    EXPECT_EQ(f.Happened, "The packet capture did not run completely, so this cannot be judged.") << f.ID;
  }
  ASSERT_TRUE(done.Closing);
  EXPECT_EQ(done.Closing->Summary, "0 passed, 0 found a problem, 3 could not be checked.");
  EXPECT_FALSE(done.Restore);
  EXPECT_TRUE(helper->Ops().empty());
  launchError.reset();
  ASSERT_TRUE(session->Start("en"));
  EXPECT_EQ(Verdicts(Await("done")), kAllOK);
  EXPECT_EQ(launches.load(), 2);
}

TEST_F(DeepSessionTest, SkipsWhatCannotRun) {
  struct Case {
    std::string label;
    std::vector<std::vector<leakcheck::OutPacket>> windows;
    std::string wifi;
    std::vector<std::string> happened;
    std::vector<std::string> ops;
  };
  const std::string wired = "This test only runs on Wi-Fi; this Mac is on a wired connection.";
  // The first two rows queue two windows because the third capture is skipped. In the last row
  // 32767 bytes name no server, so the block is skipped too and one capture remains.
  const std::vector<Case> cases{
      {"wired uplink",
       {{tunnel(40000)}, {}},
       "",
       {"In 30 seconds of normal use, none of trelm's test requests left outside your VPN.",
        "During the 30 seconds your VPN was cut off, none of trelm's test requests went out unprotected.", wired},
       {"capture_start", "capture_stop", "capture_start", "block", "capture_stop"}},
      {"Wi-Fi is another device than the uplink", {{tunnel(40000)}, {}}, "en1",
       {"In 30 seconds of normal use, none of trelm's test requests left outside your VPN.",
        "During the 30 seconds your VPN was cut off, none of trelm's test requests went out unprotected.", wired},
       {"capture_start", "capture_stop", "capture_start", "block", "capture_stop"}},
      {"no server in the baseline",
       {{tunnel(32767)}},
       "",
       {"The packet capture did not see your VPN's traffic at all, so this cannot be judged.",
        "trelm found your VPN but could not tell which server it connects to, so it could not cut it off.", wired},
       {"capture_start", "capture_stop"}},
  };
  for (const auto& c : cases) {
    auto h = std::make_shared<FakeHelper>();
    h->windows = c.windows;
    helper = h;
    wifi = c.wifi;
    session = std::make_unique<DeepSession>(Deps());
    ASSERT_TRUE(session->Start("en"));
    DeepState done = Await("done");
    std::vector<std::string> happened;
    for (const auto& f : done.Findings) happened.push_back(f.Happened);
    EXPECT_EQ(happened, c.happened) << c.label;
    EXPECT_EQ(h->Ops(), c.ops) << c.label;
  }
}

TEST_F(DeepSessionTest, PageGoneDuringTheBlock) {
  helper->hangOn = "block";
  std::atomic<std::int64_t> blockedAt = 0;
  helper->onHang = [&] {
    pageOpen = false;
    blockedAt = now.load();
  };
  ASSERT_TRUE(session->Start("en"));
  DeepState done = Await("done");
  const auto lasted = std::chrono::nanoseconds(now.load() - blockedAt);
  // The clock moves in steps of at most 1 s and the gap must exceed 15 s, so the run ends about 16
  // s after the last poll.
  EXPECT_GE(lasted, kDeepHeartbeatLost);
  EXPECT_LE(lasted, kDeepHeartbeatLost + 2s);
  EXPECT_EQ(done.Findings[0].Verdict, Verdict::OK);
  EXPECT_EQ(done.Findings[1].Happened, "Stopped before this test finished.");
  EXPECT_EQ(done.Findings[2].Happened, "Stopped before this test finished.");
  EXPECT_EQ(helper->quits.load(), 1);  // told to quit, it lifts the block
  EXPECT_FALSE(done.Restore);
  pageOpen = true;
  ASSERT_TRUE(session->Start("en"));
  Await("done");
  EXPECT_EQ(launches.load(), 2);  // a stopped run forgets the helper
}

TEST_F(DeepSessionTest, RestoreAfterAFailedHelper) {
  // The commands Restore falls back on when the helper cannot report; en0 is the device the fake
  // network gives.
  const std::vector<std::string> manual{"sudo pfctl -a com.apple/251.trelm-leaktest -F all",
                                        "networksetup -setairportpower en0 on"};
  struct Case {
    std::string label;
    bool dies;
    base::Result<leakhelper::RestoreReport> quit;
    std::optional<leakhelper::RestoreReport> want;
    int quits;
  };
  const std::vector<Case> cases{
      {"vanished", true, leakhelper::RestoreReport{.OK = true}, leakhelper::RestoreReport{.Commands = manual}, 0},
      {"restored everything", false, leakhelper::RestoreReport{.OK = true}, std::nullopt, 1},
      {"could not restore", false, leakhelper::RestoreReport{.Commands = {"route add default 192.168.1.1"}},
       leakhelper::RestoreReport{.Commands = {"route add default 192.168.1.1"}}, 1},
      {"quit timed out", false, base::Fail(base::ErrDeadlineExceeded), leakhelper::RestoreReport{.Commands = manual},
       1},
      {"quit without a clean-up report", false, base::Fail(base::Error("the helper did not report its cleanup")),
       leakhelper::RestoreReport{.Commands = manual}, 1},
  };
  for (const auto& c : cases) {
    auto h = std::make_shared<FakeHelper>();
    h->windows = {{tunnel(40000)}};
    // The baseline succeeds and the block is refused, which sets failed_ and ends the steps before
    // the Wi-Fi test.
    h->failOn = "block";
    h->dieOnFailure = c.dies;
    h->quitAnswer = c.quit;
    helper = h;
    session = std::make_unique<DeepSession>(Deps());
    ASSERT_TRUE(session->Start("en"));
    DeepState done = Await("done");
    EXPECT_EQ(done.Restore, c.want) << c.label;
    EXPECT_EQ(h->quits.load(), c.quits) << c.label;
    ASSERT_EQ(done.Findings.size(), 3u) << c.label;
    EXPECT_EQ(done.Findings[0].Verdict, Verdict::OK) << c.label;
    EXPECT_EQ(done.Findings[1].Happened, "The packet capture did not run completely, so this cannot be judged.")
        << c.label;
  }
}

TEST_F(DeepSessionTest, NetworkIdentityFailureKeepsTheHelper) {
  // The lookup fails before any capture, so the helper is not marked as failed and its queued
  // windows are still there for the second run.
  networkFails = true;
  ASSERT_TRUE(session->Start("en"));
  DeepState done = Await("done");
  EXPECT_EQ(done.Findings.size(), 3u);
  EXPECT_EQ(done.Findings[2].Happened, "The packet capture did not run completely, so this cannot be judged.");
  networkFails = false;
  ASSERT_TRUE(session->Start("en"));
  EXPECT_EQ(Verdicts(Await("done")), kAllOK);
  EXPECT_EQ(launches.load(), 1);
}

TEST_F(DeepSessionTest, StateWhileRunningAndAsJSON) {
  // Keeps the run in the second step: the block does not return, while the page goes on polling
  // and time goes on.
  helper->hangOn = "block";
  ASSERT_TRUE(session->Start("zh-Hans"));
  while (helper->Ops().size() < 4) std::this_thread::sleep_for(1ms);
  // Four requests mean the block was recorded. By then 30 s of baseline and 5 s of lead-in have
  // passed, so progress is at least 35/93, about 0.38.
  DeepState running = session->State("zh-Hans");
  EXPECT_EQ(running.Phase, "running");
  EXPECT_EQ(running.Step, "正在模拟 VPN 断线…");
  EXPECT_GT(running.Progress, 0);
  EXPECT_LE(running.Progress, 0.99);
  auto busy = session->Start("en");
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message(), "a deep test is already running");
  EXPECT_EQ(DeepStateJSON(DeepState{.Phase = "idle"}), "{\"phase\":\"idle\",\"progress\":0}");
  // The encoder writes angle brackets as unicode escapes, and the empty step and findings are left
  // out.
  EXPECT_EQ(DeepStateJSON(
                DeepState{.Phase = "done", .Progress = 1, .Restore = leakhelper::RestoreReport{.Commands = {"a <b>"}}}),
            "{\"phase\":\"done\",\"progress\":1,\"restore\":{\"ok\":false,\"commands\":[\"a \\u003cb\\u003e\"]}}");
  // Ending the context releases the hanging block, so the run can finish.
  session->Stop();
  Await("done");
}

}  // namespace
}  // namespace trelm::leakserve
