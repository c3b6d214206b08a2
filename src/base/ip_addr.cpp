#include "base/ip_addr.h"

#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "base/quote.h"

namespace trelm::base {
namespace {

constexpr std::array<uint8_t, 12> kMappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

Error AddrError(std::string_view in, std::string_view msg, std::string_view at = {}) {
  if (at.empty()) return Error(fmt::format("ParseAddr({}): {}", Quote(CutForMessage(in)), msg));
  return Error(fmt::format("ParseAddr({}): {} (at {})", Quote(CutForMessage(in)), msg, Quote(CutForMessage(at))));
}

// Parses the dotted quad in[off, end) into out[0..4); errors name the whole input.
Status ParseIPv4Fields(std::string_view in, size_t off, size_t end, uint8_t* out) {
  std::string_view s = in.substr(off, end - off);
  int val = 0;
  int pos = 0;
  int digits = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= '0' && c <= '9') {
      // Reached at a second digit after a first 0: "0" passes, while "00" and "010" fail, the
      // latter being 8 to parsers that read octal.
      if (digits == 1 && val == 0) {
        return Fail(AddrError(in, "IPv4 field has octet with leading zero"));
      }
      val = val * 10 + (c - '0');
      ++digits;
      // Checked after each digit, so val never passes 2559 and a long run of digits cannot
      // overflow it.
      if (val > 255) return Fail(AddrError(in, "IPv4 field has value >255"));
    } else if (c == '.') {
      // Catches an empty field at the start, at the end and in the middle, as in ".1.2.3",
      // "1.2.3." and "1..2.3".
      if (i == 0 || i == s.size() - 1 || s[i - 1] == '.') {
        return Fail(AddrError(in, "IPv4 field must have at least one digit", s.substr(i)));
      }
      if (pos == 3) return Fail(AddrError(in, "IPv4 address too long"));
      out[pos++] = static_cast<uint8_t>(val);
      val = 0;
      digits = 0;
    } else {
      return Fail(AddrError(in, "unexpected character", s.substr(i)));
    }
  }
  // The last octet has no dot after it, so it is stored here rather than in the loop. Empty input
  // also ends here, as too short.
  if (pos < 3) return Fail(AddrError(in, "IPv4 address too short"));
  out[3] = static_cast<uint8_t>(val);
  return Ok();
}

