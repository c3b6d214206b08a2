/*
 * Turns the reply of the Guardian's fleet route into the few facts a status can show.
 * statusFleetSummary sends the request when the capabilities name "fleet" and passes the raw reply
 * to fleetSummaryOf, which tells a member's reply from an administrator's by its content. A
 * missing capability, a failed request and a reply of neither form end alike as nullopt.
 */
#include "cli/guardian/status_report.h"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace trelm::cli {
namespace {

using namespace std::chrono_literals;

constexpr base::Duration kFleetStatusLimit = 3s;

}  // namespace

std::optional<fleetStatusSummary> fleetSummaryOf(std::string_view reply_json) {
  // With exceptions off, malformed text parses to a discarded value, which is no object either, so
  // bad JSON leaves by the same return as an array or a number.
  const auto reply = nlohmann::json::parse(reply_json, nullptr, false);
  if (!reply.is_object()) return std::nullopt;
  auto text = [&](const char* key) {
    const auto found = reply.find(key);
    return found != reply.end() && found->is_string() ? found->get<std::string>() : std::string();
  };
  // Tested before "initialized", so a reply carrying both is read as a member's and admin stays
  // false.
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
  const auto initialized = reply.find("initialized");
  if (initialized == reply.end() || !initialized->is_boolean() || !initialized->get<bool>()) {
    return std::nullopt;
  }
  fleetStatusSummary summary{.admin = true};
  const auto members = reply.find("members");
  if (members != reply.end() && members->is_array()) {
    for (const auto& member : *members) {
      if (!member.is_object() || member.value("revoked", false)) continue;
      // Counted before the slots are looked at: an unrevoked member without a slots array still
      // adds one person and no device.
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
  if (std::find(capabilities.begin(), capabilities.end(), "fleet") == capabilities.end()) {
    return std::nullopt;
  }
  auto [limited, cancel] = base::WithTimeout(ctx, kFleetStatusLimit);
  auto reply = guardianapi::Client(guardian_socket, kFleetStatusLimit)
                   .Raw(limited, "POST", "/v1/fleet", R"({"action":"status"})");
  cancel();
  if (!reply) return std::nullopt;
  return fleetSummaryOf(*reply);
}

}  // namespace trelm::cli
