/*
 * Checks PlistBool on XML text and on binary documents assembled byte by byte. The XML cases are
 * literal strings passed through Read; for the binary ones the builder here collects encoded
 * objects, and Build lays out magic, dictionary, objects, offset table and trailer in that order.
 * Build can also state a false dictionary or object count, which the malformed-input test uses
 * along with truncation and patched bytes. Objects must be added before Build, as entries name
 * them by the index Add returned.
 */
#include "appattr/plist.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace trelm::appattr {
namespace {

using Bytes = std::vector<std::uint8_t>;

PlistValue Read(const std::string& text, std::string_view key) {
  return PlistBool(Bytes(text.begin(), text.end()), key);
}

constexpr PlistValue kTrue{true, true};
constexpr PlistValue kFalse{false, true};
constexpr PlistValue kUnread{false, false};

TEST(PlistBool, XmlForm) {
  const std::string head = "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>";
  struct Case {
    std::string body;
    PlistValue want;
  } cases[] = {
      {"<key>LSUIElement</key>\n\t<true/>", kTrue},
      {"<key>LSUIElement</key><true  />", kTrue},
      {"<key>LSUIElement</key><false/>", kFalse},
      {"<key>LSUIElement</key><string> YES </string>", kTrue},
      {"<key>LSUIElement</key><string>TRUE</string>", kTrue},
      {"<key>LSUIElement</key><string>no</string>", kFalse},
      {"<key>LSUIElement</key><integer>1</integer>", kTrue},
      {"<key>LSUIElement</key><integer>2</integer>", kFalse},
      {"<key>LSUIElement</key><real>1</real>", kUnread},
      {"<key>LSBackgroundOnly</key><true/>", kUnread},
      // The first occurrence with a readable value wins.
      {"<key>LSUIElement</key><real>1</real><key>LSUIElement</key><true/>", kTrue},
      {"<key>LSUIElement</key><string>unterminated", kUnread},
      {"<key>LSUIElement</key>", kUnread},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Read(head + c.body + "</dict></plist>", "LSUIElement"), c.want) << c.body;
  }
  // The key is matched literally, special characters included.
  EXPECT_EQ(Read("<key>a.b</key><true/>", "a.b"), kTrue);
  EXPECT_EQ(Read("<key>axb</key><true/>", "a.b"), kUnread);
}

// A binary property list whose top object is one dictionary; objects are appended as raw
// encodings and referred to by index.
class BinaryPlist {
 public:
  // The index counts added objects alone; Build stores it plus one because the dictionary takes
  // slot 0.
  std::size_t Add(Bytes object) {
    objects_.push_back(std::move(object));
    return objects_.size() - 1;
  }
  static Bytes Ascii(std::string_view s) {
    Bytes b = Marker(0x5, s.size());
    b.insert(b.end(), s.begin(), s.end());
    return b;
  }
  // The stated count is in two-byte units, not bytes; a zero high byte turns each char into one
  // unit.
  static Bytes Utf16(std::string_view s) {
    Bytes b = Marker(0x6, s.size());
    for (char c : s) {
      b.push_back(0);
      b.push_back(static_cast<std::uint8_t>(c));
    }
    return b;
  }
  static Bytes Int(std::uint8_t v) { return {0x10, v}; }
  static Bytes Bool(bool v) { return {static_cast<std::uint8_t>(v ? 0x09 : 0x08)}; }
  // A marker with a count: in the low nibble, or in a following one-byte integer.
  static Bytes Marker(std::uint8_t kind, std::size_t count) {
    if (count < 15) return {static_cast<std::uint8_t>(kind << 4 | count)};
    // 0x11 announces a two-byte integer, high byte first: a dictionary of 21 entries starts DF 11
    // 00 15. Counts above 65535 would be cut.
    return {static_cast<std::uint8_t>(kind << 4 | 0xF), 0x11,
            static_cast<std::uint8_t>(count >> 8), static_cast<std::uint8_t>(count)};
  }
  // The dictionary as object 0 with the given key/value object pairs, then the trailer.
  Bytes Build(const std::vector<std::pair<std::size_t, std::size_t>>& entries,
              std::optional<std::size_t> stated_count = std::nullopt,
              std::uint64_t object_count_override = 0) const {
    Bytes dict = Marker(0xD, stated_count.value_or(entries.size()));
    // References are one byte, so at most 255 objects can be added. All keys come before all
    // values, the layout Find expects.
    for (const auto& e : entries) dict.push_back(static_cast<std::uint8_t>(e.first + 1));
    for (const auto& e : entries) dict.push_back(static_cast<std::uint8_t>(e.second + 1));
    std::vector<Bytes> all = {dict};
    all.insert(all.end(), objects_.begin(), objects_.end());
    Bytes out = {'b', 'p', 'l', 'i', 's', 't', '0', '0'};
    // Offsets are 16 bits, so the objects have to stay below 64 KiB. With one ASCII LSUIElement
    // key and a Boolean they are 8, 11 and 23, and the table starts at 24.
    std::vector<std::uint16_t> offsets;
    for (const Bytes& o : all) {
      offsets.push_back(static_cast<std::uint16_t>(out.size()));
      out.insert(out.end(), o.begin(), o.end());
    }
    const std::uint64_t table = out.size();
    for (std::uint16_t off : offsets) {
      out.push_back(off >> 8);
      out.push_back(off & 0xff);
    }
    // The top object index, bytes 16 to 23, stays zero and so names the dictionary.
    Bytes trailer(32, 0);
    trailer[6] = 2;  // offset size
    trailer[7] = 1;  // reference size
    // Zero means no override, so a document stating zero objects has to be patched after Build.
    const std::uint64_t count = object_count_override ? object_count_override : all.size();
    for (int i = 0; i < 8; ++i) {
      trailer[8 + i] = static_cast<std::uint8_t>(count >> (56 - 8 * i));
      trailer[24 + i] = static_cast<std::uint8_t>(table >> (56 - 8 * i));
    }
    out.insert(out.end(), trailer.begin(), trailer.end());
    return out;
  }

