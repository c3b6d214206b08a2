/*
 * Pins how a recovery snapshot becomes menu text and which snapshots pass the two visibility
 * filters. Snapshots come from one helper that fixes id, attempt and times, so cases differ just
 * in state, stage, reason or error code. Texts are compared whole, so the tests that expect text
 * open a LanguageScope first; the captive network and filter tests compare no text and set no
 * language.
 */
#include "core/state/recovery_presentation.h"

#include <gtest/gtest.h>

#include "core/state/language_scope.h"

namespace trelm::menu {
namespace {

// The defaults give a manual recovery with no error code. The other fields are constant, so two
// calls with the same arguments compare equal, which the filter tests rely on.
RecoverySnapshot snapshot(std::string state, std::string stage = "observe",
                          std::string reason = "manual",
                          std::optional<std::string> code = std::nullopt) {
  return RecoverySnapshot{.recoveryID = "rec-1",
                          .state = std::move(state),
                          .stage = std::move(stage),
                          .reason = std::move(reason),
                          .lastErrorCode = std::move(code),
                          .attempt = 1,
                          .startedAt = "2026-12-28T01:00:00Z",
                          .updatedAt = "2026-12-28T01:00:01Z"};
}

TEST(RecoveryPresentation, Table) {
  LanguageScope english(MenuLanguage::english);
  using enum RecoveryTone;
  struct Case {
    RecoverySnapshot snapshot;
    RecoveryPresentation want;
  };
  // The first two cases differ in reason alone: after underlay_changed the headline is Blocked
  // with the sign-in hint, after manual it is Reconnect Failed. State blocked with reason manual
  // still reads Reconnect Failed, so the headline follows the reason. Matching is exact: Running
  // with a capital is unrecognized, and queued is known as a stage but not as a state.
  const Case cases[] = {
      {snapshot("failed", "transport_health", "underlay_changed", "transport_unavailable"),
       {"Blocked", failed, "Can't reach the server — cafés and hotels often need sign-in first"}},
      {snapshot("failed", "transport_health", "manual", "transport_unavailable"),
       {"Reconnect Failed", failed, "Protected transport unavailable"}},
      {snapshot("blocked", "verify", "manual"), {"Reconnect Failed", failed, "Recovery failed"}},
      {snapshot("failed", "verify", "underlay_changed", "dns_takeover_failed"),
       {"Blocked", failed, "Recovery failed"}},
      {snapshot("failed", "verify", "manual", "capture_invalid"),
       {"Reconnect Failed", failed, "Protected path changed"}},
      {snapshot("failed", "verify", "manual", "underlay_rebind_failed"),
       {"Reconnect Failed", failed, "Could not rebind network path"}},
      {snapshot("running", "core_recovery"),
       {"Reconnecting", inProgress, "Reconnecting protected path"}},
      {snapshot("running", "succeeded"), {"Reconnecting", inProgress, "Reconnecting protected path"}},
      {snapshot("running", "rebind_underlay"), {"Reconnecting", inProgress, "Rebinding network path"}},
      {snapshot("accepted", "queued"), {"Reconnecting", inProgress, "Waiting for trelm to start"}},
      {snapshot("succeeded"), {"Reconnected", done, std::nullopt}},
      {snapshot("Running"), {"Recovery", inProgress, "Unrecognized recovery state (Running)"}},
      {snapshot("queued"), {"Recovery", inProgress, "Unrecognized recovery state (queued)"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(recoveryPresentation(c.snapshot), c.want)
        << c.snapshot.state << " " << c.snapshot.stage;
  }
}

TEST(RecoveryPresentation, InChinese) {
  LanguageScope chinese(MenuLanguage::simplifiedChinese);
  EXPECT_EQ(recoveryPresentation(snapshot("accepted", "queued")),
            (RecoveryPresentation{"正在重新连接", RecoveryTone::inProgress, "正在等待 trelm 启动"}));
  EXPECT_EQ(recoveryPresentation(snapshot("odd")).detail, "无法识别的恢复状态（odd）");
}

TEST(RecoveryLooksLikeCaptiveNetwork, OnlyNewNetworkAndTransport) {
  // The stage is a made-up x in these three calls: reason and error code must both match, and
  // changing either one gives false.
  EXPECT_TRUE(recoveryLooksLikeCaptiveNetwork(
      snapshot("failed", "x", "underlay_changed", "transport_unavailable")));
  EXPECT_FALSE(recoveryLooksLikeCaptiveNetwork(
      snapshot("failed", "x", "manual", "transport_unavailable")));
  EXPECT_FALSE(recoveryLooksLikeCaptiveNetwork(snapshot("failed", "x", "underlay_changed")));
}

TEST(VisibleStatusRecovery, StatesWorthShowing) {
  // The last two are states the presentation does not recognize; they pass because the filter
  // hides a fixed list and lets the rest through.
  for (const char* shown : {"accepted", "running", "failed", "blocked", "queued", "whatever"}) {
    EXPECT_EQ(visibleStatusRecovery(snapshot(shown)), snapshot(shown)) << shown;
  }
  for (const char* hidden : {"idle", "ignored", "succeeded"}) {
    EXPECT_EQ(visibleStatusRecovery(snapshot(hidden)), std::nullopt) << hidden;
  }
  EXPECT_EQ(visibleStatusRecovery(std::nullopt), std::nullopt);
}

TEST(PassiveStatusRecovery, ByProtectionState) {
  // Running is visible by itself, so this empty result comes from the protection state.
  EXPECT_EQ(passiveStatusRecovery("needs_attention", snapshot("running")), std::nullopt);
  EXPECT_EQ(passiveStatusRecovery("blocked", snapshot("failed")), std::nullopt);
  EXPECT_EQ(passiveStatusRecovery(std::nullopt, snapshot("running")), snapshot("running"));
  // Here the protection state lets it through and the succeeded state hides it.
  EXPECT_EQ(passiveStatusRecovery("protected", snapshot("succeeded")), std::nullopt);
  EXPECT_EQ(passiveStatusRecovery("protected", snapshot("failed")), snapshot("failed"));
}

}  // namespace
}  // namespace trelm::menu
