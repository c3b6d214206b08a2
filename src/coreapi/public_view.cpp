#include "coreapi/public_view.h"

#include <algorithm>
#include <array>

namespace trelm::coreapi {
namespace {

namespace json = base::json;

constexpr std::array<PublicCoreFact, 16> kPublicCoreFacts = {{
    // Whether the Guardian reached the Core at all: the Guardian's own fact.
    {.guardian_key = "reachable"},
    {.guardian_key = "tunnel_healthy", .report_key = "tunnel_healthy", .runtime_key = "tunnel_healthy"},
    {.guardian_key = "routes_installed", .runtime_key = "routes_installed"},
    {.guardian_key = "dns_listening", .runtime_key = "dns_listening"},
    {.guardian_key = "udp_required", .runtime_key = "udp_required"},
    {.guardian_key = "udp_ready", .runtime_key = "udp_ready"},
    {.guardian_key = "latency_ms", .report_key = "latency_ms"},
    {.guardian_key = "latency_recent_ms", .report_key = "latency_recent_ms"},
    {.guardian_key = "proxy_conns", .report_key = "proxy"},
    {.guardian_key = "direct_conns", .report_key = "direct"},
    {.guardian_key = "bytes_up", .report_key = "bytes_up"},
    {.guardian_key = "bytes_down", .report_key = "bytes_down"},
    {.guardian_key = "udp_mode", .report_key = "udp_mode"},
    // Counted from the report's warnings, which also name the applications: the Core's
    // report keeps the whole list to itself.
    {.guardian_key = "settling_connections"},
    // The Guardian shows it at its own top level, as "core_version".
    {.runtime_key = "version"},
    // Any local user sees the interface anyway (ifconfig, netstat); the leak check, which any
    // user may run, tells trelm's own tunnel from another VPN's by it.
    {.runtime_key = "tun_name"},
}};

template <auto Member>
json::Object Keep(const json::Object& answer) {
  json::Object shown(answer.order());
  for (const json::Member& member : answer.members()) {
    const bool listed = std::any_of(kPublicCoreFacts.begin(), kPublicCoreFacts.end(),
                                    [&](const PublicCoreFact& fact) {
                                      return !(fact.*Member).empty() && fact.*Member == member.key;
                                    });
    if (listed) shown.Add(member.key, member.value);
  }
  return shown;
}

}  // namespace

std::span<const PublicCoreFact> PublicCoreFacts() { return kPublicCoreFacts; }

json::Object PublicReport(const json::Object& report) {
  return Keep<&PublicCoreFact::report_key>(report);
}

json::Object PublicRuntime(const json::Object& runtime) {
  return Keep<&PublicCoreFact::runtime_key>(runtime);
}

}  // namespace trelm::coreapi
