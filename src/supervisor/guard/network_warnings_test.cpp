/*
 * Checks that the routed-around function reads the server bypass anew at each call, puts the user
 * bypass behind it and drops an entry that does not parse.
 */
#include "supervisor/guard/network_warnings.h"

#include <gtest/gtest.h>

namespace trelm::supervisor {
namespace {

TEST(RoutedAroundForGuard, ServerBypassAskedOnEveryCallThenUserBypassUnmasked) {
  std::vector<std::string> server = {"203.0.113.7/32"};
  auto routed = RoutedAroundForGuard([&] { return server; },
                                     {"198.51.100.9/24", "not a prefix", "203.0.113.7"});
  auto texts = [&] {
    std::vector<std::string> out;
    for (const auto& prefix : routed()) out.push_back(prefix.String());
    return out;
  };
  EXPECT_EQ(texts(), (std::vector<std::string>{"203.0.113.7/32", "198.51.100.9/24",
                                               "203.0.113.7/32"}));
  // The lambda captured server by reference, so this assignment reaches the next call, where the
  // bare address reads as a /32.
  server = {"192.0.2.1"};
  EXPECT_EQ(texts().front(), "192.0.2.1/32");
  // Without a runtime state only the user bypass counts.
  EXPECT_EQ(RoutedAroundForGuard({}, {"192.0.2.0/24"})().size(), 1u);
}

}  // namespace
}  // namespace trelm::supervisor
