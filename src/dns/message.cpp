/*
 * Turns DNS wire messages into Message values and back, and builds or reads single records. Parse
 * drives a Parser through the sections in order: ReadHeader takes the counts, then entries are
 * decoded one by one at offset_, which moves past an entry once it has been read whole. DecodeName
 * follows compression pointers and yields text with escaped dots; AppendName does the reverse and
 * writes names uncompressed. Records whose data is a single name are unpacked the same way while
 * parsing, so that data can be read without the message it came from. ErrSectionDone marks the end
 * of a section, ErrMalformed bad data.
 */
#include "dns/message.h"

#include <array>
#include <limits>
#include <optional>

namespace trelm::dns {
namespace {

base::Error Malformed(std::string_view why) {
  return base::Error(fmt::format("dns: {}", why)).WithSentinel(ErrMalformed);
}

char LowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// A dot or backslash inside a label is escaped, so the bytes a.b in one label become a\.b. and
// AppendName can rebuild that label rather than make two.
void AppendLabel(std::string& text, std::span<const std::uint8_t> label) {
  for (std::uint8_t byte : label) {
    char c = static_cast<char>(byte);
    if (c == '.' || c == '\\') text.push_back('\\');
    text.push_back(c);
  }
  text.push_back('.');
}

// High byte first, as DNS sends numbers: 0x0102 goes out as 01 02.
void Put16(Bytes& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}

void Put32(Bytes& out, std::uint32_t value) {
  Put16(out, static_cast<std::uint16_t>(value >> 16));
  Put16(out, static_cast<std::uint16_t>(value));
}

// Example: response, recursion_desired and recursion_available with rcode 3 give 0x8000 + 0x0100 +
// 0x0080 + 3 = 0x8183. The masks keep opcode and rcode to 4 bits, so larger values cannot spill
// into their neighbours. Bit 6 is left at zero, and HeaderOf ignores it.
std::uint16_t FlagsOf(const Header& header) {
  std::uint16_t flags = 0;
  if (header.response) flags |= 1 << 15;
  flags |= static_cast<std::uint16_t>((header.opcode & 0x0F) << 11);
  if (header.authoritative) flags |= 1 << 10;
  if (header.truncated) flags |= 1 << 9;
  if (header.recursion_desired) flags |= 1 << 8;
  if (header.recursion_available) flags |= 1 << 7;
  if (header.authentic_data) flags |= 1 << 5;
  if (header.checking_disabled) flags |= 1 << 4;
  flags |= header.rcode & 0x0F;
  return flags;
}

Header HeaderOf(std::uint16_t id, std::uint16_t flags) {
  return Header{
      .id = id,
      .response = (flags & (1 << 15)) != 0,
      .opcode = static_cast<std::uint8_t>((flags >> 11) & 0x0F),
      .authoritative = (flags & (1 << 10)) != 0,
      .truncated = (flags & (1 << 9)) != 0,
      .recursion_desired = (flags & (1 << 8)) != 0,
      .recursion_available = (flags & (1 << 7)) != 0,
      .authentic_data = (flags & (1 << 5)) != 0,
      .checking_disabled = (flags & (1 << 4)) != 0,
      .rcode = static_cast<std::uint8_t>(flags & 0x0F),
  };
}

// ReadRecord and RecordTarget must agree on these types, whose data is one name and nothing else.
bool NameOnlyType(std::uint16_t type) {
  return type == kTypeCNAME || type == kTypeNS || type == kTypePTR;
}

// Appends the name's wire form, uncompressed, each label written in place and its length
// set once the label ends; on failure `out` is left as it was.
base::Status AppendName(Bytes& out, std::string_view name) {
  if (name.empty()) return base::Fail(Malformed("empty name"));
  const std::size_t start = out.size();
  const auto fail = [&](std::string_view why) {
    out.resize(start);
    return base::Fail(Malformed(why));
  };
  std::size_t length_at = out.size();
  out.push_back(0);
  if (name == ".") return base::Ok();
  // Ends the label begun at length_at; the byte put after it starts the next label or,
  // left at zero, ends the name.
  const auto end_label = [&]() -> std::optional<std::string_view> {
    // Does not count the length byte itself. Zero here comes from a leading or doubled dot, as in
    // a..b.
    const std::size_t length = out.size() - length_at - 1;
    if (length == 0) return "empty label in name";
    if (length > kMaxLabelLength) return "label longer than 63 bytes";
    out[length_at] = static_cast<std::uint8_t>(length);
    length_at = out.size();
    out.push_back(0);
    return std::nullopt;
  };
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    // A backslash makes the next character plain label data, a dot included; one at the very end
    // stands for itself.
    if (c == '\\' && i + 1 < name.size()) {
      out.push_back(static_cast<std::uint8_t>(name[++i]));
    } else if (c == '.') {
      if (auto why = end_label()) return fail(*why);
    } else {
      out.push_back(static_cast<std::uint8_t>(c));
    }
  }
  // Without a final dot the last label is still open. With one, just the zero byte is left, and it
  // already ends the name.
  if (out.size() - length_at > 1) {
    if (auto why = end_label()) return fail(*why);
  }
  if (out.size() - start > kMaxNameLength) return fail("name longer than 255 bytes");
  return base::Ok();
}

base::Status PutRecord(Bytes& out, const Record& record) {
  if (auto name = AppendName(out, record.name); !name) return name;
  // The name is already in out at this point, so a caller has to drop the buffer on failure, as
  // Build does.
  if (record.data.size() > std::numeric_limits<std::uint16_t>::max()) {
    return base::Fail(Malformed("record data longer than 65535 bytes"));
  }
  Put16(out, record.type);
  Put16(out, record.klass);
  Put32(out, record.ttl);
  Put16(out, static_cast<std::uint16_t>(record.data.size()));
  out.insert(out.end(), record.data.begin(), record.data.end());
  return base::Ok();
}

// Room for the whole message: a name's wire form is at most two bytes longer than its text.
std::size_t WireSizeBound(const Message& message) {
  std::size_t size = kHeaderSize;
  // 4 is type and class; the 10 for records adds a 4-byte TTL and a 2-byte data length.
  for (const Question& question : message.questions) size += question.name.size() + 2 + 4;
  for (const auto* section : {&message.answers, &message.authorities, &message.additionals}) {
    for (const Record& record : *section) size += record.name.size() + 2 + 10 + record.data.size();
  }
  return size;
}

// Each compression pointer must lead strictly before the stretch of labels it ends, so
// the positions visited keep falling and every name ends, whatever the input.
base::Result<std::string> DecodeName(std::span<const std::uint8_t> message,
                                     std::size_t& offset) {
  std::string text;
  // offset ends up just after the name as it stands in the message, not after the place a pointer
  // led to. It may have moved on failure too, so callers that go on using their position pass a
  // copy.
  std::size_t pos = offset;
  std::size_t limit = offset;
  std::size_t wire_length = 0;
  bool jumped = false;
  for (;;) {
    if (pos >= message.size()) return base::Fail(Malformed("name runs past the end"));
    std::uint8_t length = message[pos];
    if ((length & 0xC0) == 0xC0) {
      if (pos + 1 >= message.size()) return base::Fail(Malformed("truncated compression pointer"));
      std::size_t target = static_cast<std::size_t>(length & 0x3F) << 8 | message[pos + 1];
      // A name at 40 that points to 12 sets limit to 12, and a further pointer from there must aim
      // below 12.
      if (target >= limit) return base::Fail(Malformed("compression pointer loop"));
      if (!jumped) offset = pos + 2;
      jumped = true;
      limit = target;
      pos = target;
      continue;
    }
    if (length > kMaxLabelLength) return base::Fail(Malformed("label longer than 63 bytes"));
    ++pos;
    // Counts the closing zero too. Compressed names are measured at their full length, so short
    // input cannot unfold into a huge name.
    wire_length += length + 1;
    if (wire_length > kMaxNameLength) return base::Fail(Malformed("name longer than 255 bytes"));
    if (length == 0) break;
    if (pos + length > message.size()) return base::Fail(Malformed("label runs past the end"));
    AppendLabel(text, message.subspan(pos, length));
    pos += length;
  }
  if (!jumped) offset = pos;
  // The root name has no labels and is written as a single dot, which AppendName takes back.
  if (text.empty()) text.push_back('.');
  return text;
}

}  // namespace

