// A small DNS message codec: the header, questions and resource records of RFC 1035.
// Reading follows compression pointers and refuses malformed input (short data, pointer
// loops, over-long labels and names) with ErrMalformed; writing never compresses. Record
// data is kept as bytes: A and AAAA hold the address, name-only records (CNAME, NS, PTR)
// hold their target uncompressed, every other type holds its bytes as received.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/ip_addr.h"

namespace trelm::dns {

inline const base::Sentinel ErrMalformed{"dns: malformed message"};
// The section asked for has no further entry.
inline const base::Sentinel ErrSectionDone{"dns: no more entries in this section"};

inline constexpr std::uint16_t kTypeA = 1;
inline constexpr std::uint16_t kTypeNS = 2;
inline constexpr std::uint16_t kTypeCNAME = 5;
inline constexpr std::uint16_t kTypePTR = 12;
inline constexpr std::uint16_t kTypeMX = 15;
inline constexpr std::uint16_t kTypeAAAA = 28;
inline constexpr std::uint16_t kClassIN = 1;

inline constexpr std::uint8_t kRcodeSuccess = 0;
inline constexpr std::uint8_t kRcodeServerFailure = 2;
inline constexpr std::uint8_t kRcodeNameError = 3;

inline constexpr std::size_t kHeaderSize = 12;
inline constexpr std::size_t kMaxLabelLength = 63;
inline constexpr std::size_t kMaxNameLength = 255;  // in wire form

using Bytes = std::vector<std::uint8_t>;

struct Header {
  std::uint16_t id = 0;
  bool response = false;
  std::uint8_t opcode = 0;  // 4 bits
  bool authoritative = false;
  bool truncated = false;
  bool recursion_desired = false;
  bool recursion_available = false;
  bool authentic_data = false;
  bool checking_disabled = false;
  std::uint8_t rcode = 0;  // 4 bits
  bool operator==(const Header&) const = default;
};

// Names are texts of dot-separated labels ending in a dot ("Example.com.", the root
// "."), letter case as on the wire. A "." or "\" inside a label is written "\." or "\\".
struct Question {
  std::string name;
  std::uint16_t type = 0;
  std::uint16_t klass = kClassIN;
  bool operator==(const Question&) const = default;
};

struct Record {
  std::string name;
  std::uint16_t type = 0;
  std::uint16_t klass = kClassIN;
  std::uint32_t ttl = 0;
  Bytes data;
  bool operator==(const Record&) const = default;
};

struct Message {
  Header header;
  std::vector<Question> questions;
  std::vector<Record> answers;
  std::vector<Record> authorities;
  std::vector<Record> additionals;
  bool operator==(const Message&) const = default;
};

// Reads a message section by section, so a caller can stop at what it needs: a broken
// record late in the message does not hide the entries before it.
class Parser {
 public:
  // The parser keeps a view of `message`, which must outlive it.
  explicit Parser(std::span<const std::uint8_t> message) : message_(message) {}

  // First call; reads the header and the section counts.
  base::Result<Header> ReadHeader();
  // The next question; ErrSectionDone after the last one.
  base::Result<Question> NextQuestion();
  // The next record of the section; earlier sections' unread entries are skipped
  // (and must parse). ErrSectionDone after the section's last record.
  base::Result<Record> NextAnswer() { return NextRecord(kAnswer); }
  base::Result<Record> NextAuthority() { return NextRecord(kAuthority); }
  base::Result<Record> NextAdditional() { return NextRecord(kAdditional); }

 private:
  enum SectionIndex { kQuestion = 0, kAnswer, kAuthority, kAdditional, kSections };

  base::Result<Record> NextRecord(SectionIndex section);
  base::Result<Record> ReadRecord();
  base::Result<std::uint16_t> Read16(std::size_t& offset) const;
  base::Result<std::uint32_t> Read32(std::size_t& offset) const;

  std::span<const std::uint8_t> message_;
  std::size_t offset_ = 0;
  bool header_read_ = false;
  int section_ = kQuestion;
  std::uint16_t left_[kSections] = {};
};

// The whole message; any malformed part fails it.
base::Result<Message> Parse(std::span<const std::uint8_t> message);

// The wire form, counts taken from the lists; fails on a name that cannot be written
// (an empty label, a label over 63 bytes, a name over 255 bytes) or a list over 65535.
base::Result<Bytes> Build(const Message& message);

// The name's wire form, uncompressed.
base::Result<Bytes> EncodeName(std::string_view name);

// Record makers and readers for the types the product writes and reads.
// An A record for an IPv4 address, an AAAA record for an IPv6 one.
Record AddressRecord(std::string name, std::uint32_t ttl, const base::IPAddr& addr);
base::Result<Record> CNAMERecord(std::string name, std::uint32_t ttl, std::string_view target);
// The address of an A or AAAA record; none for other types.
std::optional<base::IPAddr> RecordAddress(const Record& record);
// The target of a name-only record (CNAME, NS, PTR) as a name text.
base::Result<std::string> RecordTarget(const Record& record);

// Case-insensitive (ASCII) equality of two name texts.
bool EqualNames(std::string_view a, std::string_view b);

}  // namespace trelm::dns
