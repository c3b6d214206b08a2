/*
 * Extracts relay routes from a JSON relay map and supplies fixed address lists. The walk goes from
 * the document to its regions, their node arrays and each node's IPv4 text, skipping any level
 * with the wrong shape instead of failing. Only the final count decides whether the map is
 * refused, so one bad node does not spoil the rest.
 */
#include "overlay/relay_map.h"

#include <unordered_set>

#include <fmt/format.h>

#include "base/ip_addr.h"
#include "base/json_reader.h"
#include "base/strings.h"
#include "overlay/tenant.h"

namespace trelm::overlay {
namespace {

// The members of an object whose key matches `key` in any case (repeats included).
std::vector<const nlohmann::json*> Members(const nlohmann::json& object, std::string_view key) {
  // The pointers refer into the parsed tree and must not outlive it. A value that is not an object
  // gives an empty list, so callers need no check of their own.
  std::vector<const nlohmann::json*> out;
  if (!object.is_object()) return out;
  for (const auto& [name, value] : object.items()) {
    if (base::EqualFold(name, key)) out.push_back(&value);
  }
  return out;
}

// A plain dotted IPv4 address that may be routed around the tunnel.
std::optional<std::string> UsableNode(const nlohmann::json& node) {
  for (const auto* text : Members(node, "IPv4")) {
    if (!text->is_string()) continue;
    auto addr = base::ParseAddr(text->get<std::string>());
    if (!addr || !addr->Is4() || !RelayAddressUsable(*addr)) continue;
    return addr->String() + "/32";
  }
  return std::nullopt;
}

}  // namespace

base::Result<std::vector<std::string>> RelayMapCIDRs(std::string_view document) {
  auto tree = base::json::Parse(document.substr(0, kRelayMapMaxBytes));
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  if (tree) {
    for (const auto* regions : Members(*tree, "Regions")) {
      if (!regions->is_object()) continue;
      for (const auto& [id, region] : regions->items()) {
        for (const auto* nodes : Members(region, "Nodes")) {
          if (!nodes->is_array()) continue;
          for (const auto& node : *nodes) {
            auto cidr = UsableNode(node);
            // insert reports false for a repeat, which keeps the first position of each address.
            if (cidr && seen.insert(*cidr).second) out.push_back(*cidr);
          }
        }
      }
    }
  }
  // A parse failure also ends here, with the same message as a map without usable nodes.
  if (out.empty()) return base::Fail(base::Error("the DERP map has no IPv4 nodes"));
  // Repeats are already gone, so only distinct addresses count toward the limit.
  if (out.size() > kRelayMapMaxNodes) {
    return base::Fail(base::Errorf("the DERP map lists {} IPv4 nodes, more than the {} accepted",
                                   out.size(), kRelayMapMaxNodes));
  }
  return out;
}

std::vector<std::string> BootstrapFallbackCIDRs() {
  return {"64.225.56.166/32",  "68.183.90.120/32",  "134.122.94.167/32", "144.202.67.195/32",
          "149.28.119.105/32", "165.22.33.71/32",   "178.62.44.132/32",  "192.73.252.134/32",
          "208.111.34.178/32", "216.128.144.130/32"};
}

std::vector<std::string> ControlplaneFallbackCIDRs() {
  std::vector<std::string> out;
  for (int host = 101; host <= 116; ++host) out.push_back(fmt::format("192.200.0.{}/32", host));
  return out;
}

}  // namespace trelm::overlay