Result<IPAddr> ParseIPv4(std::string_view in) {
  std::array<uint8_t, 4> fields{};
  if (auto st = ParseIPv4Fields(in, 0, in.size(), fields.data()); !st) return Fail(st.error());
  return IPAddr::From4(fields);
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Fills ip from the front, two bytes a field, and notes in ellipsis the byte offset where "::"
// stood. Once the input is used up, the bytes after that offset are moved to the end and the gap
// is zeroed.
Result<IPAddr> ParseIPv6(std::string_view in) {
  std::string_view s = in;
  std::string_view zone;
  if (size_t pct = s.find('%'); pct != std::string_view::npos) {
    zone = s.substr(pct + 1);
    s = s.substr(0, pct);
    if (zone.empty()) return Fail(AddrError(in, "zone must be a non-empty string"));
  }

  std::array<uint8_t, 16> ip{};
  int ellipsis = -1;
  // A leading "::" is taken here because the loop wants a digit at the start of every field; a
  // single leading colon therefore fails there.
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s.remove_prefix(2);
    if (s.empty()) return IPAddr::IPv6Unspecified().WithZone(zone);
  }

  int i = 0;
  while (i < 16) {
    size_t off = 0;
    uint32_t acc = 0;
    for (; off < s.size(); ++off) {
      int v = HexValue(s[off]);
      if (v < 0) break;
      acc = (acc << 4) + static_cast<uint32_t>(v);
      if (off > 3) {
        return Fail(AddrError(in, "each colon-separated field must have at most 4 hex digits", s));
      }
    }
    if (off == 0) {
      return Fail(AddrError(in, "each colon-separated field must have at least one digit", s));
    }
    // The digits just scanned as hex belong to a dotted quad, so acc is dropped and the field is
    // read again as decimal. Without a "::" exactly six hex fields, 12 bytes, must come before it.
    if (off < s.size() && s[off] == '.') {
      if (ellipsis < 0 && i != 12) {
        return Fail(AddrError(
            in, "embedded IPv4 address must replace the final 2 fields of the address", s));
      }
      if (i + 4 > 16) {
        return Fail(AddrError(
            in, "too many hex fields to fit an embedded IPv4 at the end of the address", s));
      }
      // What remains in s always ends where the address ends, so its offset in the input follows
      // from its size. The extra 1 is the '%' before the zone.
      size_t end = in.size() - (zone.empty() ? 0 : zone.size() + 1);
      if (auto st = ParseIPv4Fields(in, end - s.size(), end, ip.data() + i); !st) {
        return Fail(st.error());
      }
      s = {};
      i += 4;
      break;
    }
    ip[i] = static_cast<uint8_t>(acc >> 8);
    ip[i + 1] = static_cast<uint8_t>(acc);
    i += 2;
    s.remove_prefix(off);
    if (s.empty()) break;
    if (s[0] != ':') return Fail(AddrError(in, "unexpected character, want colon", s));
    if (s.size() == 1) return Fail(AddrError(in, "colon must be followed by more characters", s));
    s.remove_prefix(1);
    // There is a character to look at, since a lone trailing colon was refused above.
    if (s[0] == ':') {
      if (ellipsis >= 0) return Fail(AddrError(in, "multiple :: in address", s));
      ellipsis = i;
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }
  // The loop stops at 16 bytes, so a ninth field is still unread here: "1:2:3:4:5:6:7:8:9" leaves
  // "9".
  if (!s.empty()) return Fail(AddrError(in, "trailing garbage after address", s));

  if (i < 16) {
    if (ellipsis < 0) return Fail(AddrError(in, "address string too short"));
    int n = 16 - i;
    // For 2001:db8::1, i is 6, ellipsis 4 and n 10: bytes 4 and 5 move to 14 and 15, then 4 to 13
    // are zeroed. Going downwards keeps overlapping bytes from being overwritten before they are
    // moved.
    for (int j = i - 1; j >= ellipsis; --j) ip[j + n] = ip[j];
    std::fill(ip.begin() + ellipsis, ip.begin() + ellipsis + n, 0);
  } else if (ellipsis >= 0) {
    return Fail(AddrError(in, "the :: must expand to at least one field of zeros", s));
  }
  return IPAddr::From16(ip).WithZone(zone);
}

void AppendHex16(std::string& out, unsigned value) { fmt::format_to(std::back_inserter(out), "{:x}", value); }

// The mask of the first `bits` bits of a 16-byte address.
void MaskBits(std::array<uint8_t, 16>& bytes, int bits) {
  for (int i = 0; i < 16; ++i) {
    int keep = std::clamp(bits - i * 8, 0, 8);
    // The low byte of 0xff00 >> keep has its top keep bits set: 4 gives 0xf0, 0 gives 0 and 8
    // gives 0xff. With bits at 20, two bytes stay whole, the third keeps its upper half and the
    // rest become zero.
    bytes[i] &= static_cast<uint8_t>(0xff00 >> keep);
  }
}

}  // namespace

IPAddr IPAddr::From4(const std::array<uint8_t, 4>& bytes) {
  IPAddr addr;
  std::copy(kMappedPrefix.begin(), kMappedPrefix.end(), addr.bytes_.begin());
  std::copy(bytes.begin(), bytes.end(), addr.bytes_.begin() + 12);
  addr.bits_ = 32;
  return addr;
}

IPAddr IPAddr::From16(const std::array<uint8_t, 16>& bytes) {
  IPAddr addr;
  addr.bytes_ = bytes;
  addr.bits_ = 128;
  return addr;
}

