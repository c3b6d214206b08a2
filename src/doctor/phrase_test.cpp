/*
 * Pins how phrases render, how they travel through JSON, and how report lines carry them. Phrases
 * are built with Say or Raw, then compared as English text, as exact JSON, or after being read
 * back with ParsePhrase. The last tests add lines to a Report and check that ok lines lose their
 * hints and that empty parts stay out of the JSON.
 */
#include "doctor/phrase.h"

#include <gtest/gtest.h>

#include "base/json_writer.h"
#include "doctor/report.h"

namespace trelm::doctor {
namespace {

// An encoding error is returned as text, so it shows up in the failed comparison.
std::string Encoded(const base::json::Value& value) {
  auto text = base::json::Encode(value);
  return text ? *text : text.error().message();
}

TEST(PhraseString, PlaceholdersRenderOnlyWhenTheyNameAnArgument) {
  struct Case {
    Phrase phrase;
    std::string want;
  };
  // Without arguments the key is returned untouched. Otherwise a placeholder is replaced only if
  // it reads as an index below the argument count: with two arguments "{+1}" gives "b", while
  // "{-1}", "{}", "{x}" and "{2}" stay. The 20-digit index is over the 18-digit limit and stays
  // too.
  const std::vector<Case> cases = {
      {Say("waiting for {0}"), "waiting for {0}"},
      {Say("{0} and {1}", "a"), "a and {1}"},
      {Say("{1} before {0}", "a", "b"), "b before a"},
      {Say("{0}, again {0}", "a"), "a, again a"},
      {Say("ends in {", "a"), "ends in {"},
      {Say("open {0 never closed", "a"), "open {0 never closed"},
      {Say("{{0}", "a"), "{{0}"},
      {Say("{+1}", "a", "b"), "b"},
      {Say("{-1}", "a", "b"), "{-1}"},
      {Say("{} {x} {2}", "a", "b"), "{} {x} {2}"},
      {Say("{99999999999999999999}", "a"), "{99999999999999999999}"},
      {Say("{0} — {1}", Say("network recovery {0} at stage {1} (attempt {2})", "failed", "unknown", 0),
           "recovery_unavailable"),
       "network recovery failed at stage unknown (attempt 0) — recovery_unavailable"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.phrase.String(), c.want) << c.phrase.Key;
}

TEST(PhraseSay, NumbersAreDecimalTextsAndPhrasesNest) {
  const std::int64_t minus = -42;
  // The largest unsigned 64-bit value, which would come out wrong if numbers passed through a
  // signed type.
  const std::uint64_t big = 18446744073709551615ULL;
  const Phrase phrase = Say("{0} {1} {2} {3}", 0, minus, big, Say("inner {0}", std::string("x")));
  // Fatal, because the lines below index into Args.
  ASSERT_EQ(phrase.Args.size(), 4U);
  EXPECT_EQ(phrase.Args[0], PhraseArg::Of(std::string("0")));
  EXPECT_EQ(phrase.Args[1].Text, "-42");
  EXPECT_EQ(phrase.Args[2].Text, "18446744073709551615");
  ASSERT_NE(phrase.Args[3].Nested, nullptr);
  EXPECT_EQ(phrase.String(), "0 -42 18446744073709551615 inner x");
  EXPECT_TRUE(Say("no arguments").Args.empty());
}

TEST(PhraseRaw, AnEmptyTextIsTheEmptyPhrase) {
  EXPECT_TRUE(Raw("").Empty());
  // The "{0}" inside the text is part of the argument, so rendering leaves it alone.
  EXPECT_EQ(Raw("open /etc/x: permission denied {0}"), Say("{0}", "open /etc/x: permission denied {0}"));
  EXPECT_EQ(Raw("a {0}").String(), "a {0}");
  // Empty phrases leave no trace: neither the texts nor their phrase objects appear.
  EXPECT_EQ(Encoded(ToJson(Line("config", kInfo, Raw(""), Raw("")))), R"({"name":"config","status":"info"})");
}

TEST(PhraseJson, NestedPhrasesAreObjectsAndTextsStrings) {
  const Phrase phrase = Say("{0} — {1}", Say("network recovery {0} at stage {1} (attempt {2})", "failed", "dns", 3),
                            "code");
  // The number 3 is written as "3" and comes back as text; the round trip still compares equal
  // because Say had already made it text. The raw strings need the j delimiter since the JSON
  // itself contains a parenthesis followed by a quote.
  const std::string json = Encoded(ToJson(phrase));
  EXPECT_EQ(json,
            R"j({"key":"{0} — {1}","args":[{"key":"network recovery {0} at stage {1} (attempt {2})",)j"
            R"j("args":["failed","dns","3"]},"code"]})j");
  auto back = ParsePhrase(json);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, phrase);
  EXPECT_EQ(Encoded(ToJson(Say("plain"))), R"({"key":"plain"})");
}

TEST(PhraseJson, ArgumentsReadByTheirJsonKind) {
  // The null renders as nothing but holds index 0, so "{1}" still finds "b".
  auto with_null = ParsePhrase(R"({"key":"{0}{1}","args":[null,"b"]})");
  ASSERT_TRUE(with_null) << with_null.error().message();
  EXPECT_EQ(with_null->String(), "b");
  // A bare number as argument, args that are not an array, a root that is not an object, and text
  // that is not complete JSON.
  for (const std::string_view bad : {R"({"key":"{0}","args":[7]})", R"({"key":"{0}","args":"x"})", "[1]", "{"}) {
    EXPECT_FALSE(ParsePhrase(bad)) << bad;
  }
}

TEST(DoctorReport, AnOkCheckNeverAdvises) {
  Report report;
  report.AddCheck("config_permissions", kOK, "0600", "chmod 600 /etc/trelm/config.yaml");
  report.AddCheck("service_active", kWarn, "inactive", "trelm up; trelm logs");
  report.AddLine("tunnel", kNotChecked, Say("this check did not look at the tunnel"), Phrase{});
  ASSERT_EQ(report.Checks.size(), 3U);
  EXPECT_EQ(report.Checks[0].Hint, "");
  EXPECT_FALSE(report.Checks[0].HintPhrase);
  // Plain texts given to AddCheck are kept as Raw phrases, so they are never offered for
  // translation.
  EXPECT_EQ(report.Checks[0].DetailPhrase, Raw("0600"));
  EXPECT_EQ(report.Checks[1].Hint, "trelm up; trelm logs");
  EXPECT_EQ(report.Checks[1].HintPhrase, Raw("trelm up; trelm logs"));
  EXPECT_FALSE(report.Checks[2].HintPhrase);
}

TEST(DoctorReport, OneFailAndTwoNotChecked) {
  Report report{.OK = false, .NotChecked = 0, .Kind = "client", .Version = "1.0", .SecretsRedacted = true,
                .ChangesSystem = false, .ChangesNetwork = false, .RequiresRoot = false, .Checks = {}};
  report.AddCheck("server_link", kFail, "empty", "");
  report.AddCheck("tunnel", kNotChecked, "", "");
  report.AddCheck("fleet", kNotChecked, "", "");
  EXPECT_TRUE(report.HasFail());
  EXPECT_EQ(report.CountNotChecked(), 2);
  // Both summary fields are derived from the lines, so they are set after the last one is added:
  // one failure makes OK false, and the two unchecked lines give 2.
  report.OK = !report.HasFail();
  report.NotChecked = report.CountNotChecked();
  EXPECT_EQ(Encoded(ToJson(report)),
            R"({"ok":false,"not_checked":2,"kind":"client","version":"1.0","secrets_redacted":true,)"
            R"("changes_system":false,"changes_network":false,"requires_root":false,"checks":[)"
            R"({"name":"server_link","status":"fail","detail":"empty","detail_phrase":{"key":"{0}","args":["empty"]}},)"
            R"({"name":"tunnel","status":"not_checked"},{"name":"fleet","status":"not_checked"}]})");
}

}  // namespace
}  // namespace trelm::doctor
