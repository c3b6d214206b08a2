/*
 * Checks SetRouterMode against a real file, comparing the whole rewritten text, and against a path
 * that does not exist. The first test fixes the masking, the order of keys and the flow style of
 * the list; the second shows that bad networks are refused before the configuration is opened.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "setup/egress.h"

namespace trelm::setup {
namespace {

// The router block holds an extra key, which none of the expected results keep: the whole block is
// removed and a new one is appended after mode.
constexpr char kFile[] = "# home\nserver: trelm://AAAA\nrouter:\n  lan_cidrs: [192.168.1.0/24]\n  extra: 1\nglobal: true\n";

TEST(SetRouterMode, StoresMaskedIPv4NetworksInOneFlowLine) {
  const struct {
    const char* name;
    std::vector<std::string> lan;
    std::string want;
  } cases[] = {
      {"masked", {" 10.0.0.5/8 "}, "# home\nserver: trelm://AAAA\nglobal: true\nmode: router\nrouter:\n    lan_cidrs: [10.0.0.0/8]\n"},
      {"duplicates kept in order", {"192.168.8.7/24", "10.1.0.0/16", "192.168.8.0/24"},
       "# home\nserver: trelm://AAAA\nglobal: true\nmode: router\nrouter:\n"
       "    lan_cidrs: [192.168.8.0/24, 10.1.0.0/16, 192.168.8.0/24]\n"},
      {"no network removes router", {}, "# home\nserver: trelm://AAAA\nglobal: true\nmode: router\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::TempDir dir;
    const std::string path = dir.Join("config.yaml");
    ASSERT_TRUE(base::WriteFileAtomic(path, kFile));
    auto set = SetRouterMode(path, c.lan);
    ASSERT_TRUE(set) << set.error().message();
    EXPECT_EQ(base::ReadFile(path).value(), c.want);
  }
}

TEST(SetRouterMode, RefusesNonIPv4NetworksBeforeReadingTheFile) {
  // The first case has a valid network ahead of the bad one, so checking just the first entry
  // would not pass. The last is refused by its count, though each of its networks is valid.
  const struct {
    std::vector<std::string> lan;
    std::string message;
  } cases[] = {
      {{"10.0.0.0/8", "fd00::/8"}, "--lan \"fd00::/8\" is not an IPv4 network like 192.168.8.0/24"},
      {{"::ffff:192.168.1.0/120"}, "--lan \"::ffff:192.168.1.0/120\" is not an IPv4 network like 192.168.8.0/24"},
      {{" garbage "}, "--lan \"garbage\" is not an IPv4 network like 192.168.8.0/24"},
      {{"192.168.1.1"}, "--lan \"192.168.1.1\" is not an IPv4 network like 192.168.8.0/24"},
      {std::vector<std::string>(1000, "10.0.0.0/8"), "--lan takes at most 64 networks, got 1000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // No file at all: a read would fail with "reading the config".
    auto refused = SetRouterMode("/nonexistent/config.yaml", c.lan);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), c.message);
  }
}

}  // namespace
}  // namespace trelm::setup