base::Result<std::uint16_t> Parser::Read16(std::size_t& offset) const {
  // offset stays put on failure. Read32 can fail with its first half consumed, hence the working
  // copies in the callers.
  if (offset + 2 > message_.size()) return base::Fail(Malformed("message ends inside a field"));
  auto value = static_cast<std::uint16_t>(message_[offset] << 8 | message_[offset + 1]);
  offset += 2;
  return value;
}

base::Result<std::uint32_t> Parser::Read32(std::size_t& offset) const {
  auto high = Read16(offset);
  if (!high) return base::Fail(high.error());
  auto low = Read16(offset);
  if (!low) return base::Fail(low.error());
  return static_cast<std::uint32_t>(*high) << 16 | *low;
}

base::Result<Header> Parser::ReadHeader() {
  // Covers the reads below, which is why their results are used unchecked.
  if (message_.size() < kHeaderSize) return base::Fail(Malformed("message shorter than a header"));
  std::size_t offset = 0;
  auto id = Read16(offset);
  auto flags = Read16(offset);
  for (auto& left : left_) left = *Read16(offset);
  offset_ = kHeaderSize;
  header_read_ = true;
  section_ = kQuestion;
  return HeaderOf(*id, *flags);
}

base::Result<Question> Parser::NextQuestion() {
  if (!header_read_) {
    if (auto header = ReadHeader(); !header) return base::Fail(header.error());
  }
  if (section_ != kQuestion || left_[kQuestion] == 0) return base::Fail(ErrSectionDone);
  // Works on a copy: after an error offset_ and the count are unchanged, and a further call meets
  // the same bad entry.
  std::size_t offset = offset_;
  auto name = DecodeName(message_, offset);
  if (!name) return base::Fail(name.error());
  auto type = Read16(offset);
  if (!type) return base::Fail(type.error());
  auto klass = Read16(offset);
  if (!klass) return base::Fail(klass.error());
  offset_ = offset;
  --left_[kQuestion];
  return Question{.name = std::move(*name), .type = *type, .klass = *klass};
}

