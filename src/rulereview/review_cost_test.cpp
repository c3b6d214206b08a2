// The check for rules covered by their own list is defined rule by rule (a set of all the
// other rules asked about this one); the review answers it with one set per list. These
// tests hold the two to the same findings and time a large review.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <set>

#include "base/ip_addr.h"
#include "base/strings.h"
#include "rulereview/review.h"

namespace trelm::rulereview {
namespace {

std::string Norm(std::string_view rule) {
  std::string norm = base::ToLower(base::TrimSpace(rule));
  if (norm.starts_with("*.")) norm.erase(0, 2);
  if (norm.ends_with('.')) norm.pop_back();
  return norm;
}

// The definition: each kept rule asked of a fresh set of every other kept rule.
std::vector<std::string> CoveredByDefinition(const std::vector<std::string>& list) {
  std::vector<std::string> kept;
  std::set<std::string> seen;
  for (const std::string& raw : list) {
    const std::string_view trimmed = base::TrimSpace(raw);
    if (trimmed.empty() || base::ParsePrefix(trimmed) || base::ParseAddr(trimmed)) continue;
    const std::string norm = Norm(raw);
    if (!norm.empty() && seen.insert(norm).second) kept.push_back(raw);
  }
  std::vector<std::string> covered;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    std::vector<std::string> others = kept;
    others.erase(others.begin() + static_cast<std::ptrdiff_t>(i));
    if (auto by = route::NewDomainSet(others).MatchRule(Norm(kept[i]))) covered.push_back(kept[i] + " <- " + *by);
  }
  return covered;
}

std::vector<std::string> CoveredByReview(const std::vector<std::string>& list) {
  std::vector<std::string> covered;
  for (const Finding& finding : Review({.Direct = list}).Findings) {
    if (finding.Class == Class::ShadowedByUserRule) covered.push_back(finding.Rule + " <- " + finding.CoveredBy);
  }
  return covered;
}

TEST(ReviewCostTest, OneSetPerListFindsWhatTheRuleByRuleDefinitionFinds) {
  const std::vector<std::string> labels = {"a", "B", "c", "#x", "*", "", "xn--p1ai"};
  std::mt19937 random(7);
  for (int round = 0; round < 50; ++round) {
    std::vector<std::string> list;
    for (int i = 0; i < 40; ++i) {
      std::string rule;
      const int depth = 1 + static_cast<int>(random() % 4);
      for (int d = 0; d < depth; ++d) rule += (d ? "." : "") + labels[random() % labels.size()];
      switch (random() % 5) {
        case 0: rule = "*." + rule; break;
        case 1: rule += "."; break;
        case 2: rule = "  " + rule + " "; break;
        default: break;
      }
      list.push_back(rule);
    }
    SCOPED_TRACE(base::JoinStrings(list, " | "));
    EXPECT_EQ(CoveredByReview(list), CoveredByDefinition(list));
  }
}

TEST(ReviewCostTest, TwoThousandRulesOfEachKindAgainstAFullSizedChinaList) {
  std::vector<std::string> china;
  for (int i = 0; i < 120000; ++i) china.push_back("site" + std::to_string(i) + (i % 2 ? ".cn" : ".com"));
  Input input{.China = route::NewDomainSet(china), .ChinaSource = "list"};
  for (int i = 0; i < 2000; ++i) {
    input.Direct.push_back((i % 3 ? "www." : "") + std::string("site") + std::to_string(i * 7) + ".cn");
    input.Proxy.push_back("p" + std::to_string(i % 500) + ".site" + std::to_string(i % 40) + ".com");
  }
  const auto start = std::chrono::steady_clock::now();
  const Report report = Review(input);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  std::printf("review of 2,000 direct and 2,000 proxy rules against 120,000 China entries: %.1f ms\n",
              std::chrono::duration<double, std::milli>(elapsed).count());
  EXPECT_LT(elapsed, std::chrono::seconds(1));
  EXPECT_GT(report.ShadowedByBuiltinCount, 0);
}

}  // namespace
}  // namespace trelm::rulereview
