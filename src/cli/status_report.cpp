/*
 * Joins the answers of the Core and the Guardian, each read over its socket, into one client
 * status report. Either side may be missing: a missing Guardian is replaced by a fixed failure
 * status, a missing Core lowers what the Guardian claims, and only the loss of both is an error.
 * The assembly step then settles the protection state and the display word, and ToJson flattens
 * the result into one document. The fleet summary comes from a separate request and is simply
 * absent when that fails.
 */
#include "cli/status_report.h"

#include <cctype>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "coreapi/client.h"
#include "platform/os.h"

namespace trelm::cli {
namespace {

using namespace std::chrono_literals;

constexpr base::Duration kGuardianStatusLimit = 2s;
constexpr base::Duration kFleetStatusLimit = 3s;

// What the report says when the Guardian could not be read but the Core could.
guardianapi::Status guardianUnavailableStatus() {
  guardianapi::Status status;
  status.Desired.clear();
  status.Phase.clear();
  // This value keeps the "failed" recovery set below from being turned into "blocked" during
  // assembly, which leaves "needs_attention" alone.
  status.ProtectionState = "needs_attention";
  status.Recovery = guardianapi::RecoverySnapshot{};
  status.Recovery.State = "failed";
  status.Recovery.Stage = "unknown";
  status.Recovery.LastErrorCode = "recovery_unavailable";
  return status;
}

// Without the Core, only the states that need no Core to be true are believed.
std::string protectionWithoutCore(const std::string& state) {
  if (state == "off" || state == "blocked" || state == "recovering" || state == "needs_attention") {
    return state;
  }
  // "protected" and "starting" end here, as does a state this code does not know.
  return "needs_attention";
}

// The member at key of the Guardian document's own JSON form, when it is there.
std::optional<base::json::Value> documentMember(const base::json::Object& document,
                                                std::string_view key) {
  for (const auto& member : document.members()) {
    if (member.key == key) return member.value;
  }
  return std::nullopt;
}

}  // namespace

std::string statusSocketPath() {
  const char* value = std::getenv("TRELM_STATUS_SOCKET");
  if (value != nullptr) {
    // A value of spaces alone counts as unset, so the default socket is used.
    const std::string trimmed(base::TrimSpace(value));
    if (!trimmed.empty()) return trimmed;
  }
  return std::string(coreapi::kCoreSocketPath);
}

base::Result<stats::Report> readStatusReport(const base::Context& ctx, const std::string& socket) {
  auto report = coreapi::FetchStatusReportContext(ctx, socket);
  if (!report) {
    return base::Fail(base::Errorf("could not reach trelm (is it running?): {}", report.error()));
  }
  return report;
}

base::Result<guardianapi::Status> readGuardianStatus(const base::Context& ctx,
                                                     const std::string& socket) {
  // The same limit bounds both the context and the client; a caller's context that ends sooner
  // still ends the call.
  auto [limited, cancel] = base::WithTimeout(ctx, kGuardianStatusLimit);
  auto status = guardianapi::Client(socket, kGuardianStatusLimit).GetStatus(limited);
  cancel();
  return status;
}

// Maps the protection state to the word shown to the user. Every state but "protected" is decided
// by its name alone. "protected" must also pass the checks below in order, so the first broken
// link is the one named: no word about the Core, Core unreachable, tunnel unhealthy, then DNS on
// macOS.
std::string deriveDisplay(const guardianapi::Status& guardian,
                          const std::optional<stats::Report>& core, std::string_view platform) {
  const std::string& state = guardian.ProtectionState;
  if (state == "off") return "off";
  if (state == "blocked") return "blocked";
  if (state == "starting") return "starting";
  if (state == "recovering") return "reconnecting";
  if (state == "needs_attention") return "repair_required";
  if (state != "protected") return "unknown";
  std::optional<guardianapi::CoreRuntime> runtime = guardian.Core;
  // The Guardian's own view of the Core wins. Only without one does the Core's report stand in,
  // and having that report at all shows the Core was reachable.
  if (!runtime && core) {
    runtime = guardianapi::CoreRuntime{.Reachable = true, .TunnelHealthy = core->TunnelHealthy};
  }
  if (!runtime) return "core_status_unavailable";
  if (!runtime->Reachable) return "core_unavailable";
  if (!runtime->TunnelHealthy) return "tunnel_down";
  // Both fields must agree: "managed" with DNSManaged false still gives "dns_not_managed". Other
  // platforms skip this check.
  if (platform == "darwin" && !(guardian.DNSState == "managed" && guardian.DNSManaged)) {
    return "dns_not_managed";
  }
  return "protected";
}

clientStatusReport assembleClientStatusReportWithCoreForPlatform(
    const guardianapi::Status& guardian, const std::optional<stats::Report>& core,
    std::string evidence, std::string_view platform) {
  clientStatusReport report;
  report.core = core;
  // Only the report's copy loses the digest; the caller's core keeps it.
  if (report.core) report.core->TransportDigest.clear();
  // A Display sent by the Guardian is taken as it is. Otherwise the word is derived from the state
  // before the recovery rules below, so "protected" with a running recovery and a healthy Core can
  // show "protected" beside a protection_state of "recovering".
  report.display = guardian.Display.empty() ? deriveDisplay(guardian, core, platform) : guardian.Display;
  std::string protection = guardian.ProtectionState;
  const std::string& recovery = guardian.Recovery.State;
  // Recovery overrides the state, so "protected" with recovery "failed" is reported as "blocked".
  // "needs_attention" is exempt and stays whatever the recovery says.
  if (protection != "needs_attention") {
    if (recovery == "failed") {
      protection = "blocked";
    } else if (recovery == "running" || recovery == "accepted") {
      protection = "recovering";
    }
  }
  report.protection_state = std::move(protection);
  report.core_available = report.core.has_value();
  report.core_evidence = std::move(evidence);
  report.guardian = guardian;
  return report;
}

base::Result<clientStatusReport> readClientStatusReport(const base::Context& ctx,
                                                        const statusSources& sources) {
  const std::string core_socket =
      sources.core_socket.empty() ? statusSocketPath() : sources.core_socket;
  auto core = readStatusReport(ctx, core_socket);
  auto guardian = readGuardianStatus(ctx, sources.guardian_socket);
  // With both gone, the Core's error is the one the user sees, as it asks whether trelm is
  // running.
  if (!core && !guardian) return base::Fail(core.error());
  if (!guardian) {
    return assembleClientStatusReportWithCoreForPlatform(guardianUnavailableStatus(), *core,
                                                         "local_status_socket", platform::kOS);
  }
  if (!core) {
    guardianapi::Status adjusted = *guardian;
    // The change is made before assembly so that a derived display follows it: "protected" becomes
    // "needs_attention" and then "repair_required".
    adjusted.ProtectionState = protectionWithoutCore(adjusted.ProtectionState);
    return assembleClientStatusReportWithCoreForPlatform(adjusted, std::nullopt, "unavailable",
                                                         platform::kOS);
  }
  return assembleClientStatusReportWithCoreForPlatform(*guardian, *core, "local_status_socket",
                                                       platform::kOS);
}

std::optional<fleetStatusSummary> fleetSummaryOf(std::string_view reply_json) {
  // With exceptions off, malformed JSON yields a discarded value, which is no object and so ends
  // in the return below.
  const auto reply = nlohmann::json::parse(reply_json, nullptr, false);
  if (!reply.is_object()) return std::nullopt;
  // A missing field and one that is not a string both read as empty text.
  auto text = [&](const char* key) {
    const auto found = reply.find(key);
    return found != reply.end() && found->is_string() ? found->get<std::string>() : std::string();
  };
  // Membership is looked at first: a reply with a member_of is summed up as a member's, whatever
  // its "initialized" says.
  const std::string member_of = text("member_of");
  if (!member_of.empty()) {
    const auto applied = reply.find("applied");
    return fleetStatusSummary{
        .member_of = member_of,
        .member = text("member"),
        .applied = applied != reply.end() && applied->is_number_integer() ? applied->get<std::int64_t>() : 0,
        .last_code = text("last_code"),
    };
  }
  // A machine that is neither a member nor an initialized admin has no fleet to report.
  const auto initialized = reply.find("initialized");
  if (initialized == reply.end() || !initialized->is_boolean() || !initialized->get<bool>()) {
    return std::nullopt;
  }
  fleetStatusSummary summary{.admin = true};
  const auto members = reply.find("members");
  if (members != reply.end() && members->is_array()) {
    for (const auto& member : *members) {
      // Revoked members add neither to people nor to devices. With one revoked member and one
      // active member whose slots are "issued", "issued" and something else, the result is 1
      // person and 2 devices.
      if (!member.is_object() || member.value("revoked", false)) continue;
      ++summary.people;
      const auto slots = member.find("slots");
      if (slots == member.end() || !slots->is_array()) continue;
      for (const auto& slot : *slots) {
        if (slot.is_object() && slot.value("state", std::string()) == "issued") ++summary.devices;
      }
    }
  }
  return summary;
}

std::optional<fleetStatusSummary> statusFleetSummary(const base::Context& ctx,
                                                     const std::string& guardian_socket,
                                                     const std::vector<std::string>& capabilities) {
  // A Guardian that does not list the capability is not sent the request at all.
  if (std::find(capabilities.begin(), capabilities.end(), "fleet") == capabilities.end()) {
    return std::nullopt;
  }
  auto [limited, cancel] = base::WithTimeout(ctx, kFleetStatusLimit);
  auto reply = guardianapi::Client(guardian_socket, kFleetStatusLimit)
                   .Raw(limited, "POST", "/v1/fleet", R"({"action":"status"})");
  cancel();
  // A failed request looks the same to the caller as having no fleet, so the rest of the status
  // can still be shown.
  if (!reply) return std::nullopt;
  return fleetSummaryOf(*reply);
}

base::json::Object ToJson(const clientStatusReport& report) {
  base::json::Object out;
  if (report.core) {
    // The Core's members go in first and at the top level, not under a key of their own, so the
    // names added below share one space with them.
    const base::json::Object core = stats::ToJson(*report.core);
    for (const auto& member : core.members()) out.Add(member.key, member.value);
  }
  const guardianapi::Status& g = report.guardian;
  out.Add("core_available", report.core_available);
  out.Add("core_evidence", report.core_evidence);
  out.AddOmitEmpty("desired", g.Desired);
  out.Add("protection_state", report.protection_state);
  out.AddOmitEmpty("display", report.display);
  out.Add("network_generation", g.NetworkGeneration);
  out.Add("recovery", guardianapi::ToJson(g.Recovery));
  out.Add("dns_state", g.DNSState);
  out.Add("dns_managed", g.DNSManaged);
  out.AddOmitEmpty("dns_service", g.DNSService);
  out.AddOmitEmpty("phase", g.Phase);
  out.AddOmitEmpty("core_version", g.CoreVersion);
  out.AddOmitEmpty("guardian_version", g.GuardianVersion);
  out.AddOmitEmpty("runtime_version", g.RuntimeVersion);
  const base::json::Object document = guardianapi::ToJson(g);
  // Copies a member from the Guardian's own JSON form, so its nested shape is written in one place
  // only. It is added only when the field is set and the document holds the key.
  auto passThrough = [&](std::string_view key, bool present) {
    if (!present) return;
    if (auto value = documentMember(document, key)) out.Add(std::string(key), *value);
  };
  passThrough("reconcile", g.Reconcile.has_value());
  if (!g.Capabilities.empty()) out.Add("guardian_capabilities", base::json::ArrayOf(g.Capabilities));
  passThrough("maintenance_hold", g.MaintenanceHold.has_value());
  passThrough("tunnel_down", g.TunnelDownInfo.has_value());
  passThrough("last_auto_switch", g.LastAutoSwitch.has_value());
  // One object serves both roles: fleetSummaryOf fills member_of, member, applied and last_code
  // for a member, and admin, people and devices for an admin.
  if (report.fleet) {
    const fleetStatusSummary& f = *report.fleet;
    base::json::Object fleet;
    fleet.AddOmitEmpty("member_of", f.member_of);
    fleet.AddOmitEmpty("member", f.member);
    fleet.AddOmitEmpty("applied", f.applied);
    fleet.AddOmitEmpty("last_code", f.last_code);
    fleet.AddOmitEmpty("admin", f.admin);
    fleet.AddOmitEmpty("people", f.people);
    fleet.AddOmitEmpty("devices", f.devices);
    out.Add("fleet", std::move(fleet));
  }
  return out;
}

bool hasBlockingWarning(const std::vector<stats::Warning>& warnings) {
  for (const auto& warning : warnings) {
    // Case and surrounding spaces do not count, so " Error " blocks while "warning" does not.
    std::string severity(base::TrimSpace(warning.Severity));
    // The cast to unsigned char is needed because tolower is undefined for negative values other
    // than EOF.
    for (char& c : severity) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (severity == "error") return true;
  }
  return false;
}

bool serviceRunsGuardian(std::string_view platform) {
  return platform == "linux" || platform == "windows";
}

}  // namespace trelm::cli
