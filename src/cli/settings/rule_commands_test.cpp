/*
 * Checks the wording of rule listings, changes, refusals and presets, and the JSON sent for them.
 * Text builders are called directly with hand-made changes and replies, while the list, edit and
 * apply commands run against a fake Guardian with scripted answers. Refusals are tested both ways:
 * from a constructed error, and from a 400 reply that passes through the real client. Many
 * expectations compare the full text, so a change of wording in the commands has to be made here
 * as well.
 */
#include "cli/settings/rule_commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "base/file.h"
#include "cli/testing/fake_socket_server.h"
#include "guardianapi/client.h"

namespace trelm::cli {
namespace {

using testing::HasSubstr;

// The order of the members matters: server takes its socket path from dir, so dir must be
// constructed first. Destruction runs in reverse, so the server goes away before its directory
// does.
struct Guardian {
  base::TempDir dir;
  fakes::FakeSocketServer server{dir.Join("guardian.sock")};
  std::ostringstream out;
};

// Builds the kind of error ruleChangeError looks into: a general message with an HTTPError
// attached as detail. The message shows up in a test when the code is not one with its own
// wording.
base::Error refusal(std::string code, std::string blocked_by = "") {
  base::Error err("Guardian /v1/rules returned 400");
  return err.WithDetail(guardianapi::HTTPError{
      .Status = 400, .Code = std::move(code), .BlockedBy = std::move(blocked_by)});
}

TEST(ListRules, EmptyAndFilledLists) {
  Guardian g;
  g.server.OnJSON("GET /v1/rules", 200, {R"({"direct":["a.com","*.b.org"],"proxy":[]})"});
  ASSERT_TRUE(listRules(base::Context::Background(), g.server.Path(), "direct", g.out));
  // The same scripted reply serves both calls. Its two direct patterns give a counted heading, and
  // its empty proxy array gives the sentence for an empty list.
  ASSERT_TRUE(listRules(base::Context::Background(), g.server.Path(), "proxy", g.out));
  EXPECT_EQ(g.out.str(),
            "direct allowlist (2):\n  a.com\n  *.b.org\nThe forced-tunnel list is empty.\n");
}

TEST(RuleChangeText, ChangedAndNothingChanged) {
  const guardianapi::RuleChange add{.Action = "add", .Kind = "direct", .Patterns = {"a.com"}};
  const guardianapi::RuleChange remove{
      .Action = "remove", .Kind = "proxy", .Patterns = {"a.com", "b.com"}};
  // An empty reply has no Changed value and no restart flag, so it must read as a change applied
  // at once.
  EXPECT_EQ(ruleChangeText(add, {}),
            "✅ added to the direct allowlist: a.com\n  Applied without a reconnect (the tunnel was "
            "not interrupted).\n");
  EXPECT_EQ(ruleChangeText(remove, {.RequiresRestart = true, .Changed = true}),
            "✅ removed from the forced-tunnel list: a.com b.com\n  Saved. trelm is not running "
            "right now, so it takes effect the next time protection is turned on.\n");
  EXPECT_EQ(ruleChangeText(add, {.Changed = false}),
            "• Nothing changed: a.com is already in the direct allowlist.\n");
  // Two patterns call for "are", where the single one above takes "is".
  EXPECT_EQ(ruleChangeText(remove, {.Changed = false}),
            "• Nothing changed: a.com b.com are not in the forced-tunnel list.\n");
}

TEST(RuleChangeError, EachCode) {
  std::ostringstream out;
  const guardianapi::RuleChange change{
      .Action = "add", .Kind = "direct", .Patterns = {"mine.s3.amazonaws.com", "example.com"}};
  EXPECT_EQ(ruleChangeError(refusal("rules_invalid_pattern"), out, change).message(),
            "nothing was changed: a rule must be a domain, *.domain, IP or CIDR (no spaces, quotes "
            "or URLs)");
  EXPECT_EQ(
      ruleChangeError(refusal("rules_covered_by_proxy", "*.example.com"), out, change).message(),
      "nothing was added: the proxy rule *.example.com already covers it, and trelm checks "
      "proxy rules before direct ones, so the direct rule could never take effect. Remove or "
      "narrow that proxy rule first: trelm proxy rm *.example.com");
  // The first two refusals write nothing to the stream. Checking that here also makes sure the
  // later comparison sees the warnings of the risky refusal alone.
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(ruleChangeError(refusal("rules_risky_direct"), out, change).message(),
            "nothing was added: it matches the risk list; add --force if you really want it");
  // Of the two patterns in the change just the bucket host carries a warning, so example.com must
  // add no line. The expected text is built with directRuleRisk, and the check after it fixes how
  // the warning begins.
  EXPECT_EQ(out.str(), directRuleRisk("mine.s3.amazonaws.com") + "  (mine.s3.amazonaws.com)\n");
  EXPECT_THAT(out.str(), testing::StartsWith("⚠ Anyone can register a subdomain"));
  // A code without its own wording keeps the original message.
  EXPECT_EQ(ruleChangeError(refusal("other"), out, change).message(),
            "Guardian /v1/rules returned 400");
}

TEST(DirectRuleRisk, OnlyHostingPlatforms) {
  EXPECT_EQ(directRuleRisk("example.com"), "");
  EXPECT_THAT(directRuleRisk("*.github.io"),
              HasSubstr("Add --force if you really control that host."));
}

TEST(EditRules, SendsTheChangeAndRefusesAnEmptyOne) {
  Guardian g;
  g.server.OnJSON("POST /v1/rules", 200, {R"({"direct":["a.com"],"changed":true})"});
  ASSERT_TRUE(editRules(base::Context::Background(), g.server.Path(), "direct", true, {"a.com"},
                        true, g.out));
  // An addition passes force on, whereas the removal below is also called with true and its body
  // must contain no force field.
  EXPECT_EQ(g.server.Bodies().back(),
            R"({"action":"add","kind":"direct","patterns":["a.com"],"force":true})");
  ASSERT_TRUE(editRules(base::Context::Background(), g.server.Path(), "proxy", false, {"a.com"},
                        true, g.out));
  EXPECT_EQ(g.server.Bodies().back(), R"({"action":"remove","kind":"proxy","patterns":["a.com"]})");
  EXPECT_EQ(
      editRules(base::Context::Background(), g.server.Path(), "direct", true, {}, false, g.out)
          .error()
          .message(),
      "at least one domain is required, for example: trelm direct add amazon.com");
  // The example names both the kind and the verb, so direct with add and proxy with rm are each
  // checked.
  EXPECT_EQ(
      editRules(base::Context::Background(), g.server.Path(), "proxy", false, {}, false, g.out)
          .error()
          .message(),
      "at least one domain is required, for example: trelm proxy rm amazon.com");
}

// Here the code has to survive the trip from the JSON reply through the client's error to
// ruleChangeError. The safe-listed order of output is one warning for x.github.io and nothing for
// example.com.
TEST(EditRules, ARiskyPatternPrintsItsWarningBeforeTheError) {
  Guardian g;
  g.server.OnJSON("POST /v1/rules", 400, {R"({"error":"risky","code":"rules_risky_direct"})"});
  auto refused = editRules(base::Context::Background(), g.server.Path(), "direct", true,
                           {"example.com", "x.github.io"}, false, g.out);
  ASSERT_FALSE(refused);
  EXPECT_EQ(g.out.str(), directRuleRisk("x.github.io") + "  (x.github.io)\n");
}

TEST(Presets, ListShowAndLookup) {
  const std::string listing = presetListText();
  EXPECT_EQ(listing.find("**"), std::string::npos);
  const auto all = preset::All();
  ASSERT_FALSE(all.empty());
  EXPECT_THAT(listing, testing::StartsWith(fmt::format("{:<10} ", all.front().Name)));
  // One newline for each preset means that no summary may contain a line break of its own.
  EXPECT_EQ(std::count(listing.begin(), listing.end(), '\n'), static_cast<long>(all.size()));

  // Blanks and capitals around a known name must not prevent the lookup.
  auto gaming = getPreset("  GAMING ");
  ASSERT_TRUE(gaming) << gaming.error().message();
  const std::string shown = presetShowText(*gaming);
  EXPECT_THAT(shown, testing::StartsWith("trelm preset: gaming\n  "));
  EXPECT_THAT(shown, HasSubstr("\n  Direct:\n    " + gaming->Direct.front() + "\n"));
  EXPECT_EQ(shown.find("**"), std::string::npos);

  // The names are collected from preset::All, so adding a preset does not break this test, but the
  // message has to keep the same order.
  std::vector<std::string> names;
  for (const auto& known : all) names.push_back(known.Name);
  EXPECT_EQ(getPreset(" Nope ").error().message(),
            "unknown preset \"nope\"; available: " + base::JoinStrings(names, ", "));
}

TEST(Presets, ApplyAndAlreadyInEffect) {
  Guardian g;
  auto gaming = getPreset("gaming");
  ASSERT_TRUE(gaming);
  // The replies are used in turn: the first apply sees a change, the second sees none. Both calls
  // must succeed, and just the first prints the line on how it was applied.
  g.server.OnJSON("POST /v1/rules", 200, {R"({"changed":true})", R"({"changed":false})"});
  ASSERT_TRUE(applyPreset(base::Context::Background(), g.server.Path(), g.out, *gaming));
  ASSERT_TRUE(applyPreset(base::Context::Background(), g.server.Path(), g.out, *gaming));
  EXPECT_EQ(g.out.str(),
            "✅ preset gaming applied.\n  Applied without a reconnect (the tunnel was not "
            "interrupted).\n• preset gaming is already in effect, nothing changed.\n");
  // The opening quote after the bracket shows that at least one pattern was sent.
  EXPECT_THAT(g.server.Bodies("POST /v1/rules").front(),
              testing::StartsWith(R"({"action":"add","kind":"direct","patterns":[")"));
}

}  // namespace
}  // namespace trelm::cli
