/*
 * Reads one key of a property list as a Boolean and reports whether a usable value was found.
 * PlistBool sends data that starts with the binary magic to BinaryPlist and scans anything else as
 * XML text. The XML path moves on to a later occurrence when a value is unreadable, while the
 * binary path settles on the first matching key. The two paths accept different words and integers
 * as true, so a change to one does not carry over to the other.
 */
#include "appattr/plist.h"

#include <optional>
#include <string>

#include "base/strings.h"

namespace trelm::appattr {

namespace {

constexpr PlistValue kUnread{false, false};
constexpr std::string_view kBinaryMagic = "bplist00";

// ---- XML form: "<key>K</key>", white space, then one value element. Scanned by hand, so a
// hostile file costs one pass per occurrence of the key and never backtracks.

bool IsRegexSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

std::size_t SkipSpace(std::string_view text, std::size_t at) {
  while (at < text.size() && IsRegexSpace(text[at])) ++at;
  return at;
}

// "<name" + spaces + "/>" at `at`.
bool EmptyElementAt(std::string_view text, std::size_t at, std::string_view name) {
  // `at` must not exceed text.size(), since substr throws beyond it; a position equal to the size
  // gives an empty view and no match.
  if (text.substr(at, name.size()) != name) return false;
  return text.substr(SkipSpace(text, at + name.size()), 2) == "/>";
}

// The text of "<name>text</name>" at `at`, the text holding no "<".
std::optional<std::string_view> TextElementAt(std::string_view text, std::size_t at,
                                              std::string_view open, std::string_view close) {
  if (text.substr(at, open.size()) != open) return std::nullopt;
  const std::size_t start = at + open.size();
  const std::size_t end = text.find('<', start);
  // The npos test comes first because substr would throw on it. A nested element fails here too,
  // as its "<" does not start the closing tag.
  if (end == std::string_view::npos || text.substr(end, close.size()) != close) {
    return std::nullopt;
  }
  return text.substr(start, end - start);
}

// An empty result sends XmlPlistBool on to the next occurrence. A readable value that is not true,
// such as integer 2, is {false, true} and ends the search.
std::optional<PlistValue> XmlValueAt(std::string_view text, std::size_t at) {
  if (EmptyElementAt(text, at, "<true")) return PlistValue{true, true};
  if (EmptyElementAt(text, at, "<false")) return PlistValue{false, true};
  auto inner = TextElementAt(text, at, "<string>", "</string>");
  if (!inner) inner = TextElementAt(text, at, "<integer>", "</integer>");
  if (!inner) return std::nullopt;
  const std::string_view word = base::TrimSpace(*inner);
  const bool yes = word == "1" || word == "YES" || word == "yes" || word == "TRUE" ||
                   word == "true";
  return PlistValue{yes, true};
}

PlistValue XmlPlistBool(std::string_view text, std::string_view key) {
  const std::string element = "<key>" + std::string(key) + "</key>";
  for (std::size_t at = text.find(element); at != std::string_view::npos;
       at = text.find(element, at + 1)) {
    if (auto value = XmlValueAt(text, SkipSpace(text, at + element.size()))) return *value;
  }
  return kUnread;
}

// ---- Binary form. Every offset, count and length comes from the data and is checked
// against its size before use, in arithmetic that cannot overflow.

class BinaryPlist {
 public:
  // Keeps a view, not a copy, so the bytes must outlive the object.
  explicit BinaryPlist(std::span<const std::uint8_t> data) : data_(data) {}

  PlistValue Find(std::string_view key) {
    // Has to run first: it fills the sizes and offsets that ObjectOffset and Ref depend on.
    if (!ReadTrailer()) return kUnread;
    const auto top = ObjectOffset(top_);
    if (!top || (data_[*top] >> 4) != 0xD) return kUnread;
    const auto count = Length(*top);
    if (!count) return kUnread;
    const std::uint64_t keys = count->second;
    // 2 × count × reference size bytes of references must follow.
    const std::uint64_t room = data_.size() - keys;
    // The room is divided rather than the count multiplied, because the count may be any 64-bit
    // value: 2^63 times 2 would wrap to 0 and pass.
    if (count->first > room / 2 / ref_size_) return kUnread;
    for (std::uint64_t i = 0; i < count->first; ++i) {
      const auto name = StringAt(Ref(keys + i * ref_size_));
      // An unreadable key is skipped, so one bad entry does not hide later ones.
      if (!name || *name != key) continue;
      // Value references follow all the key references: with 3 entries and 1-byte references, the
      // value of entry 1 is at keys + 4.
      return ValueOf(Ref(keys + (count->first + i) * ref_size_));
    }
    return kUnread;
  }

 private:
  static constexpr std::uint64_t kMaxObjects = 1048576;

  std::uint64_t BigEndian(std::uint64_t at, std::size_t width) const {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i) value = value << 8 | data_[at + i];
    return value;
  }