 private:
  std::vector<Bytes> objects_;
};

PlistValue OneEntry(Bytes key, Bytes value, std::string_view wanted = "LSUIElement") {
  BinaryPlist plist;
  const std::size_t k = plist.Add(std::move(key));
  const std::size_t v = plist.Add(std::move(value));
  return PlistBool(plist.Build({{k, v}}), wanted);
}

TEST(PlistBool, BinaryValues) {
  using P = BinaryPlist;
  // Some values read differently from the XML form: integer 2 is true here and false there, and
  // TRUE is false here and true there.
  struct Case {
    const char* name;
    Bytes value;
    PlistValue want;
  } cases[] = {
      {"true", P::Bool(true), kTrue},
      {"false", P::Bool(false), kFalse},
      {"integer 2", P::Int(2), kTrue},
      {"integer 0", P::Int(0), kFalse},
      {"string YES", P::Ascii("YES"), kTrue},
      {"string TRUE", P::Ascii("TRUE"), kFalse},
      {"utf16 string true", P::Utf16("true"), kTrue},
      {"real", {0x23, 0, 0, 0, 0, 0, 0, 0, 0}, kUnread},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(OneEntry(P::Ascii("LSUIElement"), c.value), c.want) << c.name;
  }
  EXPECT_EQ(OneEntry(P::Utf16("LSUIElement"), P::Bool(true)), kTrue) << "utf16 key";
  EXPECT_EQ(OneEntry(P::Ascii("LSUIElement"), P::Bool(true), "LSBackgroundOnly"), kUnread);
  EXPECT_EQ(OneEntry(P::Ascii("lsuielement"), P::Bool(true)), kUnread) << "exact comparison";
}

// With 21 entries the count no longer fits the low nibble and takes the longer form. The wanted
// key is last, so the search has to reach the end; the entries share one value object.
TEST(PlistBool, BinaryLargeDictionaryIsSearchedInFull) {
  BinaryPlist plist;
  std::vector<std::pair<std::size_t, std::size_t>> entries;
  const std::size_t yes = plist.Add(BinaryPlist::Bool(true));
  for (int i = 0; i < 20; ++i) {
    entries.emplace_back(plist.Add(BinaryPlist::Ascii("Key" + std::to_string(i))), yes);
  }
  entries.emplace_back(plist.Add(BinaryPlist::Ascii("LSBackgroundOnly")), yes);
  EXPECT_EQ(PlistBool(plist.Build(entries), "LSBackgroundOnly"), kTrue);
}

TEST(PlistBool, BinaryMalformedReadsAsUnread) {
  BinaryPlist plist;
  const std::size_t k = plist.Add(BinaryPlist::Ascii("LSUIElement"));
  const std::size_t v = plist.Add(BinaryPlist::Bool(true));
  const Bytes good = plist.Build({{k, v}});
  // Without a readable base document, the rejections below would prove nothing.
  ASSERT_EQ(PlistBool(good, "LSUIElement"), kTrue);

  // 1u << 21 is 2097152, twice the limit.
  EXPECT_EQ(PlistBool(plist.Build({{k, v}}, std::nullopt, 1u << 21), "LSUIElement"), kUnread)
      << "object count above 1048576";
  Bytes zero_count = good;
  // The object count is the 8 bytes that start 24 from the end.
  for (int i = 0; i < 8; ++i) zero_count[zero_count.size() - 24 + i] = 0;
  EXPECT_EQ(PlistBool(zero_count, "LSUIElement"), kUnread) << "object count 0";
  EXPECT_EQ(PlistBool(plist.Build({{k, v}}, 0xFFFF), "LSUIElement"), kUnread)
      << "dictionary count past the data";
  // A string whose stated length is far beyond the data.
  BinaryPlist overlong;
  // 0x13 announces an 8-byte count, here 2^63 - 1, which StringAt must refuse by comparing it with
  // the bytes left. The unreadable key is then skipped and Find runs out of entries.
  const std::size_t bad = overlong.Add({0x5F, 0x13, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
  const std::size_t val = overlong.Add(BinaryPlist::Bool(true));
  EXPECT_EQ(PlistBool(overlong.Build({{bad, val}}), "LSUIElement"), kUnread);
  // Cuts of 0 to 7 bytes lose the magic and go through the XML scan; longer ones reach the binary
  // reader, where those under 40 bytes fail the size check.
  for (std::size_t cut = 0; cut < good.size(); ++cut) {
    const Bytes truncated(good.begin(), good.begin() + cut);
    EXPECT_EQ(PlistBool(truncated, "LSUIElement"), kUnread) << "cut at " << cut;
  }
  EXPECT_EQ(PlistBool(Bytes{'b', 'p', 'l', 'i', 's', 't', '0', '0'}, "LSUIElement"), kUnread);
}

}  // namespace
}  // namespace trelm::appattr