base::Result<Record> Parser::NextRecord(SectionIndex section) {
  if (!header_read_) {
    if (auto header = ReadHeader(); !header) return base::Fail(header.error());
  }
  // Sections are passed once, in message order; one already left counts as done.
  if (section_ > section) return base::Fail(ErrSectionDone);
  // Unread entries of earlier sections have no index to jump by, so they are decoded to find where
  // they end, and a bad one among them fails this call.
  while (section_ < section) {
    while (left_[section_] > 0) {
      if (section_ == kQuestion) {
        if (auto skipped = NextQuestion(); !skipped) return base::Fail(skipped.error());
      } else if (auto skipped = ReadRecord(); !skipped) {
        return base::Fail(skipped.error());
      }
    }
    ++section_;
  }
  if (left_[section] == 0) return base::Fail(ErrSectionDone);
  return ReadRecord();
}

// The caller makes sure left_[section_] is above zero, since it is counted down without a check.
base::Result<Record> Parser::ReadRecord() {
  std::size_t offset = offset_;
  auto name = DecodeName(message_, offset);
  if (!name) return base::Fail(name.error());
  auto type = Read16(offset);
  if (!type) return base::Fail(type.error());
  auto klass = Read16(offset);
  if (!klass) return base::Fail(klass.error());
  auto ttl = Read32(offset);
  if (!ttl) return base::Fail(ttl.error());
  auto length = Read16(offset);
  if (!length) return base::Fail(length.error());
  if (offset + *length > message_.size()) return base::Fail(Malformed("record data runs past the end"));
  Record record{.name = std::move(*name), .type = *type, .klass = *klass, .ttl = *ttl};
  std::size_t end = offset + *length;
  if ((*type == kTypeA && *length != 4) || (*type == kTypeAAAA && *length != 16)) {
    return base::Fail(Malformed("address record of the wrong length"));
  }
  // A pointer counts from the start of the message, so the name is decoded there and stored
  // uncompressed. The data C0 0C is 2 bytes here, yet becomes the whole name found at offset 12.
  if (NameOnlyType(*type)) {
    std::size_t target_offset = offset;
    auto target = DecodeName(message_, target_offset);
    if (!target) return base::Fail(target.error());
    // Differs also when the name runs on past the record's own data, not just when bytes are left
    // over.
    if (target_offset != end) return base::Fail(Malformed("record data longer than its name"));
    auto wire = EncodeName(*target);
    if (!wire) return base::Fail(wire.error());
    record.data = std::move(*wire);
  } else {
    record.data.assign(message_.begin() + static_cast<std::ptrdiff_t>(offset),
                       message_.begin() + static_cast<std::ptrdiff_t>(end));
  }
  offset_ = end;
  --left_[section_];
  return record;
}

