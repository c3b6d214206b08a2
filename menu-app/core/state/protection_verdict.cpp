/*
 * Turns raw Guardian facts into what the menu can say: a diagnosis for a failed connection, a
 * verdict on protection, a DNS line and a notice for an older runtime. The decisions are ordered
 * chains where the first match returns, so moving a test can change the outcome. Problem texts
 * stay in English as fixed keys for menuStateMessageText to translate, while the other texts made
 * here are localized at once.
 */
#include "core/state/protection_verdict.h"

#include <algorithm>
#include <string_view>

#include "base/strings.h"
#include "core/texts/localization.h"

namespace trelm::menu {
namespace {

using Verdict = MenuProtectionVerdict;

Verdict problem(std::string text) { return {Verdict::Problem{std::move(text)}}; }

// Empty for a word it does not know, which sends menuProtectionVerdict on to protectionState.
std::optional<Verdict> verdictOfDisplay(const std::string& display) {
  if (display == "off") return Verdict{Verdict::ProtectionOff{}};
  // Unmanaged DNS is no protection problem here; dnsPresentation reports it separately.
  if (display == "protected" || display == "dns_not_managed")
    return Verdict{Verdict::ProtectionOn{}};
  struct row {
    std::string_view display;
    std::string_view message;
  };
  // Each message must also stand in menuStateMessageText's list, or it would be shown
  // untranslated.
  static constexpr row kProblems[] = {
      {"repair_required", "Repair Required"},
      {"blocked", "Blocked"},
      {"starting", "Starting"},
      {"core_status_unavailable", "Core status unavailable"},
      {"core_unavailable", "Core unavailable"},
      {"tunnel_down", "Tunnel not responding"},
  };
  for (const auto& r : kProblems) {
    if (display == r.display) return problem(std::string(r.message));
  }
  return std::nullopt;
}

// For a protection state that is none of off, needs_attention and blocked: the Core's live
// facts decide.
Verdict verdictOfCore(const std::optional<CoreRuntime>& core) {
  // Here reachable is tested for being known, and on the next line for its value; an unknown one
  // must be caught first, as reading an empty optional is undefined.
  if (!core || !core->reachable) return problem("Core status unavailable");
  if (!*core->reachable) return problem("Core unavailable");
  if (!core->tunnelHealthy) return problem("Core status unavailable");
  if (*core->tunnelHealthy) return Verdict{Verdict::ProtectionOn{}};
  return problem("Tunnel not responding");
}

}  // namespace

StoppedDiagnosis stoppedDiagnosis(const StoppedEvidence& evidence) {
  using D = StoppedDiagnosis;
  // An empty optional equals neither true nor false, so unknown facts fall through these
  // comparisons. An answering Core is tested first because protection may still be on, even if the
  // service looks uninstalled.
  if (evidence.coreSocketAnswering == true) {
    return {D::Advice{localized("Guardian not responding; protection may still be on")}};
  }
  if (evidence.serviceInstalled == false) return {D::NotSetUp{}};
  // This asks whether the socket fact is missing, not whether it is false; past this line the Core
  // is known not to answer.
  if (!evidence.coreSocketAnswering) {
    return {D::Advice{evidence.guardianDetail.value_or(localized("Needs attention"))}};
  }
  if (evidence.guardianListening == false) return {D::Stopped{}};
  return {D::Advice{evidence.coreSocketDetail.value_or(localized("trelm is not answering"))}};
}

MenuProtectionVerdict menuProtectionVerdict(const GuardianStatus& status) {
  if (status.display) {
    // A display of "reconnecting" gives no verdict, so needs_attention beneath it still yields
    // Repair Required.
    if (auto verdict = verdictOfDisplay(*status.display)) return *verdict;
  }
  if (status.protectionState == "off") return Verdict{Verdict::ProtectionOff{}};
  if (status.protectionState == "needs_attention") return problem("Repair Required");
  if (status.protectionState == "blocked") return problem("Blocked");
  return verdictOfCore(status.core);
}

DNSPresentation dnsPresentation(const std::optional<std::string>& state,
                                const std::optional<bool>& managed,
                                const std::optional<std::string>& service,
                                const std::vector<std::string>& servers) {
  std::vector<std::string> named;
  std::copy_if(servers.begin(), servers.end(), std::back_inserter(named),
               [](const std::string& server) { return !server.empty(); });
  const std::string joined = base::JoinStrings(named, ", ");
  const std::string suffix = joined.empty() ? "" : " · " + joined;
  // Both facts must agree; "managed" with a false or unknown flag ends at the unavailable line.
  if (state == "managed" && managed == true) {
    if (service && !service->empty()) {
      return {true, localized("Handled by trelm ({0})", {*service}), std::nullopt};
    }
    return {true, localized("Handled by trelm"), std::nullopt};
  }
  if (state == "not_needed")
    return {true, localized("Handled by trelm (data plane)"), std::nullopt};
  if (state == "unmanaged") {
    return {false, localized("Not managed") + suffix, localized("DNS not managed") + suffix};
  }
  return {false, localized("Status unavailable"), localized("DNS status unavailable")};
}

std::optional<OutdatedRuntimeNotice> outdatedRuntimeNotice(
    const std::optional<std::vector<std::string>>& capabilities) {
  if (capabilities && std::find(capabilities->begin(), capabilities->end(),
                                "diagnostics_archive") != capabilities->end()) {
    return std::nullopt;
  }
  const std::string summary =
      capabilities ? localized("Diagnostics archive unavailable")
                   : localized("Older build; live Core status and diagnostics archive unavailable");
  return OutdatedRuntimeNotice{
      summary, localized("To finish updating, run: {0}",
                         {"sudo trelm app-install --app-source /Applications/Trelm.app"})};
}

std::string menuStateMessageText(const std::string& message) {
  // The texts double as translation keys, so they must match the stored messages letter for
  // letter.
  static constexpr std::string_view kFixed[] = {
      "Repair Required",
      "Blocked",
      "Starting",
      "Core status unavailable",
      "Core unavailable",
      "Tunnel not responding",
      "Status unreadable",
      "DNS status unavailable",
      "Install trelm at /usr/local/bin/trelm",
      "Run sudo trelm setup <client-link>",
  };
  for (const auto fixed : kFixed) {
    if (message == fixed) return localized(fixed);
  }
  return message;
}

}  // namespace trelm::menu
