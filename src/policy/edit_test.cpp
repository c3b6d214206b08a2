/*
 * These tests hand a configuration text and a Request to Apply, then check the edited text, the
 * Changed flag or the refusal. Most start from kConfig, whose comments, mixed entries and trailing
 * keys show whether an edit disturbs its surroundings; the others build a small document on top of
 * kServer. Successful edits go through MustEdit, which parses the result again, and RulesOf reads
 * the rules back as the configuration loader sees them. Exact text comparisons pin the layout,
 * while the parsed rules pin the meaning.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>

#include "base/cpu_time.h"
#include "config/config.h"
#include "policy/edit.h"
#include "yaml/line_diff_testing.h"

namespace trelm::policy {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;

// The shortest document that parses as a configuration. Without a server link config::Parse fails,
// so tests that build their own document put this line first.
constexpr const char* kServer = "server: ss://YWVzLTI1Ni1nY206cGFzcw@example.net:8388\n";

// Spacing and comments matter here, since several tests compare whole lines or the whole text. The
// first entry holds both a direct and a proxy list, the second only a single proxy item, and the
// third only a via rule, so an edit can shrink a list, empty an entry or leave one alone.
constexpr const char* kConfig =
    "# trelm client configuration\n"
    "server: ss://YWVzLTI1Ni1nY206cGFzcw@example.net:8388   # main link\n"
    "killswitch: true\n"
    "\n"
    "rules:\n"
    "  # work first\n"
    "  - direct:\n"
    "      - intranet.example.cn   # office\n"
    "      - 192.168.50.0/24\n"
    "    proxy:\n"
    "      - example.com\n"
    "      - 10.0.0.0/8\n"
    "  - proxy:\n"
    "      - '*.google.com'   # search\n"
    "  - via: office\n"
    "    cidr:\n"
    "      - 10.84.0.0/16\n"
    "\n"
    "egress:\n"
    "  - name: office\n"
    "    socks5: 127.0.0.1:1080\n"
    "# last words\n"
    "dns:\n"
    "  china: 223.5.5.5\n";

using yaml::testing::LineDiff;

// The edited document, which must have changed and must parse as a configuration.
std::string MustEdit(const std::string& document, const Request& request) {
  // ASSERT macros need a function returning void, so this helper records failures with EXPECT and
  // returns by hand. The streamed messages are evaluated only when their check fails, so error()
  // is not called on a success.
  auto edited = Apply(document, request);
  EXPECT_TRUE(edited.has_value()) << edited.error().message();
  // Returning the input keeps the test running without reading a missing value; the failure is
  // already recorded above.
  if (!edited) return document;
  EXPECT_TRUE(edited->Changed);
  auto parsed = config::Parse(edited->Document);
  EXPECT_TRUE(parsed.has_value()) << parsed.error().message();
  return edited->Document;
}

// A document that does not parse gives an empty list, so a size check in the caller reports it.
std::vector<config::Rule> RulesOf(const std::string& document) {
  auto parsed = config::Parse(document);
  return parsed ? parsed->rules : std::vector<config::Rule>{};
}

TEST(ApplyTest, EditsChangeOnlyTheirLines) {
  struct Case {
    const char* name;
    Request request;
    std::vector<std::string> diff;
  } cases[] = {
      {"direct add goes to the first entry",
       {.Mode = "direct", .Add = {" Shop.Example.CN. ", "*.Lan.Example"}},
       {"+      - shop.example.cn", "+      - '*.lan.example'"}},
      {"proxy add", {.Mode = "proxy", .Add = {"2001:DB8::1"}}, {"+      - 2001:db8::1"}},
      {"direct remove by coverage key", {.Mode = "direct", .Remove = {"*.Intranet.example.cn."}},
       {"-      - intranet.example.cn   # office"}},
      {"block removed by its masked key", {.Mode = "direct", .Remove = {"192.168.50.77/24"}},
       {"-      - 192.168.50.0/24"}},
      {"last item takes its entry along", {.Mode = "proxy", .Remove = {"google.com"}},
       {"-  - proxy:", "-      - '*.google.com'   # search"}},
      {"a proxy add takes the rule out of the direct list",
       {.Mode = "proxy", .Add = {"intranet.example.cn"}},
       {"-      - intranet.example.cn   # office", "+      - intranet.example.cn"}},
      {"remove and add at once", {.Mode = "proxy", .Add = {"example.org"}, .Remove = {"example.com"}},
       {"-      - example.com", "+      - example.org"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The comparison ignores order, so a case need not say whether the removed or the added line
    // comes first in the diff.
    EXPECT_THAT(LineDiff(kConfig, MustEdit(kConfig, c.request)), UnorderedElementsAreArray(c.diff));
  }
}

TEST(ApplyTest, DirectAddOfTheSameKeyMovesTheProxyRule) {
  std::string edited = MustEdit(kConfig, {.Mode = "direct", .Add = {"Example.com", "10.0.0.0/8"}});
  auto rules = RulesOf(edited);
  ASSERT_EQ(rules.size(), 3u);
  EXPECT_THAT(rules[0].direct, ElementsAre("intranet.example.cn", "192.168.50.0/24", "example.com", "10.0.0.0/8"));
  EXPECT_THAT(rules[0].proxy, IsEmpty());
  // In kConfig the direct items end right where this proxy key begins. Replacing the three lines
  // with the two items therefore yields the whole expected document, including the untouched
  // comments.
  const std::string moved_from = "    proxy:\n      - example.com\n      - 10.0.0.0/8\n";
  std::string wanted = kConfig;
  wanted.replace(wanted.find(moved_from), moved_from.size(), "      - example.com\n      - 10.0.0.0/8\n");
  EXPECT_EQ(edited, wanted);
}

TEST(ApplyTest, RefusedDirectRulesCoveredByAProxyRule) {
  struct Case {
    const char* add;
    const char* rule;
    const char* covering;
  } cases[] = {
      {"a.example.com", "a.example.com", "example.com"},
      {"*.Maps.google.com", "*.maps.google.com", "*.google.com"},
      {"10.1.0.0/16", "10.1.0.0/16", "10.0.0.0/8"},
      {"10.9.9.9", "10.9.9.9", "10.0.0.0/8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.add);
    // A valid add comes first, so the case also shows that one refused pattern fails the whole
    // request.
    auto edited = Apply(kConfig, {.Mode = "direct", .Add = {"ok.example.cn", c.add}});
    ASSERT_FALSE(edited.has_value());
    EXPECT_TRUE(base::Is(edited.error(), ErrCoveredByOppositeMode));
    const CoveredError* covered = base::As<CoveredError>(edited.error());
    // ASSERT stops here on a missing payload, before the next lines dereference the pointer.
    ASSERT_NE(covered, nullptr);
    EXPECT_EQ(covered->Rule, c.rule);
    EXPECT_EQ(covered->Covering, c.covering);
  }
  auto edited = Apply(kConfig, {.Mode = "direct", .Add = {"a.example.com"}});
  EXPECT_EQ(edited.error().message(),
            "rule is already covered by the opposite mode: direct rule \"a.example.com\" can never take effect "
            "because the proxy rule \"example.com\" already covers it, and trelm consults proxy rules before direct "
            "ones (there is no most-specific-wins). Remove or narrow that proxy rule first: trelm proxy rm "
            "example.com");
}

TEST(ApplyTest, ProxyAddsAreNeverRefusedForCoverage) {
  std::string edited = MustEdit(kConfig, {.Mode = "proxy", .Add = {"sub.intranet.example.cn", "192.168.50.1"}});
  auto rules = RulesOf(edited);
  EXPECT_THAT(rules[0].direct, ElementsAre("intranet.example.cn", "192.168.50.0/24"));
  EXPECT_THAT(rules[0].proxy, ElementsAre("example.com", "10.0.0.0/8", "sub.intranet.example.cn", "192.168.50.1"));
}

// The refusal quotes the pattern as typed, capitals included, while the accepted rule is written
// in lower case. The last edit adds the same host as a proxy rule without AllowRisk, since the
// hazard check concerns direct rules alone.
TEST(ApplyTest, RiskyDirectRulesNeedAllowRisk) {
  auto refused = Apply(kConfig, {.Mode = "direct", .Add = {"Bucket.S3.amazonaws.com"}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(base::Is(refused.error(), ErrRiskyDirect));
  EXPECT_EQ(refused.error().message(),
            "risky direct rule: direct policy for \"Bucket.S3.amazonaws.com\" is risky; require allow_risk");

  std::string allowed = MustEdit(kConfig, {.Mode = "direct", .Add = {"Bucket.S3.amazonaws.com"}, .AllowRisk = true});
  EXPECT_THAT(RulesOf(allowed)[0].direct, ElementsAre("intranet.example.cn", "192.168.50.0/24", "bucket.s3.amazonaws.com"));
  MustEdit(kConfig, {.Mode = "proxy", .Add = {"bucket.s3.amazonaws.com"}});
}

// Mode is compared exactly, so "Direct" is refused. For documents that do not parse, the expected
// text is taken from config::Parse itself: Apply must pass the parser's message on unchanged, and
// a new wording there needs no change here.
TEST(ApplyTest, RequestAndDocumentFailures) {
  struct Case {
    const char* name;
    std::string document;
    Request request;
    std::string message;
  } cases[] = {
      {"bad mode", kConfig, {.Mode = "Direct", .Add = {"a.cn"}}, "mode must be direct or proxy"},
      {"nothing asked", kConfig, {.Mode = "proxy"}, "add or remove is required"},
      {"bad pattern", kConfig, {.Mode = "proxy", .Add = {"a.cn", "bad name.cn"}},
       "invalid rule pattern: rule \"bad name.cn\" contains whitespace or quotes — a domain has neither"},
      {"configuration without a link", "killswitch: true\n", {.Mode = "proxy", .Add = {"a.cn"}},
       config::Parse("killswitch: true\n").error().message()},
      {"rules as a mapping", std::string(kServer) + "rules:\n  direct: [a.cn]\n", {.Mode = "proxy", .Add = {"a.cn"}},
       config::Parse(std::string(kServer) + "rules:\n  direct: [a.cn]\n").error().message()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto edited = Apply(c.document, c.request);
    ASSERT_FALSE(edited.has_value());
    EXPECT_EQ(edited.error().message(), c.message);
  }
  // Callers tell a bad pattern apart by its sentinel, so the identity is checked as well as the
  // message.
  auto invalid = Apply(kConfig, {.Mode = "direct", .Add = {"-x.cn"}});
  ASSERT_FALSE(invalid.has_value());
  EXPECT_TRUE(base::Is(invalid.error(), ErrInvalidPattern));
  EXPECT_THAT(config::Parse("rules: {}\n").error().message(), HasSubstr("yaml: "));
}

// None of these requests alters the rule set. The two added spellings share the key of a listed
// rule, a removal looks only in the list of its own mode, and a listed rule that is both added and
// removed stays. Comparing with kConfig byte for byte also rules out a rewrite that merely means
// the same.
TEST(ApplyTest, NothingToChangeGivesTheInputBack) {
  for (const Request& request : {Request{.Mode = "direct", .Add = {"INTRANET.example.cn", "*.intranet.example.cn"}},
                                 Request{.Mode = "proxy", .Remove = {"not-listed.example"}},
                                 Request{.Mode = "direct", .Remove = {"example.com"}},
                                 Request{.Mode = "direct", .Add = {"192.168.50.0/24"}, .Remove = {"192.168.50.0/24"}},
                                 Request{.Mode = "proxy", .Add = {"10.0.0.0/8"}, .Remove = {"10.0.0.0/8"}}}) {
    auto edited = Apply(kConfig, request);
    ASSERT_TRUE(edited.has_value()) << edited.error().message();
    EXPECT_FALSE(edited->Changed);
    EXPECT_EQ(edited->Document, kConfig);
  }
  // Removing from a document without a rules key must not create an empty one.
  std::string no_rules = std::string(kServer) + "# the end\n";
  auto edited = Apply(no_rules, {.Mode = "proxy", .Remove = {"a.cn"}});
  ASSERT_TRUE(edited.has_value());
  EXPECT_FALSE(edited->Changed);
  EXPECT_EQ(edited->Document, no_rules);
}

// All four starting points end in the same text. "a.cn" and "A.CN." share a key, so one item is
// written. In the last document the add moves a.cn out of the proxy list, which leaves nothing of
// the old entry, and the new one is written in block style although the old list was in flow
// style.
TEST(ApplyTest, MissingOrEmptyRulesGetOneEntry) {
  const std::string wanted = "rules:\n  - direct:\n      - a.cn\n      - 10.0.0.0/8\n";
  for (const char* rules : {"", "rules:\n", "rules: []\n", "rules:\n  - proxy: [a.cn]\n"}) {
    SCOPED_TRACE(rules);
    std::string document = std::string(kServer) + rules;
    std::string edited = MustEdit(document, {.Mode = "direct", .Add = {"a.cn", "A.CN.", "10.0.0.0/8"}});
    EXPECT_EQ(edited, std::string(kServer) + wanted);
  }
}

// The new key follows the last setting and keeps that line's own comment in place; the comment at
// the end of the file stays at the end.
TEST(ApplyTest, NewRulesKeyGoesAfterTheLastKey) {
  std::string document = std::string(kServer) + "killswitch: true  # on\n# trailing comment\n";
  EXPECT_EQ(MustEdit(document, {.Mode = "proxy", .Add = {"b.com"}}),
            std::string(kServer) + "killswitch: true  # on\nrules:\n  - proxy:\n      - b.com\n# trailing comment\n");
}

// A key with nothing after it is null in YAML, not an empty sequence. The add must fill that key
// instead of writing a second direct key beside it.
TEST(ApplyTest, NullListsAreEditedAsEmptyOnes) {
  std::string document = std::string(kServer) + "rules:\n  - direct:\n    proxy: [b.com]\n";
  EXPECT_EQ(MustEdit(document, {.Mode = "direct", .Add = {"a.cn"}}),
            std::string(kServer) + "rules:\n  - direct:\n      - a.cn\n    proxy: [b.com]\n");
}

// In the second edit a.cn moves to proxy, which empties the direct list, so the key and its
// separating comma both go. What remains must still be a valid one-line flow sequence with its
// comment.
TEST(ApplyTest, FlowStyleRulesStayFlow) {
  std::string document = std::string(kServer) + "rules: [{direct: [a.cn], proxy: [b.com]}]  # compact\n";
  EXPECT_EQ(MustEdit(document, {.Mode = "direct", .Add = {"c.cn"}}),
            std::string(kServer) + "rules: [{direct: [a.cn, c.cn], proxy: [b.com]}]  # compact\n");
  EXPECT_EQ(MustEdit(document, {.Mode = "proxy", .Add = {"a.cn"}}),
            std::string(kServer) + "rules: [{proxy: [b.com, a.cn]}]  # compact\n");
}

// The first entry receives the new list even though it is a via rule and a later entry already has
// a direct list. The parsed check shows that via survives beside the added proxy key.
TEST(ApplyTest, AppendsTheModeListToTheFirstEntry) {
  std::string document = std::string(kServer) + "rules:\n  - via: office\n    cidr: [10.84.0.0/16]\n  - direct: [a.cn]\n"
                         "egress:\n  - name: office\n    socks5: 127.0.0.1:1080\n";
  std::string edited = MustEdit(document, {.Mode = "proxy", .Add = {"b.com"}});
  EXPECT_THAT(LineDiff(document, edited), ElementsAre("+    proxy:", "+      - b.com"));
  auto rules = RulesOf(edited);
  EXPECT_EQ(rules[0].via, "office");
  EXPECT_THAT(rules[0].proxy, ElementsAre("b.com"));
}

TEST(ApplyTest, ThousandsOfRulesAreRemovedAndAddedInOneEdit) {
  // 10,000 direct rules, every other one removed and 5,000 new ones added: each must not
  // cost a re-read of the whole document (that took seconds for 5,000).
  constexpr int kRules = 5000;
  std::string document = std::string(kServer) + "rules:\n  - direct:\n";
  Request request{.Mode = "direct"};
  for (int i = 0; i < kRules; ++i) {
    document += "      - keep" + std::to_string(i) + ".example\n      - drop" + std::to_string(i) + ".example\n";
    request.Remove.push_back("drop" + std::to_string(i) + ".example");
    request.Add.push_back("new" + std::to_string(i) + ".example");
  }
  std::string edited;
  // CPU time rather than elapsed time keeps a busy machine from failing the limit. Building the
  // document and the request stays outside the measurement, while the parse inside MustEdit is
  // part of it.
  EXPECT_LT(base::CpuTimeOf([&] { edited = MustEdit(document, request); }), std::chrono::seconds(2));
  auto rules = RulesOf(edited);
  ASSERT_EQ(rules.size(), 1u);
  ASSERT_EQ(rules[0].direct.size(), std::size_t{2 * kRules});
  // With every drop line gone the kept rules close up in their old order, so indices 0 to 4999
  // hold keep0 to keep4999 and the added rules follow from index 5000 in request order.
  EXPECT_EQ(rules[0].direct[1], "keep1.example");
  EXPECT_EQ(rules[0].direct[kRules - 1], "keep4999.example");
  EXPECT_EQ(rules[0].direct[kRules], "new0.example");
  EXPECT_EQ(rules[0].direct.back(), "new4999.example");
}

}  // namespace
}  // namespace trelm::policy
