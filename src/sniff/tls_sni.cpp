/*
 * Walks a TLS ClientHello by its nested lengths, from record to handshake to body to extensions,
 * and returns the lower-cased host name found there. Each level is a view into the caller's bytes,
 * cut to its declared length, so an inner length cannot reach beyond its container. The byte
 * readers do no bounds checks; the code calling them must first prove that the bytes exist. A
 * failed check gives an empty name, never a partial one.
 */
#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/strings.h"
#include "sniff/sniff.h"

namespace trelm::sniff {
namespace {

constexpr uint8_t kHandshakeRecord = 22;
constexpr uint8_t kClientHello = 1;
constexpr uint16_t kServerNameExtension = 0;
constexpr uint8_t kHostNameEntry = 0;
constexpr size_t kRecordHeaderSize = 5;
constexpr size_t kMinRecordLength = 42;
constexpr size_t kMinHandshakeLength = 35;
constexpr size_t kVersionAndRandomSize = 2 + 32;

// The cast matters where char is signed: 0xc0 would otherwise widen to a huge size_t.
uint8_t Byte(std::string_view b, size_t at) { return static_cast<uint8_t>(b[at]); }

size_t Uint16(std::string_view b, size_t at) { return (size_t{Byte(b, at)} << 8) | Byte(b, at + 1); }

size_t Uint24(std::string_view b, size_t at) {
  return (size_t{Byte(b, at)} << 16) | (size_t{Byte(b, at + 1)} << 8) | Byte(b, at + 2);
}

// The extensions block of a ClientHello body, or nullopt when a length points past
// the body. Each length is checked against what remains before it is read.
std::optional<std::string_view> ClientHelloExtensions(std::string_view body) {
  // The caller guarantees at least 35 bytes, so the session ID length at offset 34 exists.
  size_t pos = kVersionAndRandomSize;
  size_t session_id_length = Byte(body, pos);
  pos += 1;
  // The extra 2 reserves the cipher suites length read next; the later checks likewise reserve the
  // next length field. That keeps pos within the body, so the subtractions cannot wrap. A 32-byte
  // session ID moves pos from 35 to 67, and bytes 67 and 68 must exist.
  if (body.size() - pos < session_id_length + 2) return std::nullopt;
  pos += session_id_length;
  size_t cipher_suites_length = Uint16(body, pos);
  pos += 2;
  if (body.size() - pos < cipher_suites_length + 1) return std::nullopt;
  pos += cipher_suites_length;
  size_t compression_methods_length = Byte(body, pos);
  pos += 1;
  if (body.size() - pos < compression_methods_length + 2) return std::nullopt;
  pos += compression_methods_length;
  size_t extensions_length = Uint16(body, pos);
  pos += 2;
  if (body.size() - pos < extensions_length) return std::nullopt;
  return body.substr(pos, extensions_length);
}

}  // namespace

std::string SniffTLSClientHelloSNI(std::string_view bytes) {
  if (bytes.size() < kRecordHeaderSize || Byte(bytes, 0) != kHandshakeRecord) return "";
  size_t record_length = Uint16(bytes, 3);
  // The minimum also makes the reads at offsets 5 to 8 valid and keeps record_length - 4 from
  // wrapping.
  if (record_length < kMinRecordLength || bytes.size() - kRecordHeaderSize < record_length) return "";
  if (Byte(bytes, 5) != kClientHello) return "";
  size_t handshake_length = Uint24(bytes, 6);
  if (handshake_length < kMinHandshakeLength || handshake_length > record_length - 4) return "";
  // The body starts at 9: 5 bytes of record header, then 1 of type and 3 of length.
  auto extensions = ClientHelloExtensions(bytes.substr(9, handshake_length));
  if (!extensions) return "";

  std::string_view rest = *extensions;
  while (rest.size() >= 4) {
    size_t type = Uint16(rest, 0);
    size_t length = Uint16(rest, 2);
    if (rest.size() - 4 < length) break;
    // The first server_name extension ends the search, even when it yields no name.
    if (type == kServerNameExtension) return ParseServerNameExtension(rest.substr(4, length));
    rest.remove_prefix(4 + length);
  }
  return "";
}

std::string ParseServerNameExtension(std::string_view extension) {
  if (extension.size() < 2) return "";
  size_t list_length = Uint16(extension, 0);
  if (extension.size() - 2 < list_length) return "";
  std::string_view list = extension.substr(2, list_length);
  // An entry needs 3 bytes before its name: one of type and two of length. In a 12-byte list, a
  // type 1 entry "abc" takes 6 bytes and is skipped, leaving 6 for the next.
  while (list.size() > 2) {
    uint8_t type = Byte(list, 0);
    size_t length = Uint16(list, 1);
    if (list.size() - 3 < length) break;
    if (type == kHostNameEntry) return base::ToLower(list.substr(3, length));
    list.remove_prefix(3 + length);
  }
  return "";
}

}  // namespace trelm::sniff