  bool ReadTrailer() {
    const std::size_t n = data_.size();
    // Magic (8 bytes) plus trailer (32) is the minimum, which also keeps the subtractions below
    // from wrapping.
    if (n < 40) return false;
    offset_size_ = data_[n - 26];
    ref_size_ = data_[n - 25];
    objects_ = BigEndian(n - 24, 8);
    top_ = BigEndian(n - 16, 8);
    table_ = BigEndian(n - 8, 8);
    if (offset_size_ < 1 || offset_size_ > 8 || ref_size_ < 1 || ref_size_ > 8) return false;
    if (objects_ < 1 || objects_ > kMaxObjects || top_ >= objects_ || table_ > n) return false;
    // At most 1048576 × 8, so the product cannot overflow. Once this holds, ObjectOffset can read
    // the table entry of a reference below objects_.
    return objects_ * offset_size_ <= n - table_;
  }

  std::optional<std::uint64_t> ObjectOffset(std::uint64_t ref) const {
    if (ref >= objects_) return std::nullopt;
    const std::uint64_t offset = BigEndian(table_ + ref * offset_size_, offset_size_);
    // An object must start before the offset table, so its marker byte is in range.
    if (offset >= table_) return std::nullopt;
    return offset;
  }

  // A reference stored at `at`, read once the caller has checked that it fits.
  std::uint64_t Ref(std::uint64_t at) const { return BigEndian(at, ref_size_); }

  // The count of the object at `at` and where its contents start: the marker's low nibble,
  // or with nibble 15 the integer object that follows the marker.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> Length(std::uint64_t at) const {
    const std::uint64_t nibble = data_[at] & 0xF;
    if (nibble != 15) return std::pair{nibble, at + 1};
    const std::uint64_t marker = at + 1;
    if (marker >= data_.size() || (data_[marker] >> 4) != 0x1) return std::nullopt;
    // The low nibble is the exponent of the byte width, so 0x11 means 2 bytes; widths above the 8
    // that fit BigEndian's result are refused.
    const std::size_t width = std::size_t{1} << (data_[marker] & 0xF);
    if (width > 8 || width > data_.size() - marker - 1) return std::nullopt;
    return std::pair{BigEndian(marker + 1, width), marker + 1 + width};
  }

  std::optional<std::string> StringAt(std::uint64_t ref) const {
    const auto at = ObjectOffset(ref);
    if (!at) return std::nullopt;
    const int kind = data_[*at] >> 4;
    if (kind != 0x5 && kind != 0x6) return std::nullopt;
    const auto length = Length(*at);
    if (!length) return std::nullopt;
    const auto [count, start] = *length;
    const std::uint64_t width = kind == 0x5 ? 1 : 2;
    // Length leaves start at or below data_.size(), so the subtraction cannot wrap. For kind 6 the
    // count is in two-byte units.
    if (count > (data_.size() - start) / width) return std::nullopt;
    std::string text;
    for (std::uint64_t i = 0; i < count; ++i) {
      if (width == 1) {
        text.push_back(static_cast<char>(data_[start + i]));
      } else {
        // A character above 0xFF makes the whole string unreadable rather than being cut.
        if (data_[start + 2 * i] != 0) return std::nullopt;
        text.push_back(static_cast<char>(data_[start + 2 * i + 1]));
      }
    }
    return text;
  }

  // A nonzero integer is true here, while the XML form takes just 1; strings are not trimmed, and
  // TRUE reads as false.
  PlistValue ValueOf(std::uint64_t ref) const {
    const auto at = ObjectOffset(ref);
    if (!at) return kUnread;
    const std::uint8_t marker = data_[*at];
    if (marker == 0x08) return {false, true};
    if (marker == 0x09) return {true, true};
    if ((marker >> 4) == 0x1) {
      const std::size_t width = std::size_t{1} << (marker & 0xF);
      if (width > 8 || width > data_.size() - *at - 1) return kUnread;
      return {BigEndian(*at + 1, width) != 0, true};
    }
    if ((marker >> 4) == 0x5 || (marker >> 4) == 0x6) {
      const auto text = StringAt(ref);
      if (!text) return kUnread;
      return {*text == "1" || *text == "YES" || *text == "yes" || *text == "true", true};
    }
    return kUnread;
  }

  std::span<const std::uint8_t> data_;
  std::size_t offset_size_ = 0;
  std::size_t ref_size_ = 0;
  std::uint64_t objects_ = 0;
  std::uint64_t top_ = 0;
  std::uint64_t table_ = 0;
};

}  // namespace

PlistValue PlistBool(std::span<const std::uint8_t> data, std::string_view key) {
  const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  if (text.starts_with(kBinaryMagic)) return BinaryPlist(data).Find(key);
  return XmlPlistBool(text, key);
}

}  // namespace trelm::appattr
