/*
 * Checks that member values come back byte for byte, that keys are decoded and that bad input is
 * refused with the right message. The tests call ObjectMemberSpans and LastMemberValue directly on
 * short texts.
 */
#include "base/json_spans.h"

#include <gtest/gtest.h>

namespace trelm::base::json {
namespace {

TEST(ObjectMemberSpans, KeepsEachValueByteForByte) {
  // The odd spacing is deliberate: spaces inside the value of m must survive, those around it must
  // go.
  const std::string text = " {\"m\" :  {\"b\":1, \"a\" : [ 2 ,3]} ,\"sig\":\"c2ln\",\"n\":-1.5e3,\"t\":true}\n";
  auto members = ObjectMemberSpans(text);
  ASSERT_TRUE(members.has_value()) << members.error().message();
  ASSERT_EQ(members->size(), 4u);
  EXPECT_EQ((*members)[0].key, "m");
  EXPECT_EQ((*members)[0].value, "{\"b\":1, \"a\" : [ 2 ,3]}");
  EXPECT_EQ((*members)[1].value, "\"c2ln\"");
  EXPECT_EQ((*members)[2].value, "-1.5e3");
  EXPECT_EQ((*members)[3].value, "true");
}

TEST(ObjectMemberSpans, DecodesKeysAndKeepsTheLastOfATwiceWrittenKey) {
  auto members = ObjectMemberSpans(R"({"\u006d":1,"m":{"x":"}"}})");
  ASSERT_TRUE(members.has_value());
  ASSERT_EQ(members->size(), 2u);
  EXPECT_EQ((*members)[0].key, "m");
  // The brace inside the string must not end the object early.
  EXPECT_EQ(LastMemberValue(*members, "m"), R"({"x":"}"})");
  EXPECT_EQ(LastMemberValue(*members, "sig"), "");
  EXPECT_TRUE(ObjectMemberSpans("{}")->empty());
}

TEST(ObjectMemberSpans, RefusesWhatIsNotOneObject) {
  struct Case {
    const char* text;
    const char* error;
  };
  // With a depth of 3, the object and two arrays fit and the third bracket is one too many.
  const Case cases[] = {
      {"[]", "json: text is not an object"},
      {"null", "json: text is not an object"},
      {"{\"m\":1} x", "invalid character 'x' after top-level value"},
      {"{\"m\":", "unexpected end of JSON input"},
      {"{\"m\":[[[1]]]}", "invalid character '[' exceeded max depth"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto members = ObjectMemberSpans(c.text, 3);
    ASSERT_FALSE(members.has_value());
    EXPECT_EQ(members.error().message(), c.error);
  }
}

}  // namespace
}  // namespace trelm::base::json
