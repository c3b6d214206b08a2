/*
 * Drives liveMutator and composeMutations through fakes that write each swap, step or re-capture
 * into a journal, so the tests check order as well as outcome. A mutation is made first and
 * changes nothing until its apply runs; its undo then puts back what was there before. Tests run
 * the pair by hand or give it to confirm::Engine. The swap tests follow one or two slots through
 * success, fallback and put-back. The re-capture tests watch a shared mark for ready routes, and
 * the later ones the gate that refuses route changes once the run's restore has begun.
 */
#include "supervisor/transport/mutator.h"

#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "confirm/engine.h"
#include "supervisor/capture/platform_darwin.h"

namespace trelm::supervisor::detail {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// A slot whose swaps to a broken link fail; every swap is recorded.
class FakeSwapper final : public linkSwapper {
 public:
  // The journal is held by reference and must outlive the fake. Two fakes sharing one journal give
  // a single list, in which the order across the slots can be seen.
  FakeSwapper(std::string name, std::string link, std::vector<std::string>& journal)
      : name_(std::move(name)), link_(std::move(link)), journal_(journal) {}
  // Read on each swap, so a test can break a link or heal it between an apply and its undo.
  std::set<std::string> broken;

  std::string currentLink() const override { return link_; }
  base::Status swapTo(const std::string& link) override {
    // Written before the outcome is decided, so a failed attempt shows in the journal too. On
    // failure link_ keeps its old value, as a slot does whose new transport never came up.
    journal_.push_back(name_ + "->" + link);
    if (broken.contains(link)) return base::Fail(base::Error(link + " never became healthy"));
    link_ = link;
    return base::Ok();
  }

 private:
  std::string name_;
  std::string link_;
  std::vector<std::string>& journal_;
};

TEST(LiveMutator, SetTransportAndReconnect) {
  std::vector<std::string> journal;
  FakeSwapper main("main", "ss://old", journal);
  // With no UDP slot, the main slot is the only one a change can move.
  liveMutator m(main, nullptr);

  // To the link already running: a fresh transport on it; the undo has nothing to do.
  auto same = m.SetTransport("ss://old");
  ASSERT_TRUE(same->apply());
  ASSERT_TRUE(same->undo());
  EXPECT_THAT(journal, ElementsAre("main->ss://old"));

  journal.clear();
  auto change = m.SetTransport("ss://new");
  ASSERT_TRUE(change->apply());
  ASSERT_TRUE(m.Reconnect());  // rebuilds what runs now, the armed link
  ASSERT_TRUE(change->undo());
  EXPECT_THAT(journal, ElementsAre("main->ss://new", "main->ss://new", "main->ss://old"));

  main.broken = {"ss://bad"};
  auto failing = m.SetTransport("ss://bad");
  // The slot's own error comes through unprefixed here, whereas SetServer puts the name of the
  // failing transport in front.
  EXPECT_EQ(failing->apply().error().message(), "ss://bad never became healthy");
  EXPECT_EQ(main.currentLink(), "ss://old");

  // Text of no known kind would run as brook, which is fetched first: refused before any
  // change is made.
  for (const std::string text : {"not a link", " ", "trelm://bundle"}) {
    // The refusal comes from making the mutation, not from its apply, so there is no mutation to
    // run.
    auto refused = m.SetTransport(text);
    ASSERT_FALSE(refused) << text;
    EXPECT_THAT(refused.error().message(), ::testing::StartsWith("链接无效:")) << text;
  }
  // The main link is good here. A bad UDP link is enough to refuse the pair, even on a mutator
  // that has no UDP slot to put it in.
  EXPECT_FALSE(m.SetServer("ss://new", "not a link"));
  EXPECT_THAT(journal, ElementsAre("main->ss://new", "main->ss://new", "main->ss://old", "main->ss://bad"));
}

// One SetServer call: which slot exists, which links fail, and what the journal, the links and the
// log must show after the apply and again after the undo.
struct ServerCase {
  std::string name;
  // When false the mutator gets no UDP slot, but the fake is still built so that its link can be
  // checked as untouched.
  bool udp_slot;
  // Empty means that UDP is to use the main link.
  std::string udp_link;
  // These hold during the apply only; both sets are cleared before the undo.
  std::set<std::string> main_broken, udp_broken;
  std::string want_error;  // empty: success
  std::vector<std::string> want_swaps;
  std::string want_main, want_udp;
  // Empty when the failed apply has already left both slots where they began, so that the undo has
  // nothing to swap.
  std::vector<std::string> want_undo_swaps;
  // Defaulted so that only the row that falls back has to name a log line.
  std::vector<std::string> want_logs = {};
};

class SetServer : public ::testing::TestWithParam<ServerCase> {};

// The undo is run even after a failed apply, because it has to bring both slots home from whatever
// state that apply left them in.
TEST_P(SetServer, KeepsTheSlotsTogetherOrSaysWhenTheyDisagree) {
  const ServerCase& c = GetParam();
  base::LogCapture log;
  std::vector<std::string> journal;
  FakeSwapper main("main", "OLD", journal);
  FakeSwapper udp("udp", "OLD-UDP", journal);
  main.broken = c.main_broken;
  udp.broken = c.udp_broken;
  liveMutator m(main, c.udp_slot ? &udp : nullptr);

  auto change = m.SetServer("ss://new", c.udp_link);
  ASSERT_TRUE(change);
  auto applied = change->apply();
  if (c.want_error.empty()) {
    EXPECT_TRUE(applied) << applied.error().message();
  } else {
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().message(), c.want_error);
  }
  EXPECT_THAT(journal, ElementsAreArray(c.want_swaps));
  EXPECT_EQ(main.currentLink(), c.want_main);
  EXPECT_EQ(udp.currentLink(), c.want_udp);
  EXPECT_THAT(log.Messages(), ElementsAreArray(c.want_logs));

