/*
 * Turns the configured bypass entries into the pf rules that reset everything else. RoutedAround
 * reduces the entries to unique prefixes, and Rules writes them into a table that both block lines
 * negate, so traffic to a listed prefix is not matched.
 */
#include "pfreset/rules.h"

#include <unordered_set>

#include <fmt/format.h>

#include "base/strings.h"
#include "policy/pattern.h"

namespace trelm::pfreset {

std::vector<base::IPPrefix> RoutedAround(const std::vector<std::string>& private_ranges,
                                         const std::vector<std::string>& server_bypass,
                                         const std::vector<std::string>& user_bypass) {
  std::vector<base::IPPrefix> out;
  std::unordered_set<base::IPPrefix> seen;
  for (const auto* group : {&private_ranges, &server_bypass, &user_bypass}) {
    for (const auto& entry : *group) {
      auto prefix = policy::RuleCIDR(entry);
      if (!prefix) continue;
      auto masked = prefix->Masked();
      // insert reports true only for a prefix not seen before, so the set filters while the vector
      // keeps the order. Only equal prefixes merge; one that lies inside another stays.
      if (seen.insert(masked).second) out.push_back(masked);
    }
  }
  return out;
}

std::string Rules(std::string_view device, const std::vector<base::IPPrefix>& prefixes) {
  std::vector<std::string> texts;
  texts.reserve(prefixes.size());
  for (const auto& prefix : prefixes) texts.push_back(prefix.String());
  std::string out = fmt::format("table <{}> persist {{ {} }}\n", kRoutedAroundTable,
                                base::JoinStrings(texts, ", "));
  // TCP is answered with a reset and UDP with an ICMP error, so senders fail at once instead of
  // timing out.
  out += fmt::format(
      "block return-rst out quick on {0} inet proto tcp from ({0}) to !<{1}> user != root\n",
      device, kRoutedAroundTable);
  out += fmt::format(
      "block return-icmp out quick on {0} inet proto udp from ({0}) to !<{1}> user != root\n",
      device, kRoutedAroundTable);
  return out;
}

}  // namespace trelm::pfreset