// The length alone picks the family: 16 bytes that hold a mapped IPv4 address stay IPv6 until
// Unmap is called. Any other length gives nullopt.
std::optional<IPAddr> IPAddr::FromBytes(std::span<const uint8_t> bytes) {
  if (bytes.size() == 4) return From4({bytes[0], bytes[1], bytes[2], bytes[3]});
  if (bytes.size() == 16) {
    std::array<uint8_t, 16> copy{};
    std::copy(bytes.begin(), bytes.end(), copy.begin());
    return From16(copy);
  }
  return std::nullopt;
}

IPAddr IPAddr::IPv4Unspecified() { return From4({0, 0, 0, 0}); }
IPAddr IPAddr::IPv6Unspecified() { return From16({}); }
IPAddr IPAddr::IPv6Loopback() {
  std::array<uint8_t, 16> bytes{};
  bytes[15] = 1;
  return From16(bytes);
}

bool IPAddr::Is4In6() const {
  return Is6() && std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), bytes_.begin());
}

// A mapped address loses its zone here, as the IPv4 result has none; any other address comes back
// unchanged.
IPAddr IPAddr::Unmap() const {
  if (!Is4In6()) return *this;
  return From4({bytes_[12], bytes_[13], bytes_[14], bytes_[15]});
}

// Replaces the zone, and an empty one removes it. On an address that is not IPv6 the call has no
// effect.
IPAddr IPAddr::WithZone(std::string_view zone) const {
  if (!Is6()) return *this;
  IPAddr addr = *this;
  addr.zone_ = std::string(zone);
  return addr;
}

bool IPAddr::IsLoopback() const {
  IPAddr ip = Unmap();
  if (ip.Is4()) return ip.bytes_[12] == 127;
  if (ip.Is6()) return ip.bytes_ == IPv6Loopback().bytes_;
  return false;
}

bool IPAddr::IsPrivate() const {
  IPAddr ip = Unmap();
  const auto& b = ip.bytes_;
  if (ip.Is4()) {
    // The mask takes 172.16 to 172.31: 31 & 0xf0 is 16, but 32 & 0xf0 is 32.
    return b[12] == 10 || (b[12] == 172 && (b[13] & 0xf0) == 16) || (b[12] == 192 && b[13] == 168);
  }
  if (ip.Is6()) return (b[0] & 0xfe) == 0xfc;
  return false;
}

bool IPAddr::IsLinkLocalUnicast() const {
  IPAddr ip = Unmap();
  const auto& b = ip.bytes_;
  if (ip.Is4()) return b[12] == 169 && b[13] == 254;
  // Ten bits are compared, so fe80 to febf match and fec0 does not.
  if (ip.Is6()) return b[0] == 0xfe && (b[1] & 0xc0) == 0x80;
  return false;
}

bool IPAddr::IsLinkLocalMulticast() const {
  IPAddr ip = Unmap();
  const auto& b = ip.bytes_;
  if (ip.Is4()) return b[12] == 224 && b[13] == 0 && b[14] == 0;
  if (ip.Is6()) return b[0] == 0xff && b[1] == 0x02;
  return false;
}

bool IPAddr::IsMulticast() const {
  IPAddr ip = Unmap();
  const auto& b = ip.bytes_;
  if (ip.Is4()) return (b[12] & 0xf0) == 0xe0;
  if (ip.Is6()) return b[0] == 0xff;
  return false;
}

bool IPAddr::IsGlobalUnicast() const {
  if (!IsValid()) return false;
  IPAddr ip = Unmap();
  if (ip.Is4() && (ip == IPv4Unspecified() || ip == From4({255, 255, 255, 255}))) return false;
  return ip != IPv6Unspecified() && !ip.IsLoopback() && !ip.IsMulticast() &&
         !ip.IsLinkLocalUnicast();
}