  // From here the journal holds the undo's swaps alone, and no link is broken any more. A main
  // slot that could not return to OLD during the apply therefore gets there now.
  journal.clear();
  main.broken.clear();
  udp.broken.clear();
  EXPECT_TRUE(change->undo());
  EXPECT_THAT(journal, ElementsAreArray(c.want_undo_swaps));
  EXPECT_EQ(main.currentLink(), "OLD");
  EXPECT_EQ(udp.currentLink(), "OLD-UDP");
}

INSTANTIATE_TEST_SUITE_P(
    Table, SetServer,
    ::testing::Values(
        ServerCase{"NoUDPSlot", false, "ss://new-udp", {}, {}, "", {"main->ss://new"}, "ss://new",
                   "OLD-UDP", {"main->OLD"}},
        ServerCase{"BothSlotsMove", true, "ss://new-udp", {}, {}, "",
                   {"main->ss://new", "udp->ss://new-udp"}, "ss://new", "ss://new-udp",
                   {"main->OLD", "udp->OLD-UDP"}},
        ServerCase{"AnEmptyUDPLinkMovesUDPToTheMainLink", true, "", {}, {}, "",
                   {"main->ss://new", "udp->ss://new"}, "ss://new", "ss://new", {"main->OLD", "udp->OLD-UDP"}},
        ServerCase{"UDPFallsBackToTheMainLink", true, "ss://new-udp", {}, {"ss://new-udp"}, "",
                   {"main->ss://new", "udp->ss://new-udp", "udp->ss://new"}, "ss://new", "ss://new",
                   {"main->OLD", "udp->OLD-UDP"},
                   {"the new server's UDP transport did not come up (ss://new-udp never became "
                    "healthy); UDP goes through its main transport for now"}},
        ServerCase{"MainFails", true, "ss://new-udp", {"ss://new"}, {},
                   "swapping the main transport: ss://new never became healthy", {"main->ss://new"},
                   "OLD", "OLD-UDP", {}},
        ServerCase{"UDPFailsAndTheMainIsPutBack", true, "ss://new-udp", {}, {"ss://new-udp", "ss://new"},
                   "swapping the UDP transport: ss://new-udp never became healthy (the main "
                   "transport was put back to brook@OLD)",
                   {"main->ss://new", "udp->ss://new-udp", "udp->ss://new", "main->OLD"}, "OLD", "OLD-UDP",
                   {}},
        ServerCase{"UDPOnTheMainLinkFailsAndTheMainIsPutBack", true, "", {}, {"ss://new"},
                   "swapping the UDP transport: ss://new never became healthy (the main transport "
                   "was put back to brook@OLD)",
                   {"main->ss://new", "udp->ss://new", "main->OLD"}, "OLD", "OLD-UDP", {}},
        ServerCase{"PuttingTheMainBackFailsToo", true, "ss://new-udp", {"OLD"}, {"ss://new-udp", "ss://new"},
                   "swapping the UDP transport failed (ss://new-udp never became healthy), and "
                   "putting the main transport back failed too (OLD never became healthy) — "
                   "the two slots may now disagree",
                   {"main->ss://new", "udp->ss://new-udp", "udp->ss://new", "main->OLD"}, "ss://new", "OLD-UDP",
                   {"main->OLD"}}),
    [](const auto& info) { return info.param.name; });

