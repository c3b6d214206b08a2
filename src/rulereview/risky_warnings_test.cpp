/*
 * Checks that risky direct rules become complete warnings, including the quoting of the suggested
 * command, and that a missing configuration gives none.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "rulereview/risky_warnings.h"

namespace trelm::rulereview {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(RiskyRuleWarningsTest, OneWarningPerDistinctRiskyDirectRule) {
  config::Config configuration;
  // The second rule's "*.A.github.io" equals the first rule's a.github.io after normalising, so
  // only the first spelling warns. The proxy name and the address must stay silent.
  configuration.rules = {
      {.direct = {"a.github.io", "10.0.0.1", "example.com"}, .proxy = {"b.github.io"}},
      {.direct = {"*.A.github.io"}},
      {.direct = {"it's.pages.dev"}},
  };
  // A risky name among the shared rules must not produce a warning.
  configuration.SharedRules = {{.direct = {"c.github.io"}}};
  const std::string detail =
      " in the direct allowlist is a public cloud / open subdomain platform: anyone can register a subdomain under "
      "it and use one to expose your real IP";
  // The apostrophe in it's.pages.dev must be quoted for the shell in the hint but stay plain in
  // the detail.
  EXPECT_THAT(RiskyRuleWarnings(&configuration),
              ElementsAre(stats::Warning{.Name = "risky_direct_rule",
                                         .Severity = "warn",
                                         .Detail = "a.github.io" + detail,
                                         .Hint = "trelm direct rm 'a.github.io'"},
                          stats::Warning{.Name = "risky_direct_rule",
                                         .Severity = "warn",
                                         .Detail = "it's.pages.dev" + detail,
                                         .Hint = "trelm direct rm 'it'\\''s.pages.dev'"}));
  EXPECT_THAT(RiskyRuleWarnings(nullptr), IsEmpty());
}

}  // namespace
}  // namespace trelm::rulereview
