/*
 * Checks how one refresh's facts become a single menu state, its side facts and an icon. Inputs
 * with a status start from a healthy one and change just the fields that matter, so a surprising
 * result points at those fields. The first three tests run whole inputs through resolveMenuState;
 * the last feeds ready-made states to menuIconState. Expected texts are English literals, so the
 * fixture sets the menu language first.
 */
#include "core/state/menu_state.h"

#include <gtest/gtest.h>

#include "core/state/language_scope.h"

namespace trelm::menu {
namespace {

using Obs = MenuGuardianObservation;

// Every field but the state is fixed, so two snapshots built from the same word compare equal; a
// case can build one inside its status and another as the expected value.
RecoverySnapshot recovery(std::string state) {
  return RecoverySnapshot{.recoveryID = "r1",
                          .state = std::move(state),
                          .stage = "observe",
                          .reason = "manual",
                          .attempt = 1,
                          .startedAt = "t0",
                          .updatedAt = "t1"};
}

// Passes every check on the way to Connected: coreVersion equals the runtime version that input()
// sets, the DNS is managed, and diagnostics_archive keeps the outdated-runtime notice away.
GuardianStatus healthyStatus() {
  return GuardianStatus{
      .desired = "on",
      .phase = "idle",
      .protectionState = "protected",
      .dnsState = "managed",
      .dnsManaged = true,
      .dnsService = "Wi-Fi",
      .coreVersion = "1.4.0",
      .core = CoreRuntime{.reachable = true, .tunnelHealthy = true, .server = "tokyo"},
      .capabilities = std::vector<std::string>{"diagnostics_archive"},
  };
}

// Works on a fresh healthy status each time, so a change made for one case can't leak into
// another.
template <typename F>
GuardianStatus with(F change) {
  auto s = healthyStatus();
  change(s);
  return s;
}

// The snapshot here is the menu's own, apart from the recovery a status may carry; some cases set
// both to tell which one wins.
MenuStateInput input(Obs observation, std::optional<RecoverySnapshot> snapshot = std::nullopt,
                     bool reconnect = false) {
  return MenuStateInput{.runtimeVersion = "1.4.0",
                        .bundleVersion = "1.4.0",
                        .cliUsable = true,
                        .guardian = std::move(observation),
                        .reconnectInFlight = reconnect,
                        .recoverySnapshot = std::move(snapshot)};
}

Obs of(GuardianStatus s) { return {Obs::Status{std::move(s)}}; }

TrelmState warning(std::string message, std::optional<std::string> version = "1.4.0") {
  return {TrelmState::Warning{std::move(message), std::move(version)}};
}

class ResolveMenuStateTest : public ::testing::Test {
 protected:
  // A member, so it is built before each test body and destroyed after it; the expected texts
  // would differ in another menu language.
  LanguageScope english_{MenuLanguage::english};
};

TEST_F(ResolveMenuStateTest, StateAndRecoveryPerCase) {
  struct Case {
    std::string name;
    MenuStateInput in;
    TrelmState state;
    std::optional<RecoverySnapshot> recovery;
  };
  // A healthy status paired with cliUsable = false shows that the latter alone decides the state.
  auto notInstalledInput = input(of(healthyStatus()), recovery("running"));
  notInstalledInput.cliUsable = false;
  // guardianListening is left unknown here, since stoppedDiagnosis settles an uninstalled service
  // before it reads that field.
  const StoppedEvidence notSetUp{.serviceInstalled = false, .coreSocketAnswering = false};
  const StoppedEvidence stopped{
      .serviceInstalled = true, .guardianListening = false, .coreSocketAnswering = false};
  const StoppedEvidence coreAnswers{.coreSocketAnswering = true};
  const auto running = recovery("running");
  // Of the cases below, a finished recovery survives only beside a Connected state with a
  // reconnect under way; the same snapshot is dropped when the tunnel is down.
  const auto succeeded = recovery("succeeded");
  const auto healthy = healthyStatus();
  const Case cases[] = {
      {"cli not usable, whatever the Guardian says", notInstalledInput,
       {TrelmState::NotInstalled{"1.4.0"}}, running},
      {"not requested", input({Obs::NotRequested{}}, running), warning("Status unreadable"),
       std::nullopt},
      {"unreadable", input({Obs::Unreadable{}}, running), warning("Status unreadable"),
       std::nullopt},
      {"unavailable, not set up", input({Obs::Unavailable{notSetUp}}, running),
       {TrelmState::SetupNeeded{"Run sudo trelm setup <client-link>"}}, running},
      {"unavailable, stopped", input({Obs::Unavailable{stopped}}, running),
       {TrelmState::Off{OffOrigin::serviceStopped}}, running},
      {"unavailable, advice", input({Obs::Unavailable{coreAnswers}}, running),
       warning("Guardian not responding; protection may still be on"), running},
      {"updating banner, even with disagreeing versions and protection off",
       input(of(with([](auto& s) {
               // Three facts compete: an updating phase, protection off and a Core version unlike
               // the runtime's. The update must win, since the other two would give Off and Repair
               // Required.
               s.phase = "activating";
               s.protectionState = "off";
               s.coreVersion = "9.9.9";
             })),
             running),
       warning("Updating trelm…"), std::nullopt},
      {"versions disagree, protection off",
       input(of(with([](auto& s) {
               // 1.3.0 against a runtime of 1.4.0 asks for repair, and that outranks the off
               // verdict. The warning shows the Core's version, not the runtime's.
               s.coreVersion = "1.3.0";
               s.protectionState = "off";
             })),
             running),
       warning("Repair Required", "1.3.0"), std::nullopt},
      {"verdict off", input(of(with([](auto& s) { s.protectionState = "off"; })), running),
       {TrelmState::Off{OffOrigin::guardianResponding}}, std::nullopt},
      {"problem while blocked drops the running recovery",
       input(of(with([](auto& s) {
               s.protectionState = "blocked";
               s.recovery = recovery("running");
             }))),
       warning("Blocked"), std::nullopt},
      {"problem while starting keeps a running status recovery",
       input(of(with([](auto& s) {
               // With the Core reset, "starting" falls through to verdictOfCore, which reports the
               // status as unavailable. Unlike blocked, this state lets a running recovery show.
               s.protectionState = "starting";
               s.core.reset();
               s.recovery = recovery("running");
             }))),
       warning("Core status unavailable"), running},
      {"problem drops a finished recovery of its own while a reconnect runs",
       input(of(with([](auto& s) { s.display = "tunnel_down"; })), succeeded, true),
       warning("Tunnel not responding"), std::nullopt},
      {"connected keeps the reconnect's own succeeded snapshot", input(of(healthy), succeeded, true),
       {TrelmState::Connected{healthy, "1.4.0", "Handled by trelm (Wi-Fi)"}}, succeeded},
      {"connected takes the status recovery when no reconnect runs",
       input(of(with([](auto& s) { s.recovery = recovery("failed"); })), succeeded),
       {TrelmState::Connected{with([](auto& s) { s.recovery = recovery("failed"); }), "1.4.0",
                              "Handled by trelm (Wi-Fi)"}},
       recovery("failed")},
      {"connected drops a succeeded status recovery",
       input(of(with([](auto& s) { s.recovery = recovery("succeeded"); }))),
       {TrelmState::Connected{with([](auto& s) { s.recovery = recovery("succeeded"); }), "1.4.0",
                              "Handled by trelm (Wi-Fi)"}},
       std::nullopt},
      {"display protected under needs_attention: on, no status recovery",
       input(of(with([](auto& s) {
               // The display word is read before protectionState, so the verdict is on. The
               // recovery still depends on protectionState, and needs_attention hides it.
               s.protectionState = "needs_attention";
               s.display = "protected";
               s.recovery = recovery("running");
             }))),
       {TrelmState::Connected{with([](auto& s) {
                                s.protectionState = "needs_attention";
                                s.display = "protected";
                                s.recovery = recovery("running");
                              }),
                              "1.4.0", "Handled by trelm (Wi-Fi)"}},
       std::nullopt},
      {"dns not handled", input(of(with([](auto& s) {
         // Protection itself is on here, yet the state is a Warning whose text is the DNS
         // explanation with its servers. The running recovery from the status stays beside it.
         s.dnsState = "unmanaged";
         s.dnsServers = std::vector<std::string>{"1.1.1.1"};
         s.recovery = recovery("running");
       }))),
       warning("DNS not managed · 1.1.1.1"), running},
      {"dns unknown", input(of(with([](auto& s) { s.dnsState.reset(); }))),
       warning("DNS status unavailable"), std::nullopt},
  };
  for (const auto& c : cases) {
    const auto out = resolveMenuState(c.in);
    EXPECT_EQ(out.state, c.state) << c.name;
    EXPECT_EQ(out.recoverySnapshot, c.recovery) << c.name;
  }
}

TEST_F(ResolveMenuStateTest, SideFacts) {
  // The maintenance report is the status whenever the Guardian answered with one.
  const auto banner = resolveMenuState(input(of(with([](auto& s) {
    // A second updating phase beside "activating". Dropping the capabilities would normally raise
    // the notice, so its absence below comes from the update.
    s.phase = "prepared";
    s.capabilities.reset();
  }))));
  // Asserted, not expected: the next line dereferences the optional, which would be undefined if
  // it were empty.
  ASSERT_TRUE(banner.maintenanceReport);
  EXPECT_EQ(banner.maintenanceReport->phase, "prepared");
  EXPECT_EQ(banner.outdatedRuntime, std::nullopt) << "no notice during an update";

  // Capabilities missing altogether means an older build; an empty list would give the shorter
  // summary instead.
  const auto old = resolveMenuState(input(of(with([](auto& s) { s.capabilities.reset(); }))));
  ASSERT_TRUE(old.outdatedRuntime);
  EXPECT_EQ(old.outdatedRuntime->summary,
            "Older build; live Core status and diagnostics archive unavailable");

  // Three different versions, so a swapped field in RepairVersions can't go unnoticed.
  auto repairIn = input(of(with([](auto& s) { s.coreVersion = "1.3.0"; })));
  repairIn.bundleVersion = "1.5.0";
  const auto repair = resolveMenuState(repairIn);
  EXPECT_EQ(repair.repairVersions, (RepairVersions{"1.5.0", "1.4.0", "1.3.0"}));

  EXPECT_EQ(resolveMenuState(input({Obs::Unreadable{}})).maintenanceReport, std::nullopt);
}

TEST_F(ResolveMenuStateTest, DisplayVersionFallsBack) {
  // An empty Core version is no display version, though as a present text it still
  // disagrees with the runtime's.
  auto emptyCore = input(of(with([](auto& s) { s.coreVersion = ""; })));
  emptyCore.runtimeVersion = "1.4.1";
  EXPECT_EQ(resolveMenuState(emptyCore).state, warning("Repair Required", "1.4.1"));

  // With no version known at all nothing disagrees, so the state is Connected with the word
  // "unknown".
  auto neither = input(of(with([](auto& s) { s.coreVersion.reset(); })));
  neither.runtimeVersion.reset();
  neither.bundleVersion.reset();
  EXPECT_EQ(resolveMenuState(neither).state.as<TrelmState::Connected>()->version, "unknown");

  // The same lack of versions under a warning leaves the version empty instead of "unknown".
  neither.guardian = of(with([](auto& s) {
    s.coreVersion.reset();
    s.display = "blocked";
    s.protectionState = "blocked";
  }));
  EXPECT_EQ(resolveMenuState(neither).state, warning("Blocked", std::nullopt));
}

TEST_F(ResolveMenuStateTest, IconState) {
  const TrelmState connected{TrelmState::Connected{healthyStatus(), "1", std::nullopt}};
  const TrelmState off{TrelmState::Off{}};
  auto failed = recovery("failed");
  struct Case {
    TrelmState state;
    bool toggle;
    std::optional<RecoverySnapshot> snapshot;
    std::int64_t anomalies;
    MenuIconState want;
  };
  // The order of precedence, traced with off: a toggle gives busy, then an unrecognized recovery
  // such as "strange" also counts as busy, and with neither the state itself gives inactive. A
  // succeeded recovery changes nothing, and one anomaly is enough to impair a connected icon.
  const Case cases[] = {
      {off, true, std::nullopt, 0, MenuIconState::busy},
      {connected, true, failed, 3, MenuIconState::busy},
      {connected, false, failed, 0, MenuIconState::impaired},
      {off, false, recovery("running"), 0, MenuIconState::busy},
      {off, false, recovery("strange"), 0, MenuIconState::busy},
      {connected, false, recovery("succeeded"), 0, MenuIconState::healthy},
      {connected, false, std::nullopt, 1, MenuIconState::impaired},
      {warning("x"), false, std::nullopt, 0, MenuIconState::impaired},
      {{TrelmState::UpdateNeeded{"x", std::nullopt}}, false, std::nullopt, 0, MenuIconState::impaired},
      {{TrelmState::SetupNeeded{"x"}}, false, std::nullopt, 0, MenuIconState::inactive},
      {{TrelmState::Missing{"x"}}, false, std::nullopt, 0, MenuIconState::inactive},
      {{TrelmState::NotInstalled{}}, false, std::nullopt, 0, MenuIconState::inactive},
      {off, false, std::nullopt, 0, MenuIconState::inactive},
  };
  for (const auto& c : cases) {
    // A failure names the state by its variant index: 0 is Connected, 6 is Off.
    EXPECT_EQ(menuIconState(c.state, c.toggle, c.snapshot, c.anomalies), c.want)
        << c.state.value.index();
  }
}

}  // namespace
}  // namespace trelm::menu