// Records the order in which the parts of a composed change run.
mutation Step(std::vector<std::string>& journal, const std::string& name, bool apply_fails,
              bool undo_fails) {
  // The name and the flags are copied into the lambdas, which run after Step has returned. The
  // journal stays a reference and must outlive the mutation.
  return {
      .apply = [&journal, name, apply_fails]() -> base::Status {
        // Written before the failure, so a step that fails still shows that it was run.
        journal.push_back(name + " apply");
        if (apply_fails) return base::Fail(base::Error(name + " failed"));
        return base::Ok();
      },
      .undo = [&journal, name, undo_fails]() -> base::Status {
        journal.push_back(name + " undo");
        if (undo_fails) return base::Fail(base::Error(name + " undo failed"));
        return base::Ok();
      },
  };
}

struct ComposeCase {
  std::string name;
  // The switch's undo is fixed to succeed in the test below, so these three are the failures that
  // vary.
  bool recapture_fails, switch_fails, recapture_undo_fails;
  std::string want_arm_error;  // as the engine reports it; empty: armed
  std::vector<std::string> want;  // apply, and the engine's rollback that follows
};

class ComposeMutations : public ::testing::TestWithParam<ComposeCase> {};

// Through the real engine, so that its rollback after a failed apply is part of the case.
TEST_P(ComposeMutations, UndoTheRecaptureOnceWhicheverPathReachesIt) {
  const ComposeCase& c = GetParam();
  std::vector<std::string> journal;
  // The composed apply and undo have to agree on whether the recapture was already undone, since
  // either of them may be the one to do it.
  mutation composed =
      composeMutations(Step(journal, "recapture", c.recapture_fails, c.recapture_undo_fails),
                       Step(journal, "switch", c.switch_fails, false));
  base::ManualClock clock;
  confirm::Engine engine({.clock = &clock});
  // Arm runs the apply at once and, when that fails, the undo too, so a failed case already has
  // its whole journal here. A successful one needs the Rollback below to bring the undo out.
  auto armed = engine.Arm(composed.apply, composed.undo);
  if (c.want_arm_error.empty()) {
    ASSERT_TRUE(armed) << armed.error().message();
    ASSERT_TRUE(engine.Rollback());
  } else {
    ASSERT_FALSE(armed);
    EXPECT_EQ(armed.error().message(), c.want_arm_error);
  }
  EXPECT_THAT(journal, ElementsAreArray(c.want));
  // A failed apply ends in the same state as a rollback that was asked for.
  EXPECT_EQ(engine.state(), confirm::State::kReverted);
}