bool IPAddr::IsUnspecified() const { return *this == IPv4Unspecified() || *this == IPv6Unspecified(); }

// Takes the last four bytes without checking the family, so the result is meaningful only for an
// IPv4 or mapped address.
std::array<uint8_t, 4> IPAddr::As4() const {
  return {bytes_[12], bytes_[13], bytes_[14], bytes_[15]};
}

std::array<uint8_t, 16> IPAddr::As16() const { return bytes_; }

// The result is raw bytes, 4 or 16 of them and possibly zeros, not text; an invalid address gives
// an empty string.
std::string IPAddr::AsSlice() const {
  const char* data = reinterpret_cast<const char*>(bytes_.data());
  if (Is4()) return std::string(data + 12, 4);
  if (Is6()) return std::string(data, 16);
  return {};
}

Result<IPPrefix> IPAddr::Prefix(int bits) const {
  if (bits < 0) return Fail(Error("negative Prefix bits"));
  // An invalid address is no error: it yields a default prefix, so a caller that needs a real one
  // must check the result's validity too.
  if (!IsValid()) return IPPrefix();
  if (bits > bits_) {
    return Fail(Error(fmt::format("prefix length {} too large for {}", bits, Is4() ? "IPv4" : "IPv6")));
  }
  IPAddr masked = *this;
  masked.zone_.clear();
  MaskBits(masked.bytes_, Is4() ? bits + 96 : bits);
  return IPPrefix(masked, bits);
}

std::string IPAddr::String() const {
  if (!IsValid()) return "invalid IP";
  const auto& b = bytes_;
  if (Is4()) return fmt::format("{}.{}.{}.{}", b[12], b[13], b[14], b[15]);
  std::string out;
  if (Is4In6()) {
    out = fmt::format("::ffff:{}.{}.{}.{}", b[12], b[13], b[14], b[15]);
  } else {
    auto group = [&](int i) { return static_cast<unsigned>(b[2 * i] << 8 | b[2 * i + 1]); };
    // The longest run of two or more zero groups (the first of equals) becomes "::".
    int zero_start = -1;
    // Starting at 1 keeps a single zero group from being shortened, and the strict comparison
    // below lets the first of equal runs win.
    int zero_len = 1;
    for (int i = 0; i < 8; ++i) {
      int j = i;
      while (j < 8 && group(j) == 0) ++j;
      if (j - i > zero_len) {
        zero_start = i;
        zero_len = j - i;
      }
    }
    for (int i = 0; i < 8; ++i) {
      if (i == zero_start) {
        out += "::";
        // Jumps to the group after the run, which needs no colon of its own. In 2001:db8::1 the
        // run starts at 2 with length 5, so group 7 is printed next; a run that reaches the end
        // leaves nothing to print.
        i += zero_len;
        if (i >= 8) break;
      } else if (i > 0) {
        out += ':';
      }
      AppendHex16(out, group(i));
    }
  }
  if (!zone_.empty()) {
    out += '%';
    out += zone_;
  }
  return out;
}

