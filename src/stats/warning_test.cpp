#include <gtest/gtest.h>

#include "base/json_writer.h"
#include "stats/warning.h"

namespace trelm::stats {
namespace {

std::string Json(const Warning& warning) {
  auto text = base::json::Encode(ToJson(warning));
  EXPECT_TRUE(text.has_value());
  return text.value_or("");
}

TEST(WarningTest, JsonKeysInOrderAndHintOmittedWhenEmpty) {
  EXPECT_EQ(Json({.Name = "n", .Severity = "warn", .Detail = "d <x>", .Hint = "h"}),
            R"({"name":"n","severity":"warn","detail":"d \u003cx\u003e","hint":"h"})");
  EXPECT_EQ(Json({.Name = "n", .Severity = "warn"}), R"({"name":"n","severity":"warn","detail":""})");
}

}  // namespace
}  // namespace trelm::stats
