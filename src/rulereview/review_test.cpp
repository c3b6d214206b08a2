#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "rulereview/review.h"

namespace trelm::rulereview {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

Finding Risky(const std::string& rule) {
  return Finding{.Kind = "direct", .Rule = rule, .Class = Class::RiskyDirect, .Summary = std::string(kRiskyDirectSummary)};
}

TEST(ReviewTest, RiskyDirectRulesOncePerNormalisedFormInOrder) {
  Report report = Review({
      .Direct = {"  ", "10.0.0.0/8", "2001:db8::1", "fe80::1%en0", "Bucket.OSS-cn-hangzhou.aliyuncs.com.",
                 "example.com", "*.bucket.oss-cn-hangzhou.aliyuncs.com", "x.github.io", "X.GITHUB.IO", "*.",
                 "amazonaws.com"},
      .Proxy = {"proxied.github.io"},
  });
  EXPECT_THAT(report.Findings, ElementsAre(Risky("Bucket.OSS-cn-hangzhou.aliyuncs.com."), Risky("x.github.io"),
                                           Risky("amazonaws.com")));
  EXPECT_EQ(report.RiskyCount, 3);
}

TEST(ReviewTest, EmptyInputHasNoFindings) {
  Report report = Review({});
  EXPECT_THAT(report.Findings, IsEmpty());
  EXPECT_EQ(report.RiskyCount, 0);
}

TEST(ReviewTest, ClassNames) {
  EXPECT_EQ(String(Class::RiskyDirect), "risky_direct");
  EXPECT_EQ(String(Class::ShadowedByUserRule), "shadowed_by_user_rule");
  EXPECT_EQ(String(Class::OverriddenByOppositeKind), "overridden_by_opposite_kind");
  EXPECT_EQ(String(Class::ShadowedByBuiltinList), "shadowed_by_builtin_list");
  EXPECT_EQ(String(Class::Dead), "dead");
  EXPECT_EQ(String(static_cast<Class>(9)), "risky_direct");
}

}  // namespace
}  // namespace trelm::rulereview