// In the third row the recapture applies and the switch fails, so the composed apply undoes the
// recapture at once. The engine then runs the composed undo, which undoes the switch and skips the
// recapture. In the fourth row that first recapture undo fails; it is not tried again, and its
// error is added in brackets to the switch's. When the recapture itself fails, the rollback still
// runs both undos, so a step's undo must bear being called without its apply having run.
INSTANTIATE_TEST_SUITE_P(
    Table, ComposeMutations,
    ::testing::Values(
        ComposeCase{"BothApplyThenUndoInReverse", false, false, false, "",
                    {"recapture apply", "switch apply", "switch undo", "recapture undo"}},
        ComposeCase{"ARecaptureFailureStopsBeforeTheSwitch", true, false, false,
                    "apply failed and was rolled back: recapture failed",
                    {"recapture apply", "switch undo", "recapture undo"}},
        ComposeCase{"ASwitchFailureUndoesTheRecaptureOnce", false, true, false,
                    "apply failed and was rolled back: switch failed",
                    {"recapture apply", "switch apply", "recapture undo", "switch undo"}},
        ComposeCase{"ASwitchFailureWhoseRecaptureUndoFails", false, true, true,
                    "apply failed and was rolled back: switch failed (rolling the previous "
                    "step back failed too: recapture undo failed)",
                    {"recapture apply", "switch apply", "recapture undo", "switch undo"}}),
    [](const auto& info) { return info.param.name; });

// The platform's re-capture, recorded; fails as told.
struct Recapture {
  std::vector<std::string> calls;  // "<router servers>|<server bypass>|<user bypass>"
  // When set, a call is still recorded and then fails with this error.
  std::optional<base::Error> fail;
  // The mark that the routes are in place, read and written by the mutator through routesReady and
  // markRoutes.
  bool routes_ready = false;

  static std::string Joined(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& item : items) out += (out.empty() ? "" : ",") + item;
    return out;
  }
  // The lambdas capture this, so the Recapture must stay at its address and outlive the mutator
  // and the mutations that use the target.
  captureTarget Target(bool router_mode) {
    captureTarget target{
        .recapture = [this](const tunHandle& t, const std::vector<std::string>& bypass,
                            const std::vector<std::string>& user,
                            const std::function<bool()>& stopping) -> base::Status {
          // Asked before anything is recorded, so an abandoned re-capture leaves no entry in
          // calls. An empty function counts as not stopping.
          if (stopping && stopping()) return base::Fail(base::Error("abandoned"));
          std::vector<std::string> servers;
          for (const auto& e : t.RouterServers) servers.push_back(e.Addr);
          calls.push_back(Joined(servers) + "|" + Joined(bypass) + "|" + Joined(user));
          if (fail) return base::Fail(*fail);
          return base::Ok();
        },
        .serverBypass = {"203.0.113.7/32"},
        .userBypass = {"192.0.2.0/24"},
        .routesReady = [this] { return routes_ready; },
        .markRoutes = [this](bool ready) { routes_ready = ready; },
    };
    target.tunH.RouterMode = router_mode;
    if (router_mode) {
      target.store = std::make_shared<bypassStore>(
          std::vector<std::string>{"203.0.113.9/32"}, serverAddrMap{},
          std::vector<ServerEndpoint>{{"203.0.113.9", "tcp", 443}});
      target.routerInstalled = [] {
        return std::optional<installedRouterRouting>(installedRouterRouting{
            .plan = {.ServerBypass = {"203.0.113.7/32"}, .HostBypass = {"198.51.100.5/32"}},
            .userBypass = {"192.0.2.0/25"},
            .servers = {{"203.0.113.7", "tcp", 443}}});
      };
    }
    return target;
  }
};

