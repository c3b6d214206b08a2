/*
 * Drives the route hooks through tables of scripted outcomes with a real confirm::Engine and fake
 * callbacks. Each case fills a scripted value, the fixture wires callbacks that append their name
 * to its calls and note whether the change lock was held, and the test compares the returned error
 * and the exact call sequence. Comparing the whole sequence also proves what did not run, such as
 * no "apply" after a failed "prepare". The script must outlive the fixture, which keeps a
 * reference to it and writes into it.
 */
#include "supervisor/control/route_hooks.h"

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"

namespace trelm::supervisor::detail {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

// Whether another thread would find the mutex taken.
bool heldElsewhere(std::mutex& mu) {
  // The probe needs a thread of its own: calling try_lock on a std::mutex that the same thread
  // already holds is undefined behaviour, and the callbacks run on the thread that holds it.
  bool held = false;
  std::thread probe([&] {
    held = !mu.try_lock();
    // A successful try_lock took the mutex, so it is given back at once; otherwise the probe
    // itself would leave it locked.
    if (!held) mu.unlock();
  });
  probe.join();
  return held;
}

base::Status failure(const char* text) { return base::Fail(base::Error(text)); }

// What each step of the hooks does, and what they saw.
struct scripted {
  // The default means "refreshed, nothing changed", so a case must set true to get as far as the
  // re-capture.
  base::Result<bool> refreshed = false;
  bool prepareFails = false;
  base::Status applied;
  base::Status reconnected;
  bool armed = false;

  std::vector<std::string> calls;
  bool lockedInRefresh = false;
  bool lockedInApply = false;
  // Starts as true, unlike its siblings, because the test expects false: the expectation can then
  // pass only if reconnect really ran and found the lock free.
  bool lockedInReconnect = true;
};

class RouteHooksFixture {
 public:
  // Builds the callbacks first and the hooks last, since routeHooks takes its dependencies by
  // value. The callbacks capture this, so the fixture must stay where it was built while they are
  // in use.
  explicit RouteHooksFixture(scripted& s, bool withRefresh = true) : s_(s) {
    routeHooksDeps deps{.engine = engine_};
    if (withRefresh) {
      deps.refresh = [this](const base::Context&, const std::vector<std::string>& links) {
        // Only the first link is recorded, so {"L"} shows up as "refresh L".
        s_.calls.push_back("refresh " + (links.empty() ? std::string() : links.front()));
        s_.lockedInRefresh = heldElsewhere(engine_->ChangeLock());
        return s_.refreshed;
      };
    }
    deps.recapture = [this]() -> base::Result<mutation> {
      s_.calls.push_back("prepare");
      if (s_.prepareFails) return base::Fail(base::Error("no tun"));
      // The hooks call only apply, so undo merely fills the other half of the mutation and is not
      // recorded.
      return mutation{.apply =
                          [this] {
                            s_.calls.push_back("apply");
                            s_.lockedInApply = heldElsewhere(engine_->ChangeLock());
                            return s_.applied;
                          },
                      .undo = [] { return base::Ok(); }};
    };
    deps.reconnect = [this] {
      s_.calls.push_back("reconnect");
      s_.lockedInReconnect = heldElsewhere(engine_->ChangeLock());
      return s_.reconnected;
    };
    hooks_.emplace(std::move(deps));
    if (s_.armed) {
      // Arming happens under the change lock, the same way the control server arms a change, and
      // is released before a hook is called, which would otherwise deadlock.
      std::lock_guard lock(engine_->ChangeLock());
      EXPECT_TRUE(engine_->Arm([] { return base::Ok(); }, [] { return base::Ok(); }));
    }
  }

  routeHooks& hooks() { return *hooks_; }

 private:
  scripted& s_;
  // Declared before hooks_, so it exists when the constructor body builds the dependencies and is
  // destroyed after the hooks.
  std::shared_ptr<confirm::Engine> engine_ =
      std::make_shared<confirm::Engine>(confirm::Engine::Options{});
  std::optional<routeHooks> hooks_;
};

TEST(RouteHooksTest, RefollowOutcomes) {
  struct Case {
    std::string name;
    scripted s;
    bool withRefresh = true;
    refollowEffect outcome;
    std::string error;
    std::vector<std::string> calls;
  };
  // The cases follow the order of the method's exits, each getting one step further than the one
  // before, so the expected calls grow from none to all four.
  const std::vector<Case> cases = {
      {"no refresher", {}, false, refollowEffect::yielded, "", {}},
      {"a change is armed", {.armed = true}, true, refollowEffect::yielded, "", {}},
      {"the refresh fails",
       {.refreshed = base::Fail(base::Error("dns down"))},
       true,
       refollowEffect::unchanged,
       "re-resolving the server bypass: dns down",
       {"refresh L"}},
      {"nothing changed", {.refreshed = false}, true, refollowEffect::unchanged, "", {"refresh L"}},
      {"the re-capture cannot be prepared",
       {.refreshed = true, .prepareFails = true},
       true,
       refollowEffect::unchanged,
       "preparing to reinstall the bypass routes: no tun",
       {"refresh L", "prepare"}},
      {"the re-capture fails",
       {.refreshed = true, .applied = failure("route add failed")},
       true,
       refollowEffect::unchanged,
       "reinstalling the bypass routes: route add failed",
       {"refresh L", "prepare", "apply"}},
      {"the transport rebuild fails",
       {.refreshed = true, .reconnected = failure("dial refused")},
       true,
       refollowEffect::changed,
       "the bypass was reinstalled, but rebuilding the transport failed (the tunnel's own "
       "reconnect keeps going): dial refused",
       {"refresh L", "prepare", "apply", "reconnect"}},
      {"moved and rebuilt",
       {.refreshed = true},
       true,
       refollowEffect::changed,
       "",
       {"refresh L", "prepare", "apply", "reconnect"}},
  };
  // A copy, because the table is const while the fixture writes calls and lock flags into the
  // script.
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    RouteHooksFixture fixture(c.s, c.withRefresh);
    // Created after the fixture, so the capture covers the hook call and not the arming in the
    // constructor.
    base::LogCapture log;
    auto result = fixture.hooks().refollowServerBypass(base::Context::Background(), {"L"});
    EXPECT_EQ(result.outcome, c.outcome);
    EXPECT_EQ(result.status ? std::string() : result.status.error().message(), c.error);
    EXPECT_EQ(c.s.calls, c.calls);
    // With no calls the lock flags still hold their defaults and say nothing, so the checks below
    // are skipped.
    if (c.s.calls.empty()) continue;
    EXPECT_TRUE(c.s.lockedInRefresh);
    // The log line belongs to a completed reinstall only; every other outcome must stay silent.
    if (c.outcome != refollowEffect::changed) {
      EXPECT_THAT(log.Messages(), IsEmpty());
      continue;
    }
    EXPECT_TRUE(c.s.lockedInApply);
    EXPECT_FALSE(c.s.lockedInReconnect);
    EXPECT_THAT(log.Messages(),
                ElementsAre("server_bypass_refollow: the server's address changed, the bypass "
                            "was reinstalled, and the transport is being rebuilt"));
  }
}

