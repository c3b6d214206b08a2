// How a builder reads a page's raw parameters: which raw texts each accessor takes, what it
// gives when it refuses one, and that only the first refusal is reported.
#include "uibridge/params.h"

#include <gtest/gtest.h>

#include "uibridge/bridge_error.h"

namespace trelm::uibridge {
namespace {

// Stores one raw text under the name "v", which most tests here read back.
Params One(std::string raw) { return Params(RawMembers{{"v", std::move(raw)}}); }

// The whole trimmed text is compared with null, so "nullx" counts as given. It comes back as it
// stands, because present does not check that a value is valid JSON.
TEST(ParamsTest, PresentTakesNullAndAbsenceAlikeAndTrimsWhiteSpace) {
  EXPECT_FALSE(Params().present("v"));
  EXPECT_FALSE(One("null").present("v"));
  EXPECT_FALSE(One(" \tnull\n").present("v"));
  EXPECT_EQ(One(" \"x\" ").present("v"), "\"x\"");
  EXPECT_EQ(One("nullx").present("v"), "nullx");
}

TEST(ParamsTest, StringsMustBeJSONStrings) {
  struct Case {
    std::string raw;
    std::optional<std::string> want;  // nothing: refused
  };
  for (const Case& c : std::vector<Case>{
           {"\"Zo\\u00eb\"", "Zoë"},
           {" \"\" ", ""},
           {"\"a\\\"b\"", "a\"b"},
           {"5", std::nullopt},
           {"true", std::nullopt},
           {"[\"a\"]", std::nullopt},
           {"\"open", std::nullopt},
           {"\"a\" \"b\"", std::nullopt},
           {"null", std::nullopt},
       }) {
    // Each case needs a new Params, because a recorded failure is never cleared.
    Params p = One(c.raw);
    // An empty result is ambiguous: it is the value of a good "\"\"" and also the default after a
    // refusal. The check of bad() below tells the two apart.
    EXPECT_EQ(p.str("v"), c.want.value_or("")) << c.raw;
    EXPECT_EQ(p.bad(), c.want ? "" : "v") << c.raw;
  }
}

// Three outcomes are kept apart: no value and no failure, an empty text and no failure, and an
// empty text with a failure.
TEST(ParamsTest, OptionalStringsTellNotGivenFromEmptyAndStillRefuseOtherTypes) {
  Params absent = One("null");
  EXPECT_EQ(absent.optStrGiven("v"), std::nullopt);
  // "w" is not in the map at all, while "v" holds null, so the two calls leave present by
  // different branches.
  EXPECT_EQ(absent.optStrGiven("w"), std::nullopt);
  EXPECT_TRUE(absent.err());
  Params empty = One("\"\"");
  EXPECT_EQ(empty.optStrGiven("v"), "");
  EXPECT_TRUE(empty.err());
  Params number = One("7");
  // A refused value still gives an optional that holds a text. Code that looks only at whether
  // something was returned would take 7 for an empty string, so err has to be asked as well.
  EXPECT_EQ(number.optStrGiven("v"), "");
  EXPECT_EQ(number.bad(), "v");
}

TEST(ParamsTest, BooleansAreExactlyTrueOrFalse) {
  struct Case {
    std::optional<std::string> raw;  // nothing: not given
    bool required, optional;
    bool required_fails, optional_fails;
  };
  for (const Case& c : std::vector<Case>{
           {"true", true, true, false, false},
           {" false ", false, false, false, false},
           {std::nullopt, false, false, true, false},
           {"null", false, false, true, false},
           {"\"true\"", false, false, true, true},
           {"1", false, false, true, true},
           {"True", false, false, true, true},
       }) {
    // The two accessors get separate objects, since a failure noted by boolean would otherwise
    // show up in the check on optBool. The null and absent rows are where they differ: both return
    // false, but only boolean counts that as a failure.
    Params required = c.raw ? One(*c.raw) : Params();
    Params optional = c.raw ? One(*c.raw) : Params();
    EXPECT_EQ(required.boolean("v"), c.required) << c.raw.value_or("(absent)");
    EXPECT_EQ(optional.optBool("v"), c.optional) << c.raw.value_or("(absent)");
    EXPECT_EQ(!required.bad().empty(), c.required_fails) << c.raw.value_or("(absent)");
    EXPECT_EQ(!optional.bad().empty(), c.optional_fails) << c.raw.value_or("(absent)");
  }
}

// The fallback 42 is the value of no raw text in the table, so getting it back proves that nothing
// was parsed. The null row returns it without a failure, the refused rows with one. Both ends of
// the 64-bit range are accepted, and one past the upper end is refused.
TEST(ParamsTest, IntegersAreSignedDecimalsOfSixtyFourBitsOrTheFallback) {
  struct Case {
    std::string raw;
    std::int64_t want;
    bool fails;
  };
  for (const Case& c : std::vector<Case>{
           {"2000", 2000, false},
           {" -5 ", -5, false},
           {"+7", 7, false},
           {"007", 7, false},
           {"9223372036854775807", INT64_MAX, false},
           {"-9223372036854775808", INT64_MIN, false},
           {"null", 42, false},
           {"9223372036854775808", 42, true},
           {"12.5", 42, true},
           {"1e3", 42, true},
           {"\"300\"", 42, true},
           {"-", 42, true},
           {"+-5", 42, true},
           {"0x10", 42, true},
           {"true", 42, true},
       }) {
    Params p = One(c.raw);
    EXPECT_EQ(p.optInt("v", 42), c.want) << c.raw;
    EXPECT_EQ(!p.bad().empty(), c.fails) << c.raw;
  }
  EXPECT_EQ(Params().optInt("v", 42), 42);
}

TEST(ParamsTest, ObjectsKeepTheirMembersRawAndAFailureStillCountsAsGiven) {
  Params object = One(" {\"a\": [1, 2], \"b\":\"x\", \"a\":3} ");
  EXPECT_EQ(object.optObject("v"), (RawMembers{{"a", "3"}, {"b", "\"x\""}})) << "the last of a repeated name wins";
  EXPECT_TRUE(object.err());
  EXPECT_EQ(One("{}").optObject("v"), RawMembers{});
  EXPECT_EQ(One("null").optObject("v"), std::nullopt);
  // The first two texts do not begin with a brace and are refused before parsing. The last two do,
  // and fail inside ParseMembers: one is cut short, the other has a second object after the first.
  for (const std::string raw : {"[]", "\"{}\"", "{\"a\":", "{} {}"}) {
    Params p = One(raw);
    EXPECT_EQ(p.optObject("v"), RawMembers{}) << raw;
    EXPECT_EQ(p.bad(), "v") << raw;
  }
}

// "a" has the wrong type and "b" is missing, so two reads fail and only "a" is kept. "c" still
// reads as "x", which shows that a failure does not stop later reads.
TEST(ParamsTest, TheFirstFailureIsTheOneReported) {
  Params p(RawMembers{{"a", "5"}, {"c", "\"x\""}});
  EXPECT_EQ(p.str("a"), "");
  EXPECT_FALSE(p.boolean("b"));
  EXPECT_EQ(p.str("c"), "x");
  const auto err = p.err();
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), "bad_params: a");
  // The same error is checked twice, as message text and as the typed record with its code and
  // parameter name.
  const auto* record = base::As<BridgeError>(err.error());
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(*record, (BridgeError{"bad_params", "a"}));
}

TEST(ParamsTest, MembersAreReadFromOneObjectOfBoundedSize) {
  EXPECT_EQ(ParseMembers("{\"lines\": 20 , \"window\" :\"long\"}").value(),
            (RawMembers{{"lines", "20"}, {"window", "\"long\""}}));
  EXPECT_FALSE(ParseMembers("[1]"));
  EXPECT_FALSE(ParseMembers("{\"a\":1} x"));
  // The letters alone are 1048576 bytes, exactly the limit; the 11 bytes of JSON around them push
  // the text over it.
  const std::string big = "{\"text\":\"" + std::string(1 << 20, 'a') + "\"}";
  EXPECT_FALSE(ParseMembers(big));
}

}  // namespace
}  // namespace trelm::uibridge
