/*
 * Turns a decompressed byte stream into tar entries, one 512-byte header at a time. Next() first
 * passes over what the caller left of the last entry, then checks a header, gathers extension
 * records into a tarPending and loops until it meets the header they describe. The free helpers
 * decode single blocks or records and keep no state between calls. The calls are linked by unread_
 * and padding_: Next() sets them from the entry's size, ReadContent() uses up the first and
 * SkipRest() consumes what remains, which puts the stream back on a header boundary.
 */
#include "install/tar_stream.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <string_view>

namespace trelm::install {
namespace {

using namespace std::literals;

constexpr std::size_t kTarBlock = 512;
using tarBlock = std::array<char, kTarBlock>;

// Header fields: offset and length.
struct tarField {
  std::size_t at;
  std::size_t len;
};
constexpr tarField kTarName{0, 100};
constexpr tarField kTarSize{124, 12};
constexpr tarField kTarChecksum{148, 8};
constexpr std::size_t kTarTypeAt = 156;
constexpr tarField kTarMagic{257, 6};
constexpr tarField kTarPrefix{345, 155};

base::Error invalidTarHeader() { return base::Error("invalid tar header"); }

// The view points into the block and must not outlive it.
std::string_view fieldText(const tarBlock& b, tarField f) { return {b.data() + f.at, f.len}; }

// A name that fills its field has no NUL; find then gives npos and substr keeps the whole text.
std::string_view tarUntilNul(std::string_view text) { return text.substr(0, text.find('\0')); }

bool tarZeroBlock(const tarBlock& b) {
  return std::all_of(b.begin(), b.end(), [](char c) { return c == '\0'; });
}

// Octal digits between optional spaces and NULs, or the base-256 form (first byte with its
// high bit set) that large or negative numbers use.
std::optional<std::int64_t> tarNumber(std::string_view text) {
  const auto first = static_cast<unsigned char>(text.empty() ? 0 : text[0]);
  if ((first & 0x80) != 0) {
    // Bit 0x40 is the sign. Negative numbers are inverted byte by byte, gathered as a magnitude
    // and inverted back at the end: a field of all 0xff bytes gathers 0 and returns ~0, which is
    // -1.
    const unsigned char invert = (first & 0x40) != 0 ? 0xff : 0x00;
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
      auto byte = static_cast<unsigned char>(static_cast<unsigned char>(text[i]) ^ invert);
      if (i == 0) byte &= 0x7f;
      // Checked before the shift, since a value already using its top byte would lose it. Leading
      // zero bytes pass, so a 12-byte field can still hold any 63-bit number.
      if ((value >> 56) != 0) return std::nullopt;
      value = (value << 8) | byte;
    }
    if ((value >> 63) != 0) return std::nullopt;
    const auto magnitude = static_cast<std::int64_t>(value);
    return invert != 0 ? ~magnitude : magnitude;
  }
  // The sv literal keeps the NUL in the set of characters; a plain C string would end before it.
  // "00000001750" and a NUL gives 512 + 448 + 40 = 1000.
  const auto start = text.find_first_not_of(" \0"sv);
  // A field of nothing but spaces and NULs counts as zero, not as damage.
  if (start == std::string_view::npos) return 0;
  text.remove_prefix(start);
  text = text.substr(0, text.find_first_of(" \0"sv));
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '7') return std::nullopt;
    // Above max >> 3 the next shift by three bits would overflow.
    if (value > (std::numeric_limits<std::int64_t>::max() >> 3)) return std::nullopt;
    value = (value << 3) | (c - '0');
  }
  return value;
}

// The checksum counts the header's bytes with its own tarField as spaces; writers have used both
// unsigned and signed bytes.
bool tarChecksumMatches(const tarBlock& b) {
  const auto want = tarNumber(fieldText(b, kTarChecksum));
  if (!want) return false;
  std::int64_t unsigned_sum = 0;
  std::int64_t signed_sum = 0;
  for (std::size_t i = 0; i < kTarBlock; ++i) {
    // The field holds the sum itself, so it can't be part of it; its eight bytes add 8 * 32 = 256
    // instead.
    const bool in_field = i >= kTarChecksum.at && i < kTarChecksum.at + kTarChecksum.len;
    const char c = in_field ? ' ' : b[i];
    unsigned_sum += static_cast<unsigned char>(c);
    // The sums differ by 256 for each byte above 0x7f: 0xe9 adds 233 to one and -23 to the other.
    signed_sum += static_cast<signed char>(c);
  }
  return *want == unsigned_sum || *want == signed_sum;
}

std::string tarHeaderName(const tarBlock& b) {
  std::string name(tarUntilNul(fieldText(b, kTarName)));
  // Only the POSIX form has a prefix tarField; GNU headers keep other data there.
  if (fieldText(b, kTarMagic) == std::string_view("ustar\0", 6)) {
    const auto prefix = tarUntilNul(fieldText(b, kTarPrefix));
    if (!prefix.empty()) name = std::string(prefix) + "/" + name;
  }
  return name;
}

// Types whose size says nothing about data following the header.
bool tarHeaderOnly(char type) { return type >= '1' && type <= '6'; }

// What PAX records and GNU long-name records said about the entry that follows them.
struct tarPending {
  // Kept apart from long_name so that a PAX path wins over a GNU name whichever record came first.
  std::optional<std::string> path;
  std::optional<std::int64_t> size;
  std::optional<std::string> long_name;
  std::size_t extended_bytes = 0;
};

