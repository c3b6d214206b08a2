/*
 * Pins the order of the decisions in the functions that read the Guardian's answer, with one table
 * or a few direct calls for each. Many rows set two facts that point different ways, so that a
 * reordered test in the code fails here. Expected texts are English unless a test opens a Chinese
 * scope of its own.
 */
#include "core/state/protection_verdict.h"

#include <gtest/gtest.h>

#include "core/state/language_scope.h"

namespace trelm::menu {
namespace {

using Verdict = MenuProtectionVerdict;
using Diagnosis = StoppedDiagnosis;

class VerdictTest : public ::testing::Test {
 protected:
  // Most results are localized text, so the language must be fixed before the body runs.
  LanguageScope english_{MenuLanguage::english};
};

TEST_F(VerdictTest, StoppedDiagnosis) {
  struct Case {
    StoppedEvidence evidence;
    Diagnosis want;
  };
  // The first two rows differ in whether the Core answers: with it advice wins over an uninstalled
  // service, without it the service decides. The row with no facts gets "Needs attention", since
  // an unknown Core socket stops the chain there. "trelm is not answering" comes from a silent
  // Core, an installed service and an unknown guardianListening.
  const Case cases[] = {
      {{.serviceInstalled = false, .coreSocketAnswering = true},
       {Diagnosis::Advice{"Guardian not responding; protection may still be on"}}},
      {{.serviceInstalled = false, .guardianListening = false, .coreSocketAnswering = false},
       {Diagnosis::NotSetUp{}}},
      {{.serviceInstalled = true, .guardianListening = false, .coreSocketAnswering = false},
       {Diagnosis::Stopped{}}},
      {{}, {Diagnosis::Advice{"Needs attention"}}},
      {{.serviceInstalled = true, .guardianDetail = "Guardian connection failed (13)."},
       {Diagnosis::Advice{"Guardian connection failed (13)."}}},
      {{.serviceInstalled = true, .coreSocketAnswering = false},
       {Diagnosis::Advice{"trelm is not answering"}}},
      {{.serviceInstalled = true,
        .coreSocketAnswering = false,
        .coreSocketDetail = "/var/run/trelm/core.sock: Permission denied"},
       {Diagnosis::Advice{"/var/run/trelm/core.sock: Permission denied"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(stoppedDiagnosis(c.evidence), c.want);
}

// Optional arguments come last, so a row can leave out the display and let protectionState or the
// Core decide.
GuardianStatus status(std::string protection, std::optional<std::string> display = std::nullopt,
                      std::optional<CoreRuntime> core = std::nullopt) {
  return GuardianStatus{.desired = "on",
                        .phase = "idle",
                        .protectionState = std::move(protection),
                        .display = std::move(display),
                        .core = std::move(core)};
}

TEST_F(VerdictTest, MenuProtectionVerdict) {
  // Problem texts are untranslated keys, so these literals hold in any menu language.
  const auto problem = [](const char* text) { return Verdict{Verdict::Problem{text}}; };
  const Verdict on{Verdict::ProtectionOn{}};
  const Verdict off{Verdict::ProtectionOff{}};
  const CoreRuntime healthy{.reachable = true, .tunnelHealthy = true};
  struct Case {
    GuardianStatus status;
    Verdict want;
  };
  // The first rows give "protected" beside a contrary display word, and the display wins. Rows
  // with "reconnecting" or "unknown" show a word without a verdict: protectionState then decides,
  // and for "recovering" the healthy Core does. The last rows walk the Core's two facts, each as
  // unknown, false and true.
  const Case cases[] = {
      {status("protected", "off"), off},
      {status("protected", "repair_required"), problem("Repair Required")},
      {status("protected", "blocked"), problem("Blocked")},
      {status("protected", "starting"), problem("Starting")},
      {status("protected", "core_status_unavailable"), problem("Core status unavailable")},
      {status("protected", "core_unavailable"), problem("Core unavailable")},
      {status("protected", "tunnel_down"), problem("Tunnel not responding")},
      {status("needs_attention", "protected"), on},
      {status("off", "dns_not_managed"), on},
      {status("needs_attention", "reconnecting"), problem("Repair Required")},
      {status("off", "unknown"), off},
      {status("blocked"), problem("Blocked")},
      {status("recovering", "reconnecting", healthy), on},
      {status("starting"), problem("Core status unavailable")},
      {status("protected", std::nullopt, CoreRuntime{}), problem("Core status unavailable")},
      {status("protected", std::nullopt, CoreRuntime{.reachable = false}),
       problem("Core unavailable")},
      {status("protected", std::nullopt, CoreRuntime{.reachable = true}),
       problem("Core status unavailable")},
      {status("protected", std::nullopt, healthy), on},
      {status("protected", std::nullopt, CoreRuntime{.reachable = true, .tunnelHealthy = false}),
       problem("Tunnel not responding")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(menuProtectionVerdict(c.status), c.want)
        << c.status.protectionState << " " << c.status.display.value_or("<none>");
  }
}

TEST_F(VerdictTest, DnsPresentation) {
  struct Case {
    std::optional<std::string> state;
    std::optional<bool> managed;
    std::optional<std::string> service;
    std::vector<std::string> servers;
    DNSPresentation want;
  };
  // The managed flag counts only beside the "managed" state: true with "unmanaged" is still not
  // handled. An empty service name reads like a missing one. The matching is case-sensitive, so
  // "Managed" falls to the unavailable line, and a server list holding just an empty text adds no
  // suffix.
  const Case cases[] = {
      {"managed", true, "Wi-Fi", {}, {true, "Handled by trelm (Wi-Fi)", std::nullopt}},
      {"managed", true, "", {}, {true, "Handled by trelm", std::nullopt}},
      {"managed", true, std::nullopt, {"1.1.1.1"}, {true, "Handled by trelm", std::nullopt}},
      {"managed", std::nullopt, "Wi-Fi", {}, {false, "Status unavailable", "DNS status unavailable"}},
      {"managed", false, "Wi-Fi", {}, {false, "Status unavailable", "DNS status unavailable"}},
      {"not_needed", std::nullopt, std::nullopt, {}, {true, "Handled by trelm (data plane)", std::nullopt}},
      {"unmanaged", std::nullopt, std::nullopt, {"1.1.1.1", "", "8.8.8.8"},
       {false, "Not managed · 1.1.1.1, 8.8.8.8", "DNS not managed · 1.1.1.1, 8.8.8.8"}},
      {"unmanaged", true, std::nullopt, {}, {false, "Not managed", "DNS not managed"}},
      {"unmanaged", true, std::nullopt, {""}, {false, "Not managed", "DNS not managed"}},
      {std::nullopt, true, std::nullopt, {}, {false, "Status unavailable", "DNS status unavailable"}},
      {"Managed", true, std::nullopt, {}, {false, "Status unavailable", "DNS status unavailable"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dnsPresentation(c.state, c.managed, c.service, c.servers), c.want)
        << c.state.value_or("<none>");
  }
  // Opened inside the English fixture scope, so the inner language has to apply while it lives.
  // Only the words change; the suffix with the servers stays the same.
  LanguageScope chinese(MenuLanguage::simplifiedChinese);
  EXPECT_EQ(dnsPresentation("unmanaged", std::nullopt, std::nullopt, {"1.1.1.1"}).line,
            "未接管 · 1.1.1.1");
}

TEST_F(VerdictTest, OutdatedRuntimeNotice) {
  const std::string remedy =
      "To finish updating, run: sudo trelm app-install --app-source /Applications/Trelm.app";
  // The wanted word is second in the list, so a check of just the first entry would fail.
  EXPECT_EQ(outdatedRuntimeNotice(std::vector<std::string>{"status_watch", "diagnostics_archive"}),
            std::nullopt);
  // An empty list is an answer without the feature, while no list at all marks an older build;
  // both share one remedy.
  EXPECT_EQ(outdatedRuntimeNotice(std::vector<std::string>{}),
            (OutdatedRuntimeNotice{"Diagnostics archive unavailable", remedy}));
  EXPECT_EQ(outdatedRuntimeNotice(std::nullopt),
            (OutdatedRuntimeNotice{
                "Older build; live Core status and diagnostics archive unavailable", remedy}));
}

TEST_F(VerdictTest, MenuStateMessageText) {
  // Chinese makes a translation visible: in English a translated key and an untouched message
  // could look alike.
  LanguageScope chinese(MenuLanguage::simplifiedChinese);
  EXPECT_EQ(menuStateMessageText("Blocked"), "已拦截");
  EXPECT_EQ(menuStateMessageText("Repair Required"), "需要修复");
  EXPECT_EQ(menuStateMessageText("Run sudo trelm setup <client-link>"),
            "运行 sudo trelm setup <client-link>");
  EXPECT_EQ(menuStateMessageText("Install trelm at /usr/local/bin/trelm"),
            "将 trelm 安装到 /usr/local/bin/trelm");
  // Translated when it was stored: passes through as it is.
  EXPECT_EQ(menuStateMessageText("Needs attention"), "Needs attention");
  EXPECT_EQ(menuStateMessageText("需要处理"), "需要处理");
}

}  // namespace
}  // namespace trelm::menu