base::Result<Message> Parse(std::span<const std::uint8_t> bytes) {
  Parser parser(bytes);
  Message message;
  auto header = parser.ReadHeader();
  if (!header) return base::Fail(header.error());
  message.header = *header;
  // ErrSectionDone is the normal end of a section; other errors end the parse. The sections must
  // be collected in message order, because asking for a later one reads past the entries before
  // it.
  auto collect = [](auto next, auto& into) -> base::Status {
    for (;;) {
      auto entry = next();
      if (!entry) {
        if (base::Is(entry.error(), ErrSectionDone)) return base::Ok();
        return base::Fail(entry.error());
      }
      into.push_back(std::move(*entry));
    }
  };
  if (auto status = collect([&] { return parser.NextQuestion(); }, message.questions); !status) {
    return base::Fail(status.error());
  }
  if (auto status = collect([&] { return parser.NextAnswer(); }, message.answers); !status) {
    return base::Fail(status.error());
  }
  if (auto status = collect([&] { return parser.NextAuthority(); }, message.authorities);
      !status) {
    return base::Fail(status.error());
  }
  if (auto status = collect([&] { return parser.NextAdditional(); }, message.additionals);
      !status) {
    return base::Fail(status.error());
  }
  return message;
}

base::Result<Bytes> EncodeName(std::string_view name) {
  Bytes out;
  out.reserve(name.size() + 2);
  if (auto appended = AppendName(out, name); !appended) return base::Fail(appended.error());
  return out;
}

base::Result<Bytes> Build(const Message& message) {
  constexpr std::size_t kMaxCount = std::numeric_limits<std::uint16_t>::max();
  // Counts are 16-bit fields; a larger one would wrap, 65536 to 0.
  if (message.questions.size() > kMaxCount || message.answers.size() > kMaxCount ||
      message.authorities.size() > kMaxCount || message.additionals.size() > kMaxCount) {
    return base::Fail(Malformed("section with more than 65535 entries"));
  }
  Bytes out;
  out.reserve(WireSizeBound(message));
  Put16(out, message.header.id);
  Put16(out, FlagsOf(message.header));
  Put16(out, static_cast<std::uint16_t>(message.questions.size()));
  Put16(out, static_cast<std::uint16_t>(message.answers.size()));
  Put16(out, static_cast<std::uint16_t>(message.authorities.size()));
  Put16(out, static_cast<std::uint16_t>(message.additionals.size()));
  for (const Question& question : message.questions) {
    if (auto name = AppendName(out, question.name); !name) return base::Fail(name.error());
    Put16(out, question.type);
    Put16(out, question.klass);
  }
  for (const auto* section : {&message.answers, &message.authorities, &message.additionals}) {
    for (const Record& record : *section) {
      if (auto status = PutRecord(out, record); !status) return base::Fail(status.error());
    }
  }
  return out;
}

Record AddressRecord(std::string name, std::uint32_t ttl, const base::IPAddr& addr) {
  std::string bytes = addr.AsSlice();
  return Record{.name = std::move(name),
                .type = addr.Is4() ? kTypeA : kTypeAAAA,
                .klass = kClassIN,
                .ttl = ttl,
                .data = Bytes(bytes.begin(), bytes.end())};
}

base::Result<Record> CNAMERecord(std::string name, std::uint32_t ttl, std::string_view target) {
  // A bad target fails here, whereas a bad record name shows up only in Build.
  auto wire = EncodeName(target);
  if (!wire) return base::Fail(wire.error());
  return Record{.name = std::move(name),
                .type = kTypeCNAME,
                .klass = kClassIN,
                .ttl = ttl,
                .data = std::move(*wire)};
}

std::optional<base::IPAddr> RecordAddress(const Record& record) {
  // The type decides, not the size: 4 bytes in some other record are no address.
  if (record.type != kTypeA && record.type != kTypeAAAA) return std::nullopt;
  return base::IPAddr::FromBytes(record.data);
}

base::Result<std::string> RecordTarget(const Record& record) {
  if (!NameOnlyType(record.type)) return base::Fail(Malformed("record type carries no name"));
  // Decoding starts at 0, where any pointer target fails the limit test, so the data must be
  // uncompressed, as ReadRecord and CNAMERecord leave it.
  std::size_t offset = 0;
  auto name = DecodeName(record.data, offset);
  if (!name) return base::Fail(name.error());
  if (offset != record.data.size()) return base::Fail(Malformed("record data longer than its name"));
  return name;
}

// Compares the text as it stands: a.example and A.EXAMPLE match, while a.example with and without
// a final dot differ in length and do not.
bool EqualNames(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (LowerASCII(a[i]) != LowerASCII(b[i])) return false;
  }
  return true;
}

}  // namespace trelm::dns