// A success sets the mark, a failure that changed nothing keeps it as it was, and an ordinary
// failure clears it, because some routes may already have been altered.
TEST(Rehijack, MarksTheRoutesAsTheRecaptureWent) {
  struct Case {
    std::string name;
    bool ready_before;
    std::optional<base::Error> fail;
    bool want_ready;
  };
  // Wrapped in further text, so the mutator has to find ErrRehijackNoChange inside the error
  // instead of comparing the whole.
  base::Error unchanged = base::Errorf("{}: probing the default gateway: no route",
                                       base::Error(ErrRehijackNoChange));
  const Case cases[] = {
      {"Installed", false, std::nullopt, true},
      {"NothingChangedKeepsTheMark", true, unchanged, true},
      {"NothingChangedKeepsAClearedMark", false, unchanged, false},
      {"HalfwayFailureClearsTheMark", true, base::Error("route add failed"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> journal;
    FakeSwapper main("main", "OLD", journal);
    Recapture platform{.fail = c.fail, .routes_ready = c.ready_before};
    liveMutator m(main, nullptr, platform.Target(false));
    auto change = m.Rehijack();
    // Having changed nothing still counts as a failed apply; only the mark is treated differently.
    EXPECT_EQ(change->apply().has_value(), !c.fail.has_value());
    EXPECT_EQ(platform.routes_ready, c.want_ready);
    // The part before the first bar is empty because there are no router servers outside router
    // mode. Both bypass lists come straight from the target.
    EXPECT_THAT(platform.calls, ElementsAre("|203.0.113.7/32|192.0.2.0/24"));
    // Outside router mode the undo only clears the mark; the readiness repair re-installs.
    platform.routes_ready = true;
    EXPECT_TRUE(change->undo());
    EXPECT_FALSE(platform.routes_ready);
    EXPECT_EQ(platform.calls.size(), 1u);
  }
}

// In router mode the undo runs a second re-capture, with the routing that was installed before the
// apply, and leaves the mark cleared even though that re-capture succeeds.
TEST(Rehijack, RouterModeUndoPutsThePreviousRouterRoutingBack) {
  std::vector<std::string> journal;
  FakeSwapper main("main", "OLD", journal);
  Recapture platform;
  liveMutator m(main, nullptr, platform.Target(true));
  EXPECT_THAT(m.currentServerBypass(), ElementsAre("203.0.113.9/32"));
  auto change = m.Rehijack();
  ASSERT_TRUE(change->apply());
  EXPECT_TRUE(platform.routes_ready);
  ASSERT_TRUE(change->undo());
  EXPECT_FALSE(platform.routes_ready);
  // The second entry joins the installed plan's ServerBypass and HostBypass, in that order, into
  // one bypass list.
  EXPECT_THAT(platform.calls,
              ElementsAre("203.0.113.9|203.0.113.9/32|192.0.2.0/24",
                          "203.0.113.7|203.0.113.7/32,198.51.100.5/32|192.0.2.0/25"));
}

// The dead-man tick keeps running while the run unwinds: an undo that comes after the run's
// route restore must not capture the machine's traffic again.
TEST(Rehijack, AnUndoAfterTheRunsRouteRestoreReinstallsNothing) {
  base::LogCapture log;
  std::vector<std::string> journal;
  FakeSwapper main("main", "OLD", journal);
  Recapture platform;
  // Router mode, because only there would the undo re-capture and so have something to hold back.
  liveMutator m(main, nullptr, platform.Target(true));
  int restores = 0;
  // Wrapping the restore does not shut the gate yet; calling the returned function does.
  auto restore = m.guardRouteRestore([&] { ++restores; });
  auto change = m.Rehijack();
  ASSERT_TRUE(change->apply());
  restore();
  // The late undo reports success, unlike a late apply, which is refused with ErrRoutesStopping.
  EXPECT_TRUE(change->undo());
  EXPECT_EQ(restores, 1);
  EXPECT_EQ(platform.calls.size(), 1u) << "only the apply re-captured";
  EXPECT_FALSE(platform.routes_ready);
}

// Every route change of the Core goes through the gate: a re-capture (the control socket's,
// the blob relay's, the repairs') and whatever else the run hands to changeRoutes.
TEST(LiveMutator, NoRouteChangeOnceTheRunsRestoreHasBegun) {
  std::vector<std::string> journal;
  FakeSwapper main("main", "OLD", journal);
  // The mark starts out set, so that a refused apply which cleared it would be noticed at the end.
  Recapture platform{.routes_ready = true};
  liveMutator m(main, nullptr, platform.Target(false));
  auto restore = m.guardRouteRestore([] {});
  auto armed_before = m.Rehijack();
  int changes = 0;
  // Counts its runs, which shows that a refused change was not called at all.
  const auto change = [&] {
    ++changes;
    return base::Status(base::Ok());
  };
  EXPECT_TRUE(m.changeRoutes(change));
  EXPECT_FALSE(m.stopping());

  restore();
  EXPECT_TRUE(m.stopping());
  auto refused = m.changeRoutes(change);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), ErrRoutesStopping));
  EXPECT_EQ(changes, 1);
  // A re-capture made before the restore and one made after it alike.
  auto made_after = m.Rehijack();
  // The gate is asked at apply time, so a mutation made while it was open gets no passage later.
  // Making one after the restore still succeeds; only its apply is refused.
  for (auto* made : {&armed_before, &made_after}) {
    ASSERT_TRUE(*made);
    auto applied = (*made)->apply();
    ASSERT_FALSE(applied);
    EXPECT_TRUE(base::Is(applied.error(), ErrRoutesStopping));
  }
  EXPECT_THAT(platform.calls, IsEmpty());
  EXPECT_TRUE(platform.routes_ready) << "a refused re-capture leaves the mark alone";
}

