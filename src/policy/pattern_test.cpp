/*
 * Tables of raw patterns pin what the parser accepts, how it words its refusals, and which texts
 * share a coverage key. The same inputs run through ParseRulePattern, ValidateRulePattern and
 * CoverageKey, so the three cannot drift apart. The last test covers the separate check for direct
 * rules under hosting platforms.
 */
#include <gtest/gtest.h>

#include "policy/hazard.h"
#include "policy/pattern.h"

namespace trelm::policy {
namespace {

TEST(RulePatternTest, AcceptedPatternsAndTheirForms) {
  struct Case {
    const char* raw;
    const char* text;
    const char* key;
    bool cidr;
  } cases[] = {
      {" Example.COM. ", "example.com", "example.com", false},
      {"*.Example.com", "*.example.com", "example.com", false},
      {"a-b.x1.example.co", "a-b.x1.example.co", "a-b.x1.example.co", false},
      {"xn--fiqs8s.cn", "xn--fiqs8s.cn", "xn--fiqs8s.cn", false},
      {"10.1.2.3/8", "10.1.2.3/8", "10.0.0.0/8", true},
      {"10.1.2.3", "10.1.2.3", "10.1.2.3/32", true},
      {" 2001:DB8::1 ", "2001:db8::1", "2001:db8::1/128", true},
      {"2001:db8:1::5/32", "2001:db8:1::5/32", "2001:db8::/32", true},
      {"fe80::1%en0", "fe80::1", "fe80::1/128", true},
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4", "::ffff:1.2.3.4/128", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    auto pattern = ParseRulePattern(c.raw);
    ASSERT_TRUE(pattern.has_value()) << pattern.error().message();
    EXPECT_EQ(*pattern, (RulePattern{.Text = c.text, .Key = c.key, .CIDR = c.cidr}));
    EXPECT_EQ(ValidateRulePattern(c.raw).value_or("?"), c.text);
    EXPECT_EQ(CoverageKey(c.raw), c.key);
  }
}

TEST(RulePatternTest, RefusedPatternsWithTheirMessages) {
  const std::string neither = " is neither a domain, a *.domain, nor an IP/CIDR";
  const std::string blank = " contains whitespace or quotes — a domain has neither";
  struct Case {
    std::string raw;
    std::string message;
  } cases[] = {
      {"", "rule pattern is empty"},
      {"  \t", "rule pattern is empty"},
      {"...", "rule pattern is empty"},
      {" exa mple.com", "rule \" exa mple.com\"" + blank},
      {"a\tb.com", "rule \"a\\tb.com\"" + blank},
      {"it's.com", "rule \"it's.com\"" + blank},
      {"a\"b.com", "rule \"a\\\"b.com\"" + blank},
      {"localhost", "rule \"localhost\"" + neither},
      {"example.c", "rule \"example.c\"" + neither},
      {"example.123", "rule \"example.123\"" + neither},
      {"1.2.3.4.5", "rule \"1.2.3.4.5\"" + neither},
      {"-a.com", "rule \"-a.com\"" + neither},
      {"a-.com", "rule \"a-.com\"" + neither},
      {"a_b.com", "rule \"a_b.com\"" + neither},
      {"*.com", "rule \"*.com\"" + neither},
      {"a.*.com", "rule \"a.*.com\"" + neither},
      {"a..com", "rule \"a..com\"" + neither},
      {"*.*.a.com", "rule \"*.*.a.com\"" + neither},
      {"a.co-m", "rule \"a.co-m\"" + neither},
      {"*example.com", "rule \"*example.com\"" + neither},
      {"10.1.2.3/33", "rule \"10.1.2.3/33\"" + neither},
      {"10.1.2.0/024", "rule \"10.1.2.0/024\"" + neither},
      {"例子.com", "rule \"例子.com\"" + neither},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    auto pattern = ParseRulePattern(c.raw);
    ASSERT_FALSE(pattern.has_value());
    EXPECT_EQ(pattern.error().message(), c.message);
    EXPECT_EQ(ValidateRulePattern(c.raw).error().message(), c.message);
  }
}

TEST(RulePatternTest, CoverageKeyOfAnyText) {
  EXPECT_EQ(CoverageKey("*.Example.com."), CoverageKey("example.com"));
  EXPECT_EQ(CoverageKey("10.1.2.3/8"), CoverageKey("10.200.0.0/8"));
  EXPECT_NE(CoverageKey("10.0.0.0/8"), CoverageKey("10.0.0.0/16"));
  EXPECT_EQ(CoverageKey(" Not A Domain! "), "not a domain!");
  EXPECT_EQ(CoverageKey(""), "");
}

// A zone is dropped from a bare address but makes a block invalid, as the two fe80 texts show.
TEST(RuleCIDRTest, AddressesAndBlocksOnly) {
  EXPECT_EQ(RuleCIDR(" 10.1.2.3/8 ")->String(), "10.1.2.3/8");
  EXPECT_EQ(RuleCIDR("fe80::1%en0")->String(), "fe80::1/128");
  EXPECT_EQ(RuleCIDR("::ffff:1.2.3.4")->String(), "::ffff:1.2.3.4/128");
  for (const char* text : {"", "example.com", "10.1.2.3/", "fe80::1%en0/64", "1.2.3"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(RuleCIDR(text).has_value());
  }
}

TEST(DirectRuleHazardTest, PlatformSuffixesAndTheirSubdomains) {
  for (const char* pattern : {"bucket.oss-cn-hangzhou.aliyuncs.com", "*.Aliyuncs.COM.", "aliyuncs.com",
                              " me.github.io ", "x.s3.amazonaws.com", "site.pages.dev"}) {
    SCOPED_TRACE(pattern);
    DirectHazard hazard = DirectRuleHazard(pattern);
    EXPECT_TRUE(hazard.Hazard);
    EXPECT_EQ(hazard.Reason, kHazardReason);
    EXPECT_EQ(hazard.Suggestion, kHazardSuggestion);
    EXPECT_TRUE(DirectRisk(pattern));
  }
  // Suffixes match at label boundaries, so notaliyuncs.com is no subdomain of aliyuncs.com, and a
  // parent such as "io" is not covered by github.io. "*." loses its trailing dot first and becomes
  // "*", which matches nothing.
  for (const char* pattern : {"notaliyuncs.com", "example.com", "github.com", "io", "", "*.", "10.0.0.1"}) {
    SCOPED_TRACE(pattern);
    EXPECT_EQ(DirectRuleHazard(pattern), DirectHazard{});
    EXPECT_FALSE(DirectRisk(pattern));
  }
}

}  // namespace
}  // namespace trelm::policy
