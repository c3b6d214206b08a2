// The bypass path's own name lookup: one A query and the IPv4 addresses of its answer,
// read with bounds on every length and no compression pointer that points forward.
#include <fmt/format.h>

#include "base/strings.h"
#include "leakserve/https_get.h"

namespace trelm::leakserve::detail {
namespace {

// The header holds the id, the flags and four 16-bit counts; the first question starts right after
// it.
constexpr std::size_t kHeaderLen = 12;
constexpr int kMaxPointers = 16;

// Network byte order, so 0x01 0x2c reads as 300. The caller must have checked that at + 1 lies
// inside; the unsigned casts stop bytes from 0x80 up sign-extending.
std::uint16_t Big16(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>((static_cast<std::uint8_t>(b[at]) << 8) | static_cast<std::uint8_t>(b[at + 1]));
}

// Skips the name at `at`; false when it is malformed.
bool SkipName(std::string_view msg, std::size_t& at) {
  for (int pointers = 0;;) {
    if (at >= msg.size()) return false;
    const auto length = static_cast<std::uint8_t>(msg[at]);
    if (length == 0) {
      ++at;
      return true;
    }
    // Both top bits set mark a two-byte compression pointer.
    if ((length & 0xc0) == 0xc0) {
      if (at + 2 > msg.size() || ++pointers > kMaxPointers) return false;
      at += 2;  // a pointer ends the name in place
      return true;
    }
    // Lengths 64 to 191 are neither labels nor pointers.
    if (length > 63 || at + 1 + length > msg.size()) return false;
    at += 1 + length;
  }
}

base::Error Malformed() { return base::Error("malformed DNS reply"); }

}  // namespace

// Each label goes out behind its length: "a.example" becomes 1 a 7 example, then a zero.
std::string AQuery(std::string_view name, std::uint16_t id) {
  std::string q;
  q += static_cast<char>(id >> 8);
  q += static_cast<char>(id & 0xff);
  // The explicit size keeps the zero bytes, which would otherwise end the literal.
  q += std::string("\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10);  // recursion desired, one question
  for (std::string_view label : base::Split(name, ".")) {
    // A trailing dot gives an empty label, whose zero length would end the name early.
    if (label.empty()) continue;
    q += static_cast<char>(std::min<std::size_t>(label.size(), 63));
    q += label.substr(0, 63);
  }
  // The root label, then type A and class IN.
  q += std::string("\x00\x00\x01\x00\x01", 5);
  return q;
}

base::Result<std::vector<std::string>> AAnswers(std::string_view reply, std::uint16_t id) {
  if (reply.size() < kHeaderLen || Big16(reply, 0) != id) return base::Fail(Malformed());
  const int rcode = static_cast<std::uint8_t>(reply[3]) & 0x0f;
  if (rcode == 3) return base::Fail(base::Error("no such host"));
  if (rcode != 0) return base::Fail(base::Errorf("server misbehaving (rcode {})", rcode));
  std::size_t at = kHeaderLen;
  // Echoed questions are stepped over: a name, then two bytes each of type and class.
  for (int q = Big16(reply, 4); q > 0; --q) {
    if (!SkipName(reply, at) || at + 4 > reply.size()) return base::Fail(Malformed());
    at += 4;
  }
  std::vector<std::string> out;
  for (int a = Big16(reply, 6); a > 0; --a) {
    // Type, class, TTL and data length take ten bytes, the length at offset 8.
    if (!SkipName(reply, at) || at + 10 > reply.size()) return base::Fail(Malformed());
    const std::uint16_t type = Big16(reply, at);
    const std::uint16_t length = Big16(reply, at + 8);
    at += 10;
    if (at + length > reply.size()) return base::Fail(Malformed());
    // Other records, such as a CNAME, are passed over by length, so a reply without addresses
    // succeeds with an empty list.
    if (type == 1 && length == 4) {
      out.push_back(fmt::format("{}.{}.{}.{}", static_cast<std::uint8_t>(reply[at]), static_cast<std::uint8_t>(reply[at + 1]),
                                static_cast<std::uint8_t>(reply[at + 2]), static_cast<std::uint8_t>(reply[at + 3])));
    }
    at += length;
  }
  return out;
}

}  // namespace trelm::leakserve::detail
