/*
 * Checks Document::Parse from the outside: each test parses a short text and compares kinds,
 * decoded values, byte spans and line and column numbers, or the start of the error message. Other
 * tests feed it very deep, long or malformed input and bound the CPU time taken. Expected
 * positions are written out by hand from the literal texts, so changing a text means recounting
 * them.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "base/cpu_time.h"
#include "yaml/document.h"
#include "yaml/scalar.h"

namespace trelm::yaml {
namespace {

// Cuts a node's bytes out of the document's text, so a wrong offset at either end shows up as a
// wrong string.
std::string_view SpanText(const Document& doc, const Node& node) {
  return std::string_view(doc.text()).substr(node.start.offset, node.end.offset - node.start.offset);
}

Document MustParse(std::string text) {
  auto doc = Document::Parse(std::move(text));
  EXPECT_TRUE(doc.has_value()) << (doc ? "" : doc.error().message());
  return std::move(*doc);
}

// One document holds a sample of each scalar style tested and of each collection form, so that
// every span is checked with other nodes around it. The trailing comment after "some text" and the
// blank line after the literal must stay outside their spans.
TEST(ParseTest, NodesCarryKindsStylesAndExactSpans) {
  Document doc = MustParse(
      "# head\n"
      "plain: some text   # trailing\n"
      "single: 'it''s'\n"
      "double: \"a\\tb\"\n"
      "empty:\n"
      "tilde: ~\n"
      "lit: |\n"
      "  one\n"
      "  two\n"
      "\n"
      "flow: [p, \"q\"]\n"
      "tagged: !!str 12\n"
      "anchored: &base {k: v}\n"
      "alias: *base\n"
      "list:\n"
      "  - a\n"
      "  -\n"
      "  - b: c\n");
  const Node& root = doc.root();
  ASSERT_TRUE(root.IsMapping());
  EXPECT_FALSE(root.flow);

  struct Case {
    const char* key;
    Kind kind;
    ScalarStyle style;
    const char* value;
    const char* span;
  } cases[] = {
      {"plain", Kind::kScalar, ScalarStyle::kPlain, "some text", "some text"},
      {"single", Kind::kScalar, ScalarStyle::kSingleQuoted, "it's", "'it''s'"},
      {"double", Kind::kScalar, ScalarStyle::kDoubleQuoted, "a\tb", "\"a\\tb\""},
      {"empty", Kind::kNull, ScalarStyle::kPlain, "", ""},
      {"tilde", Kind::kNull, ScalarStyle::kPlain, "~", "~"},
      {"lit", Kind::kScalar, ScalarStyle::kLiteral, "one\ntwo\n", "|\n  one\n  two"},
      {"tagged", Kind::kScalar, ScalarStyle::kPlain, "12", "!!str 12"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const Node* node = root.Get(c.key);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->kind, c.kind);
    EXPECT_EQ(node->scalar_style, c.style);
    EXPECT_EQ(node->value, c.value);
    EXPECT_EQ(SpanText(doc, *node), c.span);
  }
  // The value 12 would read as a number without its tag; the tag decides the type, and the span
  // above takes it in.
  EXPECT_EQ(ResolvedTag(*root.Get("tagged")), "!!str");
  EXPECT_EQ(doc.text()[root.Get("empty")->start.offset - 1], ':');

  const Node& flow = *root.Get("flow");
  EXPECT_TRUE(flow.IsSequence());
  EXPECT_TRUE(flow.flow);
  EXPECT_EQ(SpanText(doc, flow), "[p, \"q\"]");
  EXPECT_EQ(flow.items[1].value, "q");

  const Node& alias = *root.Get("alias");
  EXPECT_EQ(alias.kind, Kind::kAlias);
  EXPECT_EQ(alias.value, "base");
  EXPECT_EQ(alias.Resolved().Get("k")->value, "v");
  EXPECT_EQ(root.Get("anchored")->anchor, "base");

  const Node& list = *root.Get("list");
  ASSERT_EQ(list.items.size(), 3u);
  // The item is empty, so its lead is the only thing that ties it to its dash.
  EXPECT_EQ(doc.text()[list.items[1].lead], '-');
  EXPECT_TRUE(list.items[1].IsNull());
  EXPECT_EQ(SpanText(doc, list.items[2]), "b: c");
  EXPECT_EQ(SpanText(doc, list), "- a\n  -\n  - b: c");

  const Node& plain_key = root.pairs[0].key;
  EXPECT_EQ(plain_key.start.line, 2);
  EXPECT_EQ(plain_key.start.column, 1);
  EXPECT_EQ(root.Get("plain")->start.column, 8);
  EXPECT_EQ(list.items[2].start.line, 18);
  EXPECT_EQ(list.items[2].start.column, 5);
}

TEST(ParseTest, ColumnsCountCharacters) {
  Document doc = MustParse("名字: 值\n");
  // Two characters, a colon and a space come before the value, hence column 5. Counted in bytes it
  // would be 9.
  EXPECT_EQ(doc.root().Get("名字")->start.column, 5);
}

// Messages are compared by prefix, so any context added after them does not matter. The unknown
// alias case pins only the position, that of the "*". In the unclosed list, the plain scalar 2
// runs on into the next line, so the parser stops at the colon in column 2.
TEST(ParseTest, RefusesWithLineAndColumn) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"server: a\nmode: host\nserver: b\n",
       "line 3, column 1: mapping key \"server\" already defined at line 1"},
      {"dns:\n  china: a\n  china: b\n", "line 3, column 3: mapping key \"china\" already defined at line 2"},
      {"a: 1\n---\nb: 2\n", "line 2, column 1: found a second document; expected a single YAML document"},
      {"a: [1, 2\nb: 3\n", "line 2, column 2: did not find expected ',' or ']'"},
      {"a:\n\tb: 1\n", "line 2, column 1: found character that cannot start any token"},
      {"a: *nowhere\n", "line 1, column 4:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto doc = Document::Parse(c.text);
    ASSERT_FALSE(doc.has_value());
    EXPECT_TRUE(doc.error().message().starts_with(c.error)) << doc.error().message();
  }
}

TEST(ParseTest, HostileTextsEndInAnErrorNotAHangOrACrash) {
  const std::string deep_flow = std::string(10000, '[') + std::string(10000, ']');
  std::string deep_block;
  for (int i = 0; i < 200; ++i) deep_block += std::string(static_cast<std::size_t>(i), ' ') + "k:\n";
  deep_block += std::string(200, ' ') + "k: v\n";
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {std::string("%\x98"), "line 1, column 1: invalid leading UTF-8 octet"},
      {std::string("%\x98\n"), "line 1, column 1: invalid leading UTF-8 octet"},
      {"? ::\t:", "line 1, column 6: mapping values are not allowed in this context"},
      {deep_flow, "line 1, column 101: exceeded max depth of 100"},
      {"a: " + std::string(5000, '{'), "line 1, column 103: exceeded max depth of 100"},
      {deep_block, "line 101, column 101: exceeded max depth of 100"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 12));
    auto doc = Document::Parse(c.text);
    ASSERT_FALSE(doc.has_value());
    EXPECT_TRUE(doc.error().message().starts_with(c.error)) << doc.error().message();
  }
  // 99 brackets and the one around x make exactly 100 levels, the deepest nesting accepted. 99
  // steps of index 0 lead to the innermost list, whose first item is x.
  const std::string hundred = std::string(99, '[') + "[x]" + std::string(99, ']');
  Document nested = MustParse(hundred);
  EXPECT_EQ(Find(nested.root(), Path(99, 0))->items[0].value, "x");
  // A long run of digits is kept as text in full; parsing does not convert it to a number.
  Document digits = MustParse("n: " + std::string(200000, '9') + "\n");
  EXPECT_EQ(digits.root().Get("n")->value.size(), 200000u);
}

// Far above what these sizes take when reading is linear (milliseconds), far below what
// they took when every node's column was counted from its line's start or every key was
// compared with each earlier one (tens of seconds).
constexpr std::chrono::seconds kLinearBound{2};

// Runs once with one-byte and once with three-byte characters, since turning character marks into
// byte offsets and columns has more to do when the two counts differ.
TEST(ParseTest, OneLongLineReadsInLinearTime) {
  struct Case {
    const char* name;
    std::string item;
    int item_chars;
  } cases[] = {
      {"ASCII", "item", 4},
      {"wide characters", "值值", 2},
  };
  constexpr int kItems = 70000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = "list: [";
    for (int i = 0; i < kItems; ++i) text += c.item + ", ";
    text += "last]\n";
    std::optional<Document> doc;
    auto took = base::CpuTimeOf([&] { doc = MustParse(text); });
    EXPECT_LT(took, kLinearBound);
    // Items 0 to kItems - 1 are the repeated ones, so index kItems is "last".
    const Node* last = doc->Find({"list", kItems});
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->value, "last");
    EXPECT_EQ(last->start.line, 1);
    // "list: [" is seven characters, so the first item is in column 8, and each item adds its
    // characters plus a comma and a space. For ASCII that gives 8 + 70000 * 6 = 420008.
    EXPECT_EQ(last->start.column, 8 + kItems * (c.item_chars + 2));
  }
}

TEST(ParseTest, ManyKeysAreCheckedForDuplicatesInLinearTime) {
  constexpr int kKeys = 50000;
  std::string text;
  for (int i = 0; i < kKeys; ++i) text += "k" + std::to_string(i) + ": " + std::to_string(i) + "\n";
  auto unique = base::CpuTimeOf([&] { EXPECT_EQ(MustParse(text).root().pairs.size(), std::size_t{kKeys}); });
  EXPECT_LT(unique, kLinearBound);
  text += "k0: again\n";
  auto dup = Document::Parse(text);
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().message(), "line 50001, column 1: mapping key \"k0\" already defined at line 1");
}

// The byte order mark is three bytes but one character, and each wide character here is three
// bytes. A slip in either count would shift the spans after it. An item's span takes in its
// anchor, so "&a " belongs to it.
TEST(ParseTest, SpansAreBytesAfterWideCharactersAndAByteOrderMark) {
  Document doc = MustParse("\xEF\xBB\xBF名字: '值'\n列表: [甲, &a 乙]\n引用: *a\n");
  const Node& root = doc.root();
  EXPECT_EQ(SpanText(doc, root.pairs[0].key), "名字");
  EXPECT_EQ(SpanText(doc, *root.Get("名字")), "'值'");
  EXPECT_EQ(SpanText(doc, *root.Get("列表")), "[甲, &a 乙]");
  EXPECT_EQ(SpanText(doc, root.Get("列表")->items[1]), "&a 乙");
  EXPECT_EQ(SpanText(doc, *root.Get("引用")), "*a");
  EXPECT_EQ(root.Get("引用")->Resolved().value, "乙");
  EXPECT_EQ(root.Get("列表")->start.column, 5);
}

// A text without content is not an error. It differs from a document that is there, whether or not
// "---" and "..." mark its ends.
TEST(ParseTest, EmptyAndCommentOnlyTextsHaveNoContent) {
  for (const char* text : {"", "# nothing here\n", "\n\n"}) {
    SCOPED_TRACE(text);
    Document doc = MustParse(text);
    EXPECT_FALSE(doc.has_content());
    EXPECT_TRUE(doc.root().IsNull());
  }
  Document explicit_start = MustParse("---\na: 1\n...\n");
  EXPECT_TRUE(explicit_start.has_content());
  EXPECT_EQ(explicit_start.root().Get("a")->value, "1");
}

TEST(ParseTest, CrlfAndMissingFinalNewline) {
  Document crlf = MustParse("a: x\r\nb:\r\n  - 'y'\r\n");
  EXPECT_EQ(crlf.root().Get("a")->value, "x");
  EXPECT_EQ(SpanText(crlf, *crlf.root().Get("b")), "- 'y'");
  EXPECT_EQ(crlf.root().Get("b")->start.line, 3);

  Document bare = MustParse("a: 1\nb: last");
  EXPECT_EQ(SpanText(bare, *bare.root().Get("b")), "last");
}

TEST(ParseTest, FindFollowsPathsAndAliases) {
  Document doc = MustParse("base: &b\n  x: [1, 2]\nrules:\n  - direct: [a.com]\nref: *b\n");
  const Node* item = doc.Find({"rules", 0, "direct", 0});
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->value, "a.com");
  // The path goes through the alias at "ref" and on into the mapping it stands for. An index past
  // the end and a missing key both give null.
  EXPECT_EQ(doc.Find({"ref", "x", 1})->value, "2");
  EXPECT_EQ(doc.Find({"rules", 1}), nullptr);
  EXPECT_EQ(doc.Find({"base", "y"}), nullptr);
  EXPECT_EQ(PathText({"rules", 0, "direct"}), "rules[0].direct");
}

}  // namespace
}  // namespace trelm::yaml
