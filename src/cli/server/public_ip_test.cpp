#include "cli/server/public_ip.h"

#include <gtest/gtest.h>

#include "cli/release/release_site_fixture_test.h"

namespace trelm::cli {
namespace {

// The services are asked in order until one answers with an address; what is not an address,
// a failed request and an unreachable service are passed over.
TEST(PublicIP, FirstServiceThatAnswersWithAnAddress) {
  testing::releaseSiteServer site;
  site.Serve("v4", {.body = " 198.51.100.4\n"});
  site.Serve("v6", {.body = "2001:db8::7"});
  site.Serve("words", {.body = "your address is 198.51.100.4"});
  site.Serve("long", {.body = std::string(100, '1')});
  site.Serve("missing", {.status = 404, .body = "203.0.113.1"});
  httpClient client = publicIPClient();
  client.protocols = "http";
  const std::string base = site.Base() + "/";
  const std::string closed = "http://127.0.0.1:1/";
  struct Case {
    std::vector<std::string> paths;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{"v4"}, "198.51.100.4"},
      {{"v6"}, "2001:db8::7"},
      {{"words", "long", "missing", "v4"}, "198.51.100.4"},
      {{"words", "long"}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> urls = {closed};
    for (const auto& path : c.paths) urls.push_back(base + path);
    SCOPED_TRACE(::testing::PrintToString(c.paths));
    EXPECT_EQ(detectPublicIPWith(urls, client), c.want);
  }
}

}  // namespace
}  // namespace trelm::cli
