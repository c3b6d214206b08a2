/*
 * Checks the DNS codec from both sides. Small byte builders put wire messages together by hand,
 * and these go to Parse or, where the stopping point matters, to Parser one entry at a time.
 * Writing is checked by round trips through Build and by comparing EncodeName's output with exact
 * bytes. Refusals are tested by error kind for whole messages and by error text for single names.
 * The tests share the builders and kTypeClassA but no changing state, so their order does not
 * matter.
 */
#include "dns/message.h"

#include <gtest/gtest.h>

namespace trelm::dns {
namespace {

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Header with the given ID and section counts, no flags.
Bytes HeaderBytes(std::uint16_t qd, std::uint16_t an = 0) {
  // The ID is fixed at 0x1234, and the byte 0x01 sets the recursion-desired bit, which
  // CompressedNamesAreFollowedOnRead relies on. Each count fills just the low byte of its field,
  // so keep counts below 256.
  return {0x12, 0x34, 0x01, 0x00, 0, static_cast<std::uint8_t>(qd), 0,
          static_cast<std::uint8_t>(an), 0, 0, 0, 0};
}

// Gives one length byte and the filling, without the closing zero byte, so callers chain labels
// and add the root themselves. Label(63) takes 64 bytes; the name length sums below count that
// extra byte.
Bytes Label(std::size_t length, char fill = 'a') {
  Bytes out{static_cast<std::uint8_t>(length)};
  out.insert(out.end(), length, static_cast<std::uint8_t>(fill));
  return out;
}

// Ends a question, and also serves as the first four fixed bytes of a record, where the TTL and
// data length must follow.
const Bytes kTypeClassA = {0, 1, 0, 1};

TEST(MessageTest, BuildThenParseGivesTheSameMessage) {
  auto cname = CNAMERecord("www.Example.com.", 300, "edge.example.net.");
  ASSERT_TRUE(cname) << cname.error().message();
  // Each flag is set against its default of false, so a bit lost in either direction breaks the
  // equality below. The second question's name is one label holding a dot and a backslash, which
  // must come back escaped. The type 6 and 41 records check that data of other types, even empty
  // data, passes through unchanged.
  Message message{
      .header = {.id = 0xBEEF, .response = true, .opcode = 2, .authoritative = true,
                 .truncated = true, .recursion_desired = true, .recursion_available = true,
                 .authentic_data = true, .checking_disabled = true, .rcode = kRcodeNameError},
      .questions = {{.name = "www.Example.com.", .type = kTypeA, .klass = kClassIN},
                    {.name = "a\\.dotted\\\\label.example.", .type = kTypeMX, .klass = 3}},
      .answers = {*cname,
                  AddressRecord("edge.example.net.", 1, *base::ParseAddr("192.0.2.7")),
                  AddressRecord("edge.example.net.", 1, *base::ParseAddr("2001:db8::7"))},
      .authorities = {{.name = ".", .type = 6, .klass = kClassIN, .ttl = 9, .data = {1, 2, 3}}},
      .additionals = {{.name = "x.", .type = 41, .klass = 1232, .ttl = 0, .data = {}}},
  };
  auto wire = Build(message);
  ASSERT_TRUE(wire) << wire.error().message();
  auto parsed = Parse(*wire);
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(*parsed, message);
  EXPECT_EQ(RecordTarget(parsed->answers[0]).value(), "edge.example.net.");
  EXPECT_EQ(RecordAddress(parsed->answers[1])->String(), "192.0.2.7");
  EXPECT_EQ(RecordAddress(parsed->answers[2])->String(), "2001:db8::7");
  EXPECT_FALSE(RecordAddress(parsed->authorities[0]));
  // The wire is the plain uncompressed layout: a second build is byte-identical.
  EXPECT_EQ(*Build(*parsed), *wire);
}

TEST(MessageTest, CompressedNamesAreFollowedOnRead) {
  // Question "www.example.com." at 12; the answer's owner points at it, its CNAME target
  // is "cdn." followed by a pointer to "example.com." at 16.
  Bytes wire = Concat({HeaderBytes(1, 1), {3, 'w', 'w', 'w', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e',
                                           3, 'c', 'o', 'm', 0},
                       kTypeClassA, {0xC0, 12, 0, 5, 0, 1, 0, 0, 0, 60, 0, 6},
                       {3, 'c', 'd', 'n', 0xC0, 16}});
  // The CNAME data length of 6 counts the compressed form: four bytes for "cdn" and two for the
  // pointer. Offset 16 is the name's start at 12 plus the four bytes of the "www" label.
  auto parsed = Parse(wire);
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(parsed->header.id, 0x1234);
  EXPECT_TRUE(parsed->header.recursion_desired);
  ASSERT_EQ(parsed->answers.size(), 1u);
  EXPECT_EQ(parsed->answers[0].name, "www.example.com.");
  EXPECT_EQ(RecordTarget(parsed->answers[0]).value(), "cdn.example.com.");
}

TEST(MessageTest, MalformedInputIsRefused) {
  Bytes long_name;  // 4 labels of 63: 257 bytes in wire form
  for (int i = 0; i < 4; ++i) long_name = Concat({long_name, Label(63)});
  long_name.push_back(0);
  Bytes first_193;  // 3 labels of 63 and the root: 193 bytes, legal alone
  for (int i = 0; i < 3; ++i) first_193 = Concat({first_193, Label(63)});
  first_193.push_back(0);
  // The first name starts at offset 12, right after the header, so a pointer to 12 leads back to
  // it. In the answer case the question takes 3 + 4 bytes, which puts the answer's name at 19. The
  // name that is too long only through its pointer adds 64 bytes to the legal 193, making 257.
  struct Case {
    const char* what;
    Bytes wire;
  } cases[] = {
      {"shorter than a header", {0x12, 0x34, 0x01}},
      {"question promised, none there", HeaderBytes(1)},
      {"label runs past the end", Concat({HeaderBytes(1), {5, 'a', 'b'}})},
      {"question without type and class", Concat({HeaderBytes(1), {1, 'a', 0, 0}})},
      {"pointer to itself", Concat({HeaderBytes(1), {0xC0, 12}, kTypeClassA})},
      {"pointer forward", Concat({HeaderBytes(1), {0xC0, 14, 0xC0, 12}, kTypeClassA})},
      {"label then pointer back to it", Concat({HeaderBytes(1), {1, 'a', 0xC0, 12}, kTypeClassA})},
      {"answer name pointing at itself",
       Concat({HeaderBytes(1, 1), {1, 'a', 0}, kTypeClassA, {1, 'b', 0xC0, 19}})},
      {"truncated pointer", Concat({HeaderBytes(1), {1, 'a', 0xC0}})},
      {"label length over 63 (0x40 type)", Concat({HeaderBytes(1), {0x40, 'a', 0}, kTypeClassA})},
      {"label length byte 0x80", Concat({HeaderBytes(1), {0x80, 'a', 0}, kTypeClassA})},
      {"name over 255 bytes", Concat({HeaderBytes(1), long_name, kTypeClassA})},
      {"name over 255 bytes through a pointer",
       Concat({HeaderBytes(2), first_193, kTypeClassA, Label(63), {0xC0, 12}, kTypeClassA})},
      {"A record of 3 bytes",
       Concat({HeaderBytes(0, 1), {0}, kTypeClassA, {0, 0, 0, 1, 0, 3, 1, 2, 3}})},
      {"record data past the end",
       Concat({HeaderBytes(0, 1), {0}, kTypeClassA, {0, 0, 0, 1, 0, 9, 1, 2, 3, 4}})},
      {"record without its fixed fields", Concat({HeaderBytes(0, 1), {0}, {0, 1, 0}})},
      {"CNAME data longer than its name",
       Concat({HeaderBytes(0, 1), {0}, {0, 5, 0, 1, 0, 0, 0, 1, 0, 3, 0, 0, 0}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto parsed = Parse(c.wire);
    // A failed ASSERT leaves the whole test, so the cases after it do not run; the trace names the
    // one that failed.
    ASSERT_FALSE(parsed);
    EXPECT_TRUE(base::Is(parsed.error(), ErrMalformed)) << parsed.error().message();
  }
}

TEST(MessageTest, LongestLegalNameParses) {
  // 3 labels of 63, one of 61 and the root: exactly 255 bytes.
  Bytes name;
  for (int i = 0; i < 3; ++i) name = Concat({name, Label(63)});
  // 3 * 64 + 62 + 1 = 255, the limit itself, so an off-by-one in the length check fails here.
  name = Concat({name, Label(61), {0}});
  ASSERT_EQ(name.size(), 255u);
  // The wire bytes are a temporary that ends with this statement. That is enough because the
  // parsed Message owns its strings and vectors.
  auto parsed = Parse(Concat({HeaderBytes(1), name, kTypeClassA}));
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(EncodeName(parsed->questions[0].name).value(), name);
}

TEST(MessageTest, ParserKeepsRecordsBeforeABrokenOne) {
  Bytes wire = Concat({HeaderBytes(1, 2), {1, 'a', 0}, kTypeClassA,
                       {0xC0, 12}, kTypeClassA, {0, 0, 0, 1, 0, 4, 192, 0, 2, 1},
                       {0xC0, 12}, kTypeClassA, {0, 0, 0, 1, 0, 4, 192}});
  Parser parser(wire);
  ASSERT_TRUE(parser.ReadHeader());
  auto first = parser.NextAnswer();  // skips the question
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(RecordAddress(*first)->String(), "192.0.2.1");
  // This record declares 4 data bytes but the message ends after one. The error must come from
  // this call and not from the one that returned the first record.
  auto second = parser.NextAnswer();
  ASSERT_FALSE(second);
  EXPECT_TRUE(base::Is(second.error(), ErrMalformed));
  EXPECT_FALSE(Parse(wire));
}

TEST(MessageTest, SectionEndsAreReported) {
  Bytes wire = Concat({HeaderBytes(1), {1, 'a', 0}, kTypeClassA});
  Parser parser(wire);
  // ReadHeader is not called first, so this expects NextQuestion to get past the header by itself.
  ASSERT_TRUE(parser.NextQuestion());
  auto none = parser.NextQuestion();
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), ErrSectionDone));
  // The bytes are used up here too, yet a section with a count of zero must report its end and not
  // malformed input.
  auto no_answer = parser.NextAnswer();
  ASSERT_FALSE(no_answer);
  EXPECT_TRUE(base::Is(no_answer.error(), ErrSectionDone));
}

TEST(MessageTest, UnwritableNamesAreRefused) {
  std::string label64(64, 'a');
  std::string name_over_255;
  // Each label is legal by itself; only the total of 4 * 64 + 1 = 257 bytes breaks the limit.
  for (int i = 0; i < 4; ++i) name_over_255 += std::string(63, 'b') + ".";
  for (std::string name : {std::string(""), std::string("a..b."), label64 + ".example.", name_over_255}) {
    SCOPED_TRACE(name);
    auto wire = Build(Message{.questions = {{.name = name, .type = kTypeA}}});
    ASSERT_FALSE(wire);
    EXPECT_TRUE(base::Is(wire.error(), ErrMalformed));
  }
  // The closing dot is optional when writing, though names read from the wire end in one. The root
  // has to be given as ".", since the empty text is refused.
  EXPECT_EQ(EncodeName("example.com").value(), EncodeName("example.com.").value());
  EXPECT_EQ(EncodeName(".").value(), Bytes{0});
}

TEST(MessageTest, NamesAreWrittenLabelByLabel) {
  // The expected value is either the bytes or an error, so one table covers names that are written
  // and names that are refused.
  struct Case {
    std::string name;
    base::Result<Bytes> wire;
  };
  const auto refused = [](const char* why) { return base::Result<Bytes>(base::Fail(base::Error(why))); };
  // A backslash with nothing after it stands for itself, as in the "end" case. The last name is 4
  // * 63 + 3 = 255 characters of text but 257 bytes on the wire, which shows that the limit
  // applies to the wire form.
  const Case cases[] = {
      {"a.bc", Bytes{1, 'a', 2, 'b', 'c', 0}},
      {"a\\.b.", Bytes{3, 'a', '.', 'b', 0}},
      {"back\\\\slash.", Bytes{10, 'b', 'a', 'c', 'k', '\\', 's', 'l', 'a', 's', 'h', 0}},
      {"end\\", Bytes{4, 'e', 'n', 'd', '\\', 0}},
      {std::string(63, 'x') + ".", Concat({Label(63, 'x'), {0}})},
      {"", refused("dns: empty name")},
      {".a", refused("dns: empty label in name")},
      {"a..", refused("dns: empty label in name")},
      {"a." + std::string(64, 'x'), refused("dns: label longer than 63 bytes")},
      {std::string(63, 'x') + "." + std::string(63, 'x') + "." + std::string(63, 'x') + "." + std::string(63, 'x'),
       refused("dns: name longer than 255 bytes")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto wire = EncodeName(c.name);
    // Must stop the test on a mismatch, because the branches below read the value or the error of
    // both results.
    ASSERT_EQ(wire.has_value(), c.wire.has_value());
    if (wire) {
      EXPECT_EQ(*wire, *c.wire);
    } else {
      EXPECT_EQ(wire.error().message(), c.wire.error().message());
    }
  }
}

TEST(MessageTest, NamesCompareWithoutLetterCase) {
  EXPECT_TRUE(EqualNames("WwW.Example.COM.", "www.example.com."));
  // One name is a character shorter, so a comparison that stopped at the shorter length would be
  // caught; the next line covers equal lengths.
  EXPECT_FALSE(EqualNames("www.example.com.", "www.example.co."));
  EXPECT_FALSE(EqualNames("a.", "b."));
}

}  // namespace
}  // namespace trelm::dns