TEST(RouteHooksTest, ReassertAndReinstall) {
  struct Case {
    std::string name;
    scripted s;
    // Readiness before and after the re-capture; none runs reassertRoutes instead.
    std::optional<std::pair<bool, bool>> ready;
    std::string error;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {"re-assert while armed", {.armed = true}, {}, "", {}},
      {"re-assert", {}, {}, "", {"prepare", "apply"}},
      {"re-assert cannot prepare",
       {.prepareFails = true},
       {},
       "preparing to reinstall the routes: no tun",
       {"prepare"}},
      {"re-assert fails",
       {.applied = failure("busy")},
       {},
       "reinstalling the routes: busy",
       {"prepare", "apply"}},
      {"already ready",
       {},
       std::pair{true, true},
       "the capture routes are already marked installed; nothing to do",
       {}},
      {"deferred while armed",
       {.armed = true},
       std::pair{false, false},
       "a server change is waiting for confirmation; not touching the routes until it settles",
       {}},
      {"reinstalled", {}, std::pair{false, true}, "", {"prepare", "apply"}},
      {"reinstall fails",
       {.applied = failure("busy")},
       std::pair{false, false},
       "reinstalling the routes: busy",
       {"prepare", "apply"}},
      {"still not ready after the reinstall",
       {},
       std::pair{false, false},
       "the reinstall reported success but the routes are still not marked installed",
       {"prepare", "apply"}},
  };
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    RouteHooksFixture fixture(c.s);
    base::Status got;
    if (!c.ready) {
      got = fixture.hooks().reassertRoutes(base::Context::Background());
    } else {
      got = fixture.hooks().reinstallRoutesIfNotReady(base::Context::Background(), [&] {
        // Readiness follows from the recorded calls: until "apply" is the last entry the first
        // value counts, afterwards the second. With {false, true} the check before the re-capture
        // says no and the one after it says yes, which is the success case; {false, false} ends in
        // the "still not marked installed" error.
        const bool applied = !c.s.calls.empty() && c.s.calls.back() == "apply";
        return applied ? c.ready->second : c.ready->first;
      });
    }
    EXPECT_EQ(got ? std::string() : got.error().message(), c.error);
    EXPECT_EQ(c.s.calls, c.calls);
    // The lock flag is written by apply alone, so it is checked only where apply ran.
    if (!c.s.calls.empty() && c.s.calls.back() == "apply") {
      EXPECT_TRUE(c.s.lockedInApply);
    }
  }
}

TEST(RouteHooksTest, RouterServerListRefresh) {
  struct Case {
    std::string name;
    scripted s;
    bool withRefresh = true;
    bool cancelled = false;
    std::string error;
    std::vector<std::string> calls;
  };
  // In the first three cases the calls stay empty, which shows that cancellation, an armed change
  // and an absent refresher each stop the method before any callback.
  const std::vector<Case> cases = {
      {"cancelled", {}, true, true, "context canceled", {}},
      {"armed", {.armed = true}, true, false, confirm::ErrAlreadyArmed.text(), {}},
      {"no refresher", {}, false, false, "", {}},
      {"refresh fails", {.refreshed = base::Fail(base::Error("gone"))}, true, false, "gone",
       {"refresh L"}},
      {"unchanged", {}, true, false, "", {"refresh L"}},
      {"cannot prepare", {.refreshed = true, .prepareFails = true}, true, false, "no tun",
       {"refresh L", "prepare"}},
      {"apply fails",
       {.refreshed = true, .applied = failure("nft")},
       true,
       false,
       "updating router server exceptions: nft",
       {"refresh L", "prepare", "apply"}},
      {"re-captured", {.refreshed = true}, true, false, "", {"refresh L", "prepare", "apply"}},
  };
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    RouteHooksFixture fixture(c.s, c.withRefresh);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    // Cancelled before the call, so the method sees a finished context on entry.
    if (c.cancelled) cancel();
    auto got = fixture.hooks().refreshRouterServerList(ctx, {"L"});
    // Runs for every case to end the context, which makes it the second call in the cancelled one.
    cancel();
    EXPECT_EQ(got ? std::string() : got.error().message(), c.error);
    EXPECT_EQ(c.s.calls, c.calls);
  }
}

}  // namespace
}  // namespace trelm::supervisor::detail