// A re-capture under way when the stop begins is told to give up before its next route, so
// the restore waits for one route command at most, not a whole re-capture.
TEST(LiveMutator, ARecaptureUnderWayGivesUpOnceTheStopBegins) {
  std::vector<std::string> journal;
  FakeSwapper main("main", "OLD", journal);
  Recapture platform;
  liveMutator m(main, nullptr, platform.Target(false));
  auto before = m.Rehijack();
  ASSERT_TRUE(before->apply());
  // Marks the stop without running the restore. The gate still lets the next change in, and it is
  // the stopping check inside the re-capture that ends it, hence the message "abandoned" and not
  // ErrRoutesStopping.
  m.beginStop();
  auto during = m.Rehijack();
  auto applied = during->apply();
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().message(), "abandoned");
  EXPECT_EQ(platform.calls.size(), 1u);
}

// The restore waits for a route change that is under way, so nothing lands after it.
TEST(LiveMutator, TheRestoreWaitsForARunningRouteChange) {
  std::vector<std::string> journal;
  FakeSwapper main("main", "OLD", journal);
  // No capture target is given: the gate works without one.
  liveMutator m(main, nullptr);
  std::vector<std::string> order;
  std::mutex order_mu;
  auto note = [&](std::string what) {
    std::lock_guard lock(order_mu);
    order.push_back(std::move(what));
  };
  auto restore = m.guardRouteRestore([&] { note("restore"); });
  // entered tells that the change is inside the gate, and release lets it finish. Without the
  // first, the restore could get in ahead and the change would be refused.
  std::promise<void> entered;
  std::promise<void> release;
  std::thread changing([&] {
    (void)m.changeRoutes([&] {
      entered.set_value();
      release.get_future().wait();
      note("change");
      return base::Status(base::Ok());
    });
  });
  entered.get_future().wait();
  // On its own thread because restore blocks until the change returns; called from here, it would
  // keep release from ever being set.
  std::thread stopping([&] { restore(); });
  // The stop is marked at once, before the restore can take the gate.
  while (!m.stopping()) std::this_thread::yield();
  // By now the stop is marked while the change is still held, so a restore that did not wait would
  // have had the chance to write its note first.
  release.set_value();
  changing.join();
  stopping.join();
  EXPECT_THAT(order, ElementsAre("change", "restore"));
}

}  // namespace
}  // namespace trelm::supervisor::detail