// IPv4 sorts before IPv6 by bit length, then the bytes decide in network order, which is numeric
// order, and the zone breaks ties.
std::strong_ordering IPAddr::operator<=>(const IPAddr& other) const {
  if (auto c = bits_ <=> other.bits_; c != 0) return c;
  if (int c = std::memcmp(bytes_.data(), other.bytes_.data(), bytes_.size()); c != 0) {
    return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  return zone_ <=> other.zone_;
}

size_t IPAddr::Hash() const {
  std::string_view raw(reinterpret_cast<const char*>(bytes_.data()), bytes_.size());
  size_t h = std::hash<std::string_view>{}(raw);
  h ^= std::hash<std::string>{}(zone_) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  return h ^ static_cast<size_t>(bits_);
}

Result<IPAddr> ParseAddr(std::string_view text) {
  for (char c : text) {
    if (c == '.') return ParseIPv4(text);
    if (c == ':') return ParseIPv6(text);
    if (c == '%') return Fail(AddrError(text, "missing IPv6 address"));
  }
  return Fail(AddrError(text, "unable to parse IP"));
}

IPPrefix::IPPrefix(IPAddr addr, int bits) {
  if (!addr.IsValid() || bits < 0 || bits > addr.BitLen()) return;
  addr_ = addr.WithZone("");
  bits_ = bits;
}

IPPrefix IPPrefix::Masked() const {
  if (!IsValid()) return {};
  auto masked = addr_.Prefix(bits_);
  return masked ? *masked : IPPrefix();
}

bool IPPrefix::Contains(const IPAddr& addr) const {
  // Families are not mixed: a mapped IPv6 address is not in an IPv4 prefix unless the caller
  // unmaps it first. An address with a zone is in no prefix.
  if (!IsValid() || !addr.Zone().empty() || addr.BitLen() != addr_.BitLen()) return false;
  auto mine = addr_.As16();
  auto theirs = addr.As16();
  int bits = addr_.Is4() ? bits_ + 96 : bits_;
  MaskBits(mine, bits);
  MaskBits(theirs, bits);
  return mine == theirs;
}

bool IPPrefix::Overlaps(const IPPrefix& other) const {
  if (!IsValid() || !other.IsValid()) return false;
  if (*this == other) return true;
  if (addr_.Is4() != other.addr_.Is4()) return false;
  int min_bits = std::min(bits_, other.bits_);
  if (min_bits == 0) return true;
  auto mine = addr_.Prefix(min_bits);
  auto theirs = other.addr_.Prefix(min_bits);
  return mine && theirs && mine->Addr() == theirs->Addr();
}

std::string IPPrefix::String() const {
  if (!IsValid()) return "invalid Prefix";
  return fmt::format("{}/{}", addr_.String(), bits_);
}

std::strong_ordering IPPrefix::operator<=>(const IPPrefix& other) const {
  if (auto c = addr_.BitLen() <=> other.addr_.BitLen(); c != 0) return c;
  if (auto c = bits_ <=> other.bits_; c != 0) return c;
  return addr_ <=> other.addr_;
}

size_t IPPrefix::Hash() const { return addr_.Hash() * 131 + static_cast<size_t>(bits_ + 1); }

Result<IPPrefix> ParsePrefix(std::string_view text) {
  auto fail = [&](std::string_view msg) {
    return Fail(Error(fmt::format("netip.ParsePrefix({}): {}", Quote(CutForMessage(text)), msg)));
  };
  size_t slash = text.rfind('/');
  if (slash == std::string_view::npos) return fail("no '/'");
  auto addr = ParseAddr(text.substr(0, slash));
  if (!addr) return fail(addr.error().message());
  // Refused here because the IPPrefix constructor would drop the zone silently.
  if (addr->Is6() && !addr->Zone().empty()) return fail("IPv6 zones cannot be present in a prefix");

  std::string_view bits_text = text.substr(slash + 1);
  std::string bad_bits = "bad bits after slash: " + Quote(CutForMessage(bits_text));
  // Refuses signs and leading zeros such as "+8" and "08"; a lone "0" is allowed.
  if (bits_text.size() > 1 && (bits_text[0] < '1' || bits_text[0] > '9')) return fail(bad_bits);
  int64_t bits = 0;
  const char* end = bits_text.data() + bits_text.size();
  auto [ptr, ec] = std::from_chars(bits_text.data(), end, bits);
  // Empty text, trailing characters and numbers beyond 64 bits all end here.
  if (ec != std::errc() || ptr != end) return fail(bad_bits);
  // Must come before the cast below, which could otherwise turn a large number into a valid
  // length.
  if (bits > addr->BitLen()) return fail("prefix length out of range");
  return IPPrefix(*addr, static_cast<int>(bits));
}

}  // namespace trelm::base
