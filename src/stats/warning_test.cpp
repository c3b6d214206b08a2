/*
 * Compares the whole JSON text of a Warning, so key order, escaping and left-out fields all count.
 * Both tests go through Json, which chains ToJson and base::json::Encode.
 */
#include <gtest/gtest.h>

#include "base/json_writer.h"
#include "stats/warning.h"

namespace trelm::stats {
namespace {

// A failed encoding marks the test as failed and gives an empty string, so the caller's comparison
// still runs.
std::string Json(const Warning& warning) {
  auto text = base::json::Encode(ToJson(warning));
  EXPECT_TRUE(text.has_value());
  return text.value_or("");
}

TEST(WarningTest, JsonKeysInOrderAndHintOmittedWhenEmpty) {
  EXPECT_EQ(Json({.Name = "n", .Severity = "warn", .Detail = "d <x>", .Hint = "h"}),
            R"({"name":"n","severity":"warn","detail":"d \u003cx\u003e","hint":"h"})");
  // An unset detail is still written as an empty string, unlike the hint.
  EXPECT_EQ(Json({.Name = "n", .Severity = "warn"}), R"({"name":"n","severity":"warn","detail":""})");
}

TEST(WarningTest, JsonWritesListsCountAndAppDetailsInOrder) {
  // The curl entry sets only its name: it keeps a zero connection count but has no bundle, while
  // Safari's uid of 0 is written out.
  const Warning warning{
      .Name = "stray_connections",
      .Severity = "warn",
      .Detail = "d",
      .Apps = {"Safari", "Mail"},
      .Count = 3,
      .AppDetails = {{.Name = "Safari", .Bundle = "/Applications/Safari.app", .Connections = 2,
                      .OutsideSince = 1765000000, .UID = 0},
                     {.Name = "curl"}},
      .Workers = {"dns-refresh"},
  };
  EXPECT_EQ(Json(warning),
            R"({"name":"stray_connections","severity":"warn","detail":"d","apps":["Safari","Mail"],"count":3,)"
            R"("app_details":[{"name":"Safari","bundle":"/Applications/Safari.app","connections":2,)"
            R"("outside_since":1765000000,"uid":0},{"name":"curl","connections":0}],"workers":["dns-refresh"]})");
}

}  // namespace
}  // namespace trelm::stats
