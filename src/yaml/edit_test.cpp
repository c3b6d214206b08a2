/*
 * Checks that edits to a parsed YAML document change the source text only where they must, keeping
 * comments, quoting, indentation and line breaks. A typical test parses a small text, applies
 * edits addressed by a path of keys and indices, then compares the resulting text exactly or reads
 * values back. Edits build on each other: each works on the text left by the one before, so
 * indices after an insert or removal refer to the new positions. Refused edits are expected to
 * report an error and, where the text is compared, to leave it unchanged.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "yaml/decode.h"
#include "yaml/document.h"
#include "yaml/line_diff_testing.h"

namespace trelm::yaml {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

// Shared by several tests that compare it line by line, so changing a line here can break their
// expected diffs. It mixes trailing comments, a commented-out key, blank lines, quoted and plain
// scalars, and both flow and block lists.
constexpr const char* kConfig =
    "# trelm client configuration\n"
    "server: \"ss://old@example.com:8388\"   # main link\n"
    "global: true\n"
    "killswitch: false\n"
    "\n"
    "dns:\n"
    "  china: 223.5.5.5\n"
    "  # fakeip_cidr: 198.18.0.0/15\n"
    "  split:\n"
    "    - domains: [corp.example, intra.example]\n"
    "      server: 10.0.0.53\n"
    "\n"
    "rules:\n"
    "  # hand-picked\n"
    "  - direct:\n"
    "      - example.cn   # mine\n"
    "      - '*.lan'\n"
    "    proxy:\n"
    "      - google.com\n"
    "  - via: office\n"
    "    cidr:\n"
    "      - 10.84.0.0/16\n"
    "\n"
    "router:\n"
    "  lan_cidrs: [192.168.1.0/24]\n";

// The text must be valid YAML. EXPECT_TRUE is used because ASSERT_TRUE returns without a value and
// so can't be used in a function that returns one. The document is moved out of the result and
// belongs to the caller.
Document MustParse(std::string text) {
  auto doc = Document::Parse(std::move(text));
  EXPECT_TRUE(doc.has_value()) << (doc ? "" : doc.error().message());
  return std::move(*doc);
}

// Has to return void for ASSERT_TRUE to compile. A failure leaves only this helper, so the calling
// test carries on with its next line.
void MustOk(const base::Status& status) { ASSERT_TRUE(status) << status.error().message(); }

using yaml::testing::LineDiff;

TEST(EditTest, RoundTripChangesExactlyTheEditedLines) {
  Document doc = MustParse(kConfig);
  MustOk(doc.Set({"server"}, Value::String("ss://new@example.net:443")));
  MustOk(doc.Append({"rules", 0, "direct"}, Value::String("*.corp.example")));
  // The list now holds example.cn, *.lan and *.corp.example. Taking out index 1 drops *.lan and
  // moves the appended item from index 2 to 1, which is where the lookup at the end finds it.
  MustOk(doc.Remove({"rules", 0, "direct"}, 1));
  // Lines starting with "-" come from kConfig and those with "+" from the edited text. The server
  // line keeps its double quotes and trailing comment, and no other line may show up in the diff.
  EXPECT_THAT(LineDiff(kConfig, doc.text()),
              UnorderedElementsAre("-server: \"ss://old@example.com:8388\"   # main link",
                          "+server: \"ss://new@example.net:443\"   # main link", "-      - '*.lan'",
                          "+      - '*.corp.example'"));
  EXPECT_EQ(doc.Find({"rules", 0, "direct", 1})->value, "*.corp.example");
}

TEST(EditTest, ScalarsAreQuotedWhenTheyWouldReadDifferently) {
  // Most of these would change type, be cut short or fail to parse if written bare: "123" would
  // read as a number, and "#x" as a comment. The loop checks the value read back, not which quotes
  // were chosen, and that the note and the next key stay in place.
  for (const char* text : {"*.x", "yes", "123", "a: b", " lead", "trail ", "#x", "", "null", "two\nlines",
                           "plain.example", "it's"}) {
    SCOPED_TRACE(text);
    Document doc = MustParse("a: old # note\nb: 1\n");
    MustOk(doc.Set({"a"}, Value::String(text)));
    EXPECT_EQ(doc.root().Get("a")->value, text);
    EXPECT_EQ(doc.root().Get("b")->value, "1");
    EXPECT_THAT(doc.text(), HasSubstr(" # note\nb: 1\n"));
  }
  // A plain scalar can't start with "*", which marks an alias, so quotes are added. Setting a
  // boolean afterwards must drop them again, or it would read back as the string "true".
  Document doc = MustParse("a: plain\n");
  MustOk(doc.Set({"a"}, Value::String("*.x")));
  EXPECT_EQ(doc.text(), "a: '*.x'\n");
  MustOk(doc.Set({"a"}, Value::Bool(true)));
  EXPECT_EQ(doc.text(), "a: true\n");
}

TEST(EditTest, SetKeepsQuoteStyleAndWritesEmptyValues) {
  // Covers a double-quoted value, a single-quoted one, a key with no value, and a key with only a
  // comment after it. In the last case the value goes between the colon and the comment.
  Document doc = MustParse("a: \"old\"\nb: 'old'\nc:\nd: # note\n");
  MustOk(doc.Set({"a"}, Value::String("new")));
  MustOk(doc.Set({"b"}, Value::String("new")));
  MustOk(doc.SetKey({}, "c", Value::String("x")));
  MustOk(doc.Set({"d"}, Value::String("why")));
  EXPECT_EQ(doc.text(), "a: \"new\"\nb: 'new'\nc: x\nd: why # note\n");
}

TEST(EditTest, ReplacingCollectionsAndScalars) {
  Document doc = MustParse("transports: single # was one\nservers:\n  - a\n  - b\nnext: 1\n");
  // Turning a scalar into a list leaves the comment on the key's line and puts the items below it.
  // The next edit goes the other way: both item lines vanish and the scalar joins its key.
  MustOk(doc.Set({"transports"}, Value::Strings({"l1", "l2"})));
  MustOk(doc.Set({"servers"}, Value::String("flat")));
  EXPECT_EQ(doc.text(), "transports: # was one\n  - l1\n  - l2\nservers: flat\nnext: 1\n");
}

TEST(EditTest, AppendKeyCopiesIndentationAndBuildsNestedValues) {
  // The four spaces under dns set the step for everything added later. Nested levels add up:
  // "direct" starts at column 6, after four spaces and "- ", so its items are indented by 10.
  Document doc = MustParse("top: 1\ndns:\n    china: a   # four spaces\nudp:\n");
  MustOk(doc.AppendKey({"dns"}, "fakeip_cidr", Value::String("198.18.0.0/15")));
  MustOk(doc.AppendKey({"udp"}, "transport", Value::String("hy2://x")));
  MustOk(doc.AppendKey({}, "rules",
                       Value::Sequence({Value::Mapping({{"direct", Value::Strings({"*.lan", "a.cn"})}})})));
  MustOk(doc.AppendKey({}, "router", Value::Mapping({{"lan_cidrs", Value::Strings({"10.0.0.0/8"}, true)}})));
  EXPECT_EQ(doc.text(),
            "top: 1\n"
            "dns:\n"
            "    china: a   # four spaces\n"
            "    fakeip_cidr: 198.18.0.0/15\n"
            "udp:\n"
            "    transport: hy2://x\n"
            "rules:\n"
            "    - direct:\n"
            "          - '*.lan'\n"
            "          - a.cn\n"
            "router:\n"
            "    lan_cidrs: [10.0.0.0/8]\n");
  // AppendKey refuses a key that already exists, and a path that leads to a scalar.
  EXPECT_FALSE(doc.AppendKey({}, "top", Value::Int(2)));
  EXPECT_FALSE(doc.AppendKey({"top"}, "x", Value::Int(2)));
}

TEST(EditTest, TheDefaultIndentAppliesOnlyWhereTheTextShowsNone) {
  Document flat = MustParse("top: 1\n");
  flat.set_default_indent(4);
  MustOk(flat.AppendKey({}, "udp", Value::Mapping()));
  // The step survives the re-read after each edit.
  MustOk(flat.SetKey({"udp"}, "transport", Value::String("hy2://x")));
  MustOk(flat.AppendKey({}, "list", Value::Strings({"a"})));
  EXPECT_EQ(flat.text(), "top: 1\nudp:\n    transport: hy2://x\nlist:\n    - a\n");

  // The existing two-space nesting wins over the default of 4.
  Document nested = MustParse("dns:\n  china: a\n");
  nested.set_default_indent(4);
  MustOk(nested.AppendKey({}, "udp", Value::Mapping({{"transport", Value::String("hy2://x")}})));
  EXPECT_EQ(nested.text(), "dns:\n  china: a\nudp:\n  transport: hy2://x\n");
}

TEST(EditTest, RemoveKeyTakesItsLinesAndLeavesOthersComments) {
  Document doc = MustParse(kConfig);
  ASSERT_EQ(doc.RemoveKey({"dns"}, "split"), true);
  ASSERT_EQ(doc.RemoveKey({}, "killswitch"), true);
  // A missing key is not an error: the call succeeds and yields false, while true means something
  // was removed.
  ASSERT_EQ(doc.RemoveKey({}, "absent"), false);
  // The fakeip_cidr comment sits directly above split, yet stays, as does the blank line after it.
  EXPECT_THAT(LineDiff(kConfig, doc.text()),
              ElementsAre("-killswitch: false", "-  split:", "-    - domains: [corp.example, intra.example]",
                          "-      server: 10.0.0.53"));
}

TEST(EditTest, RemovingFirstKeyOfAnItemMovesTheNextUp) {
  // The first key shares its line with the dash, so removing it has to pull link up beside the
  // dash. Removing the last key leaves {}, which keeps the item in the list and the index of its
  // neighbour unchanged.
  Document doc = MustParse("servers:\n  - name: a\n    link: x\n  - name: b\n");
  ASSERT_EQ(doc.RemoveKey({"servers", 0}, "name"), true);
  EXPECT_EQ(doc.text(), "servers:\n  - link: x\n  - name: b\n");
  ASSERT_EQ(doc.RemoveKey({"servers", 0}, "link"), true);
  EXPECT_EQ(doc.text(), "servers:\n  - {}\n  - name: b\n");
}

TEST(EditTest, EmptiedCollectionsStayAndRefillAsBlocks) {
  Document doc = MustParse("udp:\n  transport: x\nrules:\n  - direct:\n      - a.cn\n");
  ASSERT_EQ(doc.RemoveKey({"udp"}, "transport"), true);
  MustOk(doc.Remove({"rules", 0, "direct"}, 0));
  // An explicit {} or [] keeps the value an empty collection; a bare "udp:" would read as null.
  // The first entry added afterwards switches it back to block form.
  EXPECT_EQ(doc.text(), "udp: {}\nrules:\n  - direct: []\n");
  MustOk(doc.Append({"rules", 0, "direct"}, Value::String("b.cn")));
  MustOk(doc.AppendKey({"udp"}, "mode", Value::String("block")));
  EXPECT_EQ(doc.text(), "udp:\n  mode: block\nrules:\n  - direct:\n      - b.cn\n");
}

TEST(EditTest, BlockSequenceInsertAndRemove) {
  Document doc = MustParse("list:\n  # first comes first\n  - one\n  - two # 2\nafter: x\n");
  // Inserting at index 0 puts the item below the leading comment, so that comment stays at the top
  // of the list.
  MustOk(doc.Insert({"list"}, 0, Value::String("zero")));
  MustOk(doc.Insert({"list"}, 2, Value::Mapping({{"k", Value::String("v")}, {"l", Value::Int(5)}})));
  MustOk(doc.Append({"list"}, Value::String("last")));
  EXPECT_EQ(doc.text(),
            "list:\n  # first comes first\n  - zero\n  - one\n  - k: v\n    l: 5\n  - two # 2\n  - last\nafter: x\n");
  // The list is zero, one, the k/l mapping, two, last. Removing index 2 twice takes both lines of
  // the mapping, then "two" along with its trailing comment.
  MustOk(doc.Remove({"list"}, 2));
  MustOk(doc.Remove({"list"}, 2));
  EXPECT_EQ(doc.text(), "list:\n  # first comes first\n  - zero\n  - one\n  - last\nafter: x\n");
  // Three items remain, so index 3 is out of range for Remove, and 4 is out of range for Insert.
  // Appending to a scalar is refused as well.
  EXPECT_FALSE(doc.Remove({"list"}, 3));
  EXPECT_FALSE(doc.Insert({"list"}, 4, Value::String("x")));
  EXPECT_FALSE(doc.Append({"after"}, Value::String("x")));
}

// Indices all refer to the text before the call. Removing 0, 1 and 3 from a, b, c, d, e leaves c
// and e; applied one after another, the third index would already be past the end.
TEST(EditTest, RemoveAllTakesManyEntriesInOneEdit) {
  using Removals = std::vector<Document::Removal>;
  struct Case {
    const char* name;
    const char* text;
    // Each removal pairs the path of a collection with an item index or a key. Order doesn't
    // matter, and the flow mapping case lists "a" twice to show that a repeat is accepted.
    Removals removals;
    const char* want;
  } cases[] = {
      {"runs and single items of a block list, with their comments",
       "list:\n  - a # 1\n  - b\n  # about c\n  - c\n  - d\n  - e\nafter: x\n",
       {{{"list"}, std::size_t{0}}, {{"list"}, std::size_t{1}}, {{"list"}, std::size_t{3}}},
       "list:\n  # about c\n  - c\n  - e\nafter: x\n"},
      {"flow runs at the front, middle and end", "l: [a, b, c, d, e, f]\n",
       {{{"l"}, std::size_t{0}}, {{"l"}, std::size_t{1}}, {{"l"}, std::size_t{3}}, {{"l"}, std::size_t{5}}},
       "l: [c, e]\n"},
      {"the first keys of an item move the next one up", "- name: a\n  link: x\n  port: 1\n- b\n",
       {{{0}, std::string("name")}, {{0}, std::string("link")}}, "- port: 1\n- b\n"},
      {"keys of one entry and items of another, and an emptied list",
       "rules:\n  - direct:\n      - a\n      - b\n    proxy: [c]\n  - direct:\n      - d\n      - e\n",
       {{{"rules", 0}, std::string("proxy")}, {{"rules", 0, "direct"}, std::size_t{1}},
        {{"rules", 1, "direct"}, std::size_t{0}}, {{"rules", 1, "direct"}, std::size_t{1}}},
       "rules:\n  - direct:\n      - a\n  - direct: []\n"},
      {"every key of a flow mapping", "m: {a: 1, b: 2}\nn: 3\n",
       {{{"m"}, std::string("b")}, {{"m"}, std::string("a")}, {{"m"}, std::string("a")}}, "m: {}\nn: 3\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Document doc = MustParse(c.text);
    MustOk(doc.RemoveAll(c.removals));
    EXPECT_EQ(doc.text(), c.want);
  }
}

// A batch is all or nothing: in the first case item 0 exists, but the missing item 9 keeps it from
// being removed too. Overlap means that one entry lies inside another, as m.a does in m.
TEST(EditTest, RemoveAllRefusesWhatItCannotRemoveAndChangesNothing) {
  using Removals = std::vector<Document::Removal>;
  struct Case {
    const char* name;
    Removals removals;
    const char* error;
  } cases[] = {
      {"a missing item", {{{"list"}, std::size_t{0}}, {{"list"}, std::size_t{9}}}, "list has no item 9"},
      {"a missing key", {{{"m"}, std::string("zz")}}, "m has no key zz"},
      {"a key of a sequence", {{{"list"}, std::string("a")}}, "list is not a mapping"},
      {"an item inside an entry removed too", {{{}, std::string("m")}, {{"m"}, std::string("a")}},
       "removing 2 entries: the entries to remove overlap"},
  };
  const char* text = "list:\n  - a\n  - b\nm:\n  a: 1\n  b: 2\nz: 0\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Document doc = MustParse(text);
    auto removed = doc.RemoveAll(c.removals);
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().message(), c.error);
    EXPECT_EQ(doc.text(), text);
  }
}

TEST(EditTest, AppendingSeveralItemsIsOneEdit) {
  Document block = MustParse("list:\n  - a # first\nafter: x\n");
  MustOk(block.Append({"list"}, std::vector<Value>{Value::String("b"), Value::String("*.c")}));
  EXPECT_EQ(block.text(), "list:\n  - a # first\n  - b\n  - '*.c'\nafter: x\n");
  Document flow = MustParse("l: [a]\n");
  // The new items keep their given order in front of the old one: x, z, then a.
  MustOk(flow.Insert({"l"}, 0, std::vector<Value>{Value::String("x"), Value::String("z")}));
  EXPECT_EQ(flow.text(), "l: [x, z, a]\n");
  Document empty = MustParse("l:\n");
  MustOk(empty.Append({"l"}, std::vector<Value>{Value::String("x"), Value::String("z")}));
  EXPECT_EQ(empty.text(), "l:\n  - x\n  - z\n");
}

TEST(EditTest, NestedItemsOnTheParentsLine) {
  // Item "a" sits on the same line as the outer dash, so removing it must move "b" up to that
  // line. In the replaced mapping, link is aligned under name rather than under the dash.
  Document doc = MustParse("- - a\n  - b\n- name: x\n");
  MustOk(doc.Remove({0}, 0));
  MustOk(doc.Set({1}, Value::Mapping({{"name", Value::String("yv")}, {"link", Value::String("z")}})));
  EXPECT_EQ(doc.text(), "- - b\n- name: yv\n  link: z\n");
}

TEST(EditTest, FlowCollections) {
  Document doc = MustParse("lan: [10.0.0.0/8, 192.168.0.0/16]\nm: {a: 1, b: 2}\n");
  MustOk(doc.Append({"lan"}, Value::String("172.16.0.0/12")));
  MustOk(doc.Insert({"lan"}, 0, Value::String("a,b")));
  MustOk(doc.Remove({"lan"}, 1));
  MustOk(doc.AppendKey({"m"}, "c", Value::String("x y")));
  ASSERT_EQ(doc.RemoveKey({"m"}, "a"), true);
  // Written as [p] although no flow form was requested, since a block list can't appear inside a
  // flow mapping.
  MustOk(doc.Set({"m", "b"}, Value::Strings({"p"})));
  EXPECT_EQ(doc.text(), "lan: ['a,b', 192.168.0.0/16, 172.16.0.0/12]\nm: {b: [p], c: x y}\n");
}

TEST(EditTest, DocumentWithoutFinalNewline) {
  // New lines need a break before them here, and the result still ends without one.
  Document doc = MustParse("a: 1\nlist:\n  - x");
  MustOk(doc.Append({"list"}, Value::String("w")));
  MustOk(doc.AppendKey({}, "b", Value::Int(2)));
  EXPECT_EQ(doc.text(), "a: 1\nlist:\n  - x\n  - w\nb: 2");
}

TEST(EditTest, CrlfDocumentsKeepTheirLineBreaks) {
  Document doc = MustParse("a: 1\r\nlist:\r\n  - x\r\n  - y\r\n");
  MustOk(doc.Append({"list"}, Value::String("z")));
  MustOk(doc.Remove({"list"}, 0));
  // Multi-line values must use \r\n between their own lines too, not only at the end.
  MustOk(doc.AppendKey({}, "m", Value::Mapping({{"k", Value::String("v")}})));
  ASSERT_EQ(doc.RemoveKey({}, "a"), true);
  EXPECT_EQ(doc.text(), "list:\r\n  - y\r\n  - z\r\nm:\r\n  k: v\r\n");
}

TEST(EditTest, EmptyDocumentsGetARoot) {
  Document doc = MustParse("# fresh\n");
  // The empty path addresses the root, which here has no content, only a comment that stays above
  // the new keys.
  MustOk(doc.Set({}, Value::Mapping({{"server", Value::String("ss://x")}, {"global", Value::Bool(true)}})));
  EXPECT_EQ(doc.text(), "# fresh\nserver: ss://x\nglobal: true\n");
}

TEST(EditTest, FailedEditsLeaveTheDocumentAlone) {
  Document doc = MustParse(kConfig);
  // Set does not create a missing key, whereas SetKey adds one. Error messages name the place as a
  // dotted path.
  auto missing = doc.Set({"dns", "nope"}, Value::String("x"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "dns.nope not found");
  auto not_mapping = doc.RemoveKey({"global"}, "x");
  ASSERT_FALSE(not_mapping);
  EXPECT_EQ(not_mapping.error().message(), "global is not a mapping");
  EXPECT_EQ(doc.text(), kConfig);
}

TEST(EditTest, EditedConfigStillDecodes) {
  Document doc = MustParse(kConfig);
  MustOk(doc.AppendKey({"rules", 0}, "extra", Value::Strings({"x"})));
  MustOk(doc.Set({"global"}, Value::Bool(false)));
  Decoder d;
  // Starts as true so that the final false can only come from decoding the edited value.
  bool global = true;
  d.Decode(*doc.Find({"global"}), global);
  EXPECT_TRUE(d.ok());
  EXPECT_FALSE(global);
  EXPECT_EQ(doc.Find({"rules", 0, "extra", 0})->value, "x");
  EXPECT_EQ(doc.Find({"rules", 0, "proxy", 0})->value, "google.com");
}

}  // namespace
}  // namespace trelm::yaml
