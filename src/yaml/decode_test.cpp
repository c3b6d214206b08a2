/*
 * Feeds small YAML texts through Unmarshal into nested records and checks the filled fields or the
 * error text. Config holds a DNS, which holds a list of Split, and each has its own DecodeYaml, so
 * one text can exercise scalars, optionals, lists and maps at different depths. Many expected
 * messages carry line and column numbers, so changing a test's text can shift them. The text
 * builders further down make documents whose aliases expand to far more than they occupy.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "base/cpu_time.h"
#include "yaml/decode.h"

namespace trelm::yaml {
namespace {

using ::testing::HasSubstr;

struct Split {
  // Needed for the text "[]test.Split": a vector's name is built by TypeName, which would print
  // "struct" for the element without this. When a record itself is refused, the name comes from
  // the argument to Record.
  static constexpr std::string_view kYamlTypeName = "test.Split";
  std::vector<std::string> domains;
  std::string server;
};

struct DNS {
  std::string china;
  // Optional, so a test can tell an explicit empty list from a key that is absent or null.
  std::optional<std::vector<std::string>> fakeip_filter;
  std::vector<Split> split;
};

struct Config {
  std::string server;
  bool global = false;
  std::int64_t owner_uid = 0;
  std::uint16_t port = 0;
  double ratio = 0;
  DNS dns;
  std::map<std::string, std::string> hosts;
};

// Found by argument-dependent lookup when a Split is decoded, so it must stay in the namespace of
// Split.
void DecodeYaml(Decoder& d, const Node& node, Split& split) {
  d.Record(node, "test.Split", {{"domains", &split.domains}, {"server", &split.server}});
}

void DecodeYaml(Decoder& d, const Node& node, DNS& dns) {
  d.Record(node, "test.DNS", {{"china", &dns.china}, {"fakeip_filter", &dns.fakeip_filter}, {"split", &dns.split}});
}

void DecodeYaml(Decoder& d, const Node& node, Config& c) {
  d.Record(node, "test.Config",
           {{"server", &c.server}, {"global", &c.global}, {"owner_uid", &c.owner_uid}, {"port", &c.port},
            {"ratio", &c.ratio}, {"dns", &c.dns}, {"hosts", &c.hosts}});
}

TEST(DecodeTest, FillsRecordsAtEveryLevel) {
  Config c;
  auto status = Unmarshal(
      "server: ss://x@h:1  # main\n"
      "global: yes\n"
      "owner_uid: 0x1F5\n"
      "port: 8_080\n"
      "ratio: 2\n"
      "dns:\n"
      "  china: 223.5.5.5\n"
      "  fakeip_filter: []\n"
      "  split:\n"
      "    - domains: [corp.example]\n"
      "      server: 10.0.0.53\n"
      "hosts:\n"
      "  Any.Key.: 1.2.3.4\n",
      c);
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(c.server, "ss://x@h:1");
  EXPECT_TRUE(c.global);
  // 0x1F5 is 1 * 256 + 15 * 16 + 5 = 501. The next check shows that the "_" in 8_080 is dropped.
  EXPECT_EQ(c.owner_uid, 501);
  EXPECT_EQ(c.port, 8080);
  EXPECT_EQ(c.ratio, 2.0);
  EXPECT_EQ(c.dns.china, "223.5.5.5");
  ASSERT_TRUE(c.dns.fakeip_filter.has_value());
  EXPECT_TRUE(c.dns.fakeip_filter->empty());
  ASSERT_EQ(c.dns.split.size(), 1u);
  EXPECT_EQ(c.dns.split[0].domains, std::vector<std::string>{"corp.example"});
  EXPECT_EQ(c.hosts.at("Any.Key."), "1.2.3.4");
}

TEST(DecodeTest, NullAndAbsentLeaveTargetsAlone) {
  Config c;
  c.server = "kept";
  // Null acts differently by target: the string keeps "kept", while the optional is emptied.
  ASSERT_TRUE(Unmarshal("server:\ndns:\n  fakeip_filter: ~\n", c));
  EXPECT_EQ(c.server, "kept");
  EXPECT_FALSE(c.dns.fakeip_filter.has_value());
}

TEST(DecodeTest, ScalarsIntoStringsKeepTheirText) {
  Config c;
  ASSERT_TRUE(Unmarshal("server: 0x10\ndns:\n  china: true\n", c));
  EXPECT_EQ(c.server, "0x10");
  EXPECT_EQ(c.dns.china, "true");
}

// "owner_uid: " takes 11 bytes, so its value stands at column 12: columns count from 1. A type
// error points at the value, an unknown field at its key.
TEST(DecodeTest, RefusalsNameTheLineColumnAndType) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"colour: red\n", "line 1, column 1: field colour not found in type test.Config"},
      {"dns:\n  china: a\n  colour: red\n", "line 3, column 3: field colour not found in type test.DNS"},
      {"dns:\n  split:\n    - domains: [a]\n      colour: red\n",
       "line 4, column 7: field colour not found in type test.Split"},
      {"owner_uid: abc\n", "line 1, column 12: cannot unmarshal !!str `abc` into int64"},
      {"owner_uid: \"5\"\n", "line 1, column 12: cannot unmarshal !!str `5` into int64"},
      {"owner_uid: 1.5\n", "cannot unmarshal !!float `1.5` into int64"},
      {"port: 70000\n", "cannot unmarshal !!int `70000` into uint16"},
      {"port: -1\n", "cannot unmarshal !!int `-1` into uint16"},
      {"global: maybe\n", "cannot unmarshal !!str `maybe` into bool"},
      {"global: 1\n", "cannot unmarshal !!int `1` into bool"},
      {"server: [a]\n", "line 1, column 9: cannot unmarshal !!seq into string"},
      {"dns: text\n", "cannot unmarshal !!str `text` into test.DNS"},
      {"dns:\n  split: {a: 1}\n", "cannot unmarshal !!map into []test.Split"},
      {"server: averyveryverylongvalue\nglobal: averyveryverylongvalue\n",
       "cannot unmarshal !!str `averyve...` into bool"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Config config;
    auto status = Unmarshal(c.text, config);
    ASSERT_FALSE(status);
    EXPECT_THAT(status.error().message(), HasSubstr(c.error));
    // The heading shows that the failure came from decoding; a duplicate key or a spent alias
    // budget is reported without it.
    EXPECT_TRUE(status.error().message().starts_with("unmarshal errors:\n  line "));
  }
}

TEST(DecodeTest, CollectsEveryErrorInOrder) {
  Config c;
  auto status = Unmarshal("colour: red\nglobal: maybe\ndns:\n  extra: 1\n", c);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(),
            "unmarshal errors:\n"
            "  line 1, column 1: field colour not found in type test.Config\n"
            "  line 2, column 9: cannot unmarshal !!str `maybe` into bool\n"
            "  line 4, column 3: field extra not found in type test.DNS");
}

TEST(DecodeTest, SyntaxDuplicateAndEmptyDocuments) {
  Config c;
  auto dup = Unmarshal("server: a\nserver: b\n", c);
  ASSERT_FALSE(dup);
  // Duplicate keys are refused while parsing, so the message is passed on from Document::Parse and
  // nothing is decoded into c.
  EXPECT_EQ(dup.error().message(), "line 2, column 1: mapping key \"server\" already defined at line 1");

  for (const char* empty : {"", "# only a comment\n"}) {
    auto status = Unmarshal(empty, c);
    ASSERT_FALSE(status);
    EXPECT_TRUE(base::Is(status.error(), ErrEmptyDocument));
  }
}

TEST(DecodeTest, AliasesDecodeAsTheAnchoredNode) {
  Config c;
  ASSERT_TRUE(Unmarshal("hosts: &h\n  a: 1.1.1.1\nserver: &s link\ndns:\n  china: *s\n", c));
  EXPECT_EQ(c.dns.china, "link");
  Config reused;
  // The second entry aliases the whole first one and the third only its list, so an anchor nested
  // inside another anchored node is usable by itself.
  ASSERT_TRUE(Unmarshal("dns:\n  split:\n    - &s {domains: &d [a, b], server: x}\n    - *s\n    - domains: *d\n",
                        reused));
  ASSERT_EQ(reused.dns.split.size(), 3u);
  EXPECT_EQ(reused.dns.split[1].server, "x");
  EXPECT_EQ(reused.dns.split[2].domains, (std::vector<std::string>{"a", "b"}));
}

// "dns: split:" with one anchored entry of `fields` and `uses` more entries that are
// aliases of it.
std::string SplitsThroughAliases(const std::string& fields, int uses) {
  std::string text = "dns:\n  split:\n    - &s\n" + fields;
  for (int i = 0; i < uses; ++i) text += "    - *s\n";
  return text;
}

std::string DomainList(int count) {
  std::string text = "      domains: [";
  for (int i = 0; i < count; ++i) text += (i == 0 ? "d" : ", d") + std::to_string(i);
  return text + "]\n";
}

std::string UnknownKeys(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += "      x" + std::to_string(i) + ": 1\n";
  return text;
}

TEST(DecodeTest, AliasesThatExpandPastTheBudgetAreRefusedQuickly) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;
  } cases[] = {
      {"many uses of a large list", SplitsThroughAliases(DomainList(4500), 1000),
       "settings.yaml: line 27, column 7: the aliases expand to more than 100000 nodes; the document is refused"},
      {"errors multiplied through aliases", SplitsThroughAliases(UnknownKeys(4500), 1000),
       "settings.yaml: line 4526, column 7: the aliases expand to more than 100000 nodes; the document is refused"},
      {"a long text used many times", SplitsThroughAliases("      server: " + std::string(1 << 20, 'x') + "\n", 20),
       "settings.yaml: line 20, column 7: the aliases expand to more than 16777216 bytes of text; the document is "
       "refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config config;
    base::Status status;
    EXPECT_LT(base::CpuTimeOf([&] { status = Unmarshal(c.text, config, "settings.yaml"); }),
              std::chrono::seconds(1));
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), c.error);
    EXPECT_TRUE(base::Is(status.error(), ErrAliasBudget));
  }
  Config config;
  auto unnamed = Unmarshal(SplitsThroughAliases(DomainList(4500), 1000), config);
  ASSERT_FALSE(unnamed);
  EXPECT_TRUE(unnamed.error().message().starts_with("line 27, column 7: the aliases expand")) << unnamed.error().message();
}

TEST(DecodeTest, ErrorsPastTheLimitAreCountedNotKept) {
  std::string text;
  for (int i = 0; i < 250; ++i) text += "unknown" + std::to_string(i) + ": 1\n";
  Config c;
  auto status = Unmarshal(text, c);
  ASSERT_FALSE(status);
  const std::string& message = status.error().message();
  // One line break stands before each of the 100 kept errors and one before the closing count of
  // the other 150.
  EXPECT_EQ(std::count(message.begin(), message.end(), '\n'), 101);
  EXPECT_THAT(message, HasSubstr("\n  line 100, column 1: field unknown99 not found in type test.Config\n"));
  EXPECT_TRUE(message.ends_with("\n  and 150 more errors")) << message.substr(message.size() - 80);
}

}  // namespace
}  // namespace trelm::yaml
