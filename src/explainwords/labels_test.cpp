#include "explainwords/labels.h"

#include <gtest/gtest.h>

namespace trelm::explainwords {
namespace {

// A rule's address form reads like its domain form, a shared rule says it came from the fleet,
// and a source this build does not know is shown rather than hidden.
TEST(SourceLabel, NamesEachSourceFamilyAndShowsAnUnknownOneAsItIs) {
  const struct {
    std::string_view source;
    std::string_view label;
  } cases[] = {
      {"user_direct", "your direct rule"},
      {"user_direct_ip", "your direct rule"},
      {"user_proxy_ip", "your proxy rule"},
      {"shared_direct_ip", "a shared direct rule (pushed to this device; your own rules come first)"},
      {"udp_proxy_fallback", "the dedicated UDP transport is unhealthy, falling back to the main one"},
      {"", "(unnamed)"},
      {"user_direct ", "user_direct "},
      {"USER_DIRECT", "USER_DIRECT"},
      {"router_v9", "router_v9"},
  };
  for (const auto& c : cases) EXPECT_EQ(SourceLabel(c.source), c.label) << '"' << c.source << '"';
}

}  // namespace
}  // namespace trelm::explainwords