// Records "LEN key=value\n", LEN counting the whole record.
base::Status applyTarPaxRecords(std::string_view data, tarPending& into) {
  while (!data.empty()) {
    const auto space = data.find(' ');
    std::size_t len = 0;
    // An overflowing LEN leaves len at 0, which the len <= space + 1 test refuses. The range test
    // must come before data[len - 1] is read.
    if (space == std::string_view::npos ||
        std::from_chars(data.data(), data.data() + space, len).ptr != data.data() + space ||
        len <= space + 1 || len > data.size() || data[len - 1] != '\n') {
      return base::Fail(invalidTarHeader());
    }
    // For "12 path=a/b\n" space is 2 and len 12, so the record is the 8 characters from offset 3,
    // without the newline.
    const std::string_view record = data.substr(space + 1, len - space - 2);
    data.remove_prefix(len);
    const auto equals = record.find('=');
    if (equals == std::string_view::npos) return base::Fail(invalidTarHeader());
    const auto key = record.substr(0, equals);
    const auto value = record.substr(equals + 1);
    if (key == "path") {
      into.path = std::string(value);
    } else if (key == "size") {
      std::int64_t size = 0;
      if (std::from_chars(value.data(), value.data() + value.size(), size).ptr !=
              value.data() + value.size() || value.empty()) {
        return base::Fail(invalidTarHeader());
      }
      into.size = size;
    }
  }
  return base::Ok();
}

tarKind tarKindOf(char type, std::string_view name) {
  // Old headers have a NUL type and mark a folder only by the slash ending its name, so the name
  // must be final before this is called.
  if (type == '\0') return name.ends_with('/') ? tarKind::kDirectory : tarKind::kRegular;
  if (type == '0') return tarKind::kRegular;
  if (type == '5') return tarKind::kDirectory;
  return tarKind::kOther;
}

}  // namespace

base::Status tarStream::SkipRest() {
  // The counters are cleared only after the skip succeeds.
  if (auto skipped = gzip_.Skip(unread_ + padding_); !skipped) return skipped;
  unread_ = 0;
  padding_ = 0;
  return base::Ok();
}

base::Result<std::optional<tarEntry>> tarStream::Next() {
  if (auto skipped = SkipRest(); !skipped) return base::Fail(skipped.error());
  tarPending extended;
  while (true) {
    tarBlock header{};
    auto got = gzip_.Read(header.data(), kTarBlock);
    if (!got) return base::Fail(got.error());
    if (*got == 0) return std::nullopt;
    if (*got < kTarBlock) return base::Fail(base::Error("unexpected EOF"));
    if (tarZeroBlock(header)) {
      // One zero block is accepted as the end if the stream stops right after it; a zero block
      // followed by anything but another is damage.
      got = gzip_.Read(header.data(), kTarBlock);
      if (!got) return base::Fail(got.error());
      if (*got == 0 || (*got == kTarBlock && tarZeroBlock(header))) return std::nullopt;
      if (*got < kTarBlock) return base::Fail(base::Error("unexpected EOF"));
      return base::Fail(invalidTarHeader());
    }
    if (!tarChecksumMatches(header)) return base::Fail(invalidTarHeader());
    const char type = header[kTarTypeAt];
    // This size must parse even when a PAX record will replace it.
    const auto size = tarNumber(fieldText(header, kTarSize));
    if (!size) return base::Fail(invalidTarHeader());
    if (type == 'x' || type == 'L' || type == 'K') {
      if (*size < 0) return base::Fail(invalidTarHeader());
      const auto bytes = static_cast<std::uint64_t>(*size);
      // extended_bytes stays at or below the bound, so the subtraction can't wrap. Testing before
      // the string is made keeps a header from choosing how much memory is taken.
      if (bytes > kMaxTarExtendedBytes - extended.extended_bytes) {
        return base::Fail(ErrTarHeaderTooLarge);
      }
      extended.extended_bytes += bytes;
      std::string data(bytes, '\0');
      if (auto read = gzip_.ReadFull(data.data(), data.size()); !read) return base::Fail(read.error());
      if (auto skipped = gzip_.Skip((kTarBlock - bytes % kTarBlock) % kTarBlock); !skipped) {
        return base::Fail(skipped.error());
      }
      // The content of a 'K' record is read to move past it and then dropped.
      if (type == 'x') {
        if (auto applied = applyTarPaxRecords(data, extended); !applied) return base::Fail(applied.error());
      } else if (type == 'L') {
        extended.long_name = std::string(tarUntilNul(data));
      }
      continue;
    }
    tarEntry entry;
    // A PAX path comes first, then a GNU long name, then the header's own fields, which give at
    // most 155 + 1 + 100 bytes.
    entry.name = extended.path ? *extended.path
                 : extended.long_name ? *extended.long_name
                                      : tarHeaderName(header);
    if (entry.name.size() > kMaxTarNameBytes) return base::Fail(ErrTarHeaderTooLarge);
    entry.size = extended.size.value_or(*size);
    entry.kind = tarKindOf(type, entry.name);
    // The test for a positive size also keeps a negative one out of the unsigned cast below.
    const bool has_data = entry.kind != tarKind::kDirectory && !tarHeaderOnly(type) && entry.size > 0;
    unread_ = has_data ? static_cast<std::uint64_t>(entry.size) : 0;
    // 1300 bytes leave 276 in the last block, so 236 are padding. The outer remainder turns 512
    // into 0 when the content ends on a block boundary.
    padding_ = (kTarBlock - unread_ % kTarBlock) % kTarBlock;
    return entry;
  }
}

base::Result<std::string> tarStream::ReadContent() {
  std::string content(unread_, '\0');
  auto got = gzip_.Read(content.data(), content.size());
  if (!got) return base::Fail(got.error());
  content.resize(*got);
  // padding_ stays set for the next SkipRest(). A second call for the same entry returns an empty
  // string.
  unread_ = 0;
  return content;
}

}  // namespace trelm::install
