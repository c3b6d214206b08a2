/*
 * Turns SOCKS5 messages into bytes and back, and runs the client's side of the exchange over a
 * socket. The building and checking functions touch no descriptor, so a caller that moves the
 * bytes itself can use them. The functions that take a context and a descriptor wrap the same
 * builders and checks in blocking-style sends and exact-length reads. A connection goes through
 * the handshake first, then one request, then its reply. Nothing is kept between calls, so that
 * order is the caller's to hold.
 */
#include "socks5/protocol.h"

#include <array>
#include <cstddef>
#include <span>
#include <vector>

#include "base/host_port.h"
#include "base/ip_addr.h"
#include "base/quote.h"
#include "base/value_text.h"
#include "socks5/conn.h"
#include "socks5/dialer.h"
#include "socks5/socket_io.h"

namespace trelm::socks5::detail {
namespace {

constexpr std::uint8_t kVersion = 0x05;
constexpr std::uint8_t kMethodNoAuth = 0x00;
constexpr std::uint8_t kMethodPassword = 0x02;
// The version of the username/password subnegotiation.
constexpr std::uint8_t kAuthVersion = 0x01;
// Each credential's length travels in a single byte, which makes 255 the largest that can be
// stated.
constexpr std::size_t kMaxCredential = 255;
constexpr std::uint8_t kTypeIPv4 = 0x01;
constexpr std::uint8_t kTypeDomain = 0x03;
constexpr std::uint8_t kTypeIPv6 = 0x04;
constexpr std::size_t kMaxDomain = 255;

// High byte first, as the wire wants: port 443 becomes 1, 187.
void AppendPort(std::string& out, std::uint16_t port) {
  out.push_back(static_cast<char>(port >> 8));
  out.push_back(static_cast<char>(port & 0xff));
}

// Reads two bytes without a bounds check, so callers make sure that `at + 1` is inside the data.
// The casts to unsigned matter where char is signed: a low byte of 187 would otherwise widen to a
// negative number and overwrite the high byte in the OR.
std::uint16_t PortAt(std::string_view data, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<std::uint8_t>(data[at]) << 8 |
                                    static_cast<std::uint8_t>(data[at + 1]));
}

// The span covers the string's current size, so the buffer must be sized to the exact read length
// beforehand and not resized while the span is in use.
std::span<std::byte> Bytes(std::string& buffer) {
  return std::as_writable_bytes(std::span(buffer.data(), buffer.size()));
}

base::Status Send(const base::Context& ctx, int fd, std::string_view data) {
  return WriteAll(ctx, fd, std::as_bytes(std::span(data.data(), data.size())));
}

base::Error UnsupportedType(std::uint8_t type) {
  return base::Errorf("unsupported socks address type {}", type);
}

// Dereferences the parse result unchecked, so it may only be given 4 or 16 bytes; both callers
// take the length from the address type.
std::string IPText(std::string_view bytes) {
  const auto* raw = reinterpret_cast<const std::uint8_t*>(bytes.data());
  return base::IPAddr::FromBytes(std::span(raw, bytes.size()))->String();
}

// The address that starts with its type byte at `at`; `end` receives the offset after
// the port.
base::Result<AddrPort> ParseAddrPort(std::string_view data, std::size_t at, std::size_t& end) {
  const std::string_view rest = data.substr(at);
  if (rest.empty()) return base::Fail(ErrUnexpectedEOF);
  const auto type = static_cast<std::uint8_t>(rest[0]);
  // `need` counts the whole field from the type byte through the port: 1 + 4 + 2 = 7 for IPv4, 1 +
  // 16 + 2 = 19 for IPv6. A domain adds its length byte, so an 11-byte name needs 15.
  std::size_t need = 0;
  std::size_t addr_len = 0;
  std::size_t addr_at = 1;
  switch (type) {
    case kTypeIPv4:
      addr_len = 4;
      need = 7;
      break;
    case kTypeIPv6:
      addr_len = 16;
      need = 19;
      break;
    case kTypeDomain:
      if (rest.size() < 2) return base::Fail(ErrUnexpectedEOF);
      addr_len = static_cast<std::uint8_t>(rest[1]);
      addr_at = 2;
      need = addr_len + 4;
      break;
    default:
      return base::Fail(UnsupportedType(type));
  }
  // Has to come before the port is read, since PortAt does not check bounds.
  if (rest.size() < need) return base::Fail(ErrUnexpectedEOF);
  const std::string_view addr = rest.substr(addr_at, addr_len);
  AddrPort out{type == kTypeDomain ? std::string(addr) : IPText(addr),
               PortAt(rest, addr_at + addr_len)};
  // Set only on success. With `at` 3 and an IPv4 address it becomes 10, the first byte after the
  // port.
  end = at + need;
  return out;
}

// The bound address of a reply: the type byte was read with the reply's header.
base::Result<AddrPort> ReadAddrPort(const base::Context& ctx, int fd, std::uint8_t type) {
  // Reads exactly the bytes the type calls for, so whatever the peer sends after the reply stays
  // in the socket for the next reader. A domain's length byte has to be read first to size the
  // field.
  std::string field;
  switch (type) {
    case kTypeIPv4:
      field.resize(4);
      break;
    case kTypeIPv6:
      field.resize(16);
      break;
    case kTypeDomain: {
      std::string length(1, '\0');
      if (auto read = ReadFull(ctx, fd, Bytes(length)); !read) return base::Fail(read.error());
      field.resize(static_cast<std::uint8_t>(length[0]));
      break;
    }
    default:
      return base::Fail(UnsupportedType(type));
  }
  std::string port(2, '\0');
  if (auto read = ReadFull(ctx, fd, Bytes(field)); !read) return base::Fail(read.error());
  if (auto read = ReadFull(ctx, fd, Bytes(port)); !read) return base::Fail(read.error());
  return AddrPort{type == kTypeDomain ? field : IPText(field), PortAt(port, 0)};
}

// Version and reply code of a reply's four-byte header.
base::Status CheckReplyHeader(std::string_view header) {
  const auto version = static_cast<std::uint8_t>(header[0]);
  const auto code = static_cast<std::uint8_t>(header[1]);
  // The version is checked first, so that a byte from a peer speaking something else is not
  // reported as a reply code.
  if (version != kVersion) return base::Fail(base::Errorf("bad socks version {}", version));
  if (code != 0) {
    return base::Fail(
        base::Errorf("socks5 reply code {}", code).WithDetail(ReplyError{code}));
  }
  return base::Ok();
}

}  // namespace

base::Status AppendAddrPort(std::string& out, std::string_view target) {
  auto host_port = base::SplitHostPort(target);
  if (!host_port) return base::Fail(host_port.error());
  const auto port = ParsePort(host_port->port);
  if (!port) return base::Fail(base::Errorf("bad port {}", base::Quote(host_port->port)));
  const std::string& host = host_port->host;
  // `ip` stays in scope for the else branch below, so a host that parses as an address is never
  // sent as a domain name.
  if (auto ip = base::ParseAddr(host); ip && (ip->Is4() || ip->Is4In6())) {
    out.push_back(static_cast<char>(kTypeIPv4));
    const auto bytes = ip->As4();
    out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  } else if (ip) {
    out.push_back(static_cast<char>(kTypeIPv6));
    const auto bytes = ip->As16();
    out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  } else {
    // The length is sent as one byte; 256 would wrap to 0. Like the checks above, this runs before
    // anything is appended, so a failure leaves `out` unchanged.
    if (host.size() > kMaxDomain) return base::Fail(base::Error("domain too long"));
    out.push_back(static_cast<char>(kTypeDomain));
    out.push_back(static_cast<char>(host.size()));
    out.append(host);
  }
  AppendPort(out, *port);
  return base::Ok();
}

base::Result<std::string> BuildUDPDatagram(std::string_view target, std::string_view payload) {
  std::string out(3, '\0');
  if (auto appended = AppendAddrPort(out, target); !appended) {
    return base::Fail(appended.error());
  }
  out.append(payload);
  return out;
}

base::Result<UDPDatagram> ParseUDPDatagram(std::string_view data) {
  if (data.size() < 4) return base::Fail(ErrUnexpectedEOF);
  // The third byte is the fragment number. Fragments are not reassembled, so a datagram carrying
  // one is refused.
  if (data[0] != 0 || data[1] != 0 || data[2] != 0) {
    return base::Fail(base::Error("unsupported socks5 udp header"));
  }
  std::size_t end = 0;
  auto from = ParseAddrPort(data, 3, end);
  if (!from) return base::Fail(from.error());
  return UDPDatagram{std::move(*from), data.substr(end)};
}

std::string_view Greeting(bool with_credentials) {
  // The arrays are static because the returned view points into them. Their length is passed
  // explicitly: they have no terminator, and the zero method byte would otherwise end the view
  // early.
  static constexpr char kNoAuth[] = {kVersion, 1, kMethodNoAuth};
  static constexpr char kPassword[] = {kVersion, 1, kMethodPassword};
  return with_credentials ? std::string_view(kPassword, sizeof kPassword)
                          : std::string_view(kNoAuth, sizeof kNoAuth);
}

base::Status CheckMethodAnswer(std::string_view answer, bool with_credentials) {
  const char method = static_cast<char>(with_credentials ? kMethodPassword : kMethodNoAuth);
  if (answer.size() != 2 || answer[0] != kVersion || answer[1] != method) {
    // Copied to unsigned bytes so the error shows numbers: a server that accepts no offered method
    // yields "[5 255]".
    std::vector<std::uint8_t> got(answer.begin(), answer.end());
    return base::Fail(base::Errorf("{} rejected: {}",
                                   with_credentials ? "socks5 username/password" : "socks5 no-auth",
                                   base::ValueText(got)));
  }
  return base::Ok();
}

base::Result<std::string> AuthRequest(const Credentials& credentials) {
  const auto fits = [](const std::string& text) { return !text.empty() && text.size() <= kMaxCredential; };
  if (!fits(credentials.username) || !fits(credentials.password)) {
    return base::Fail(base::Error("socks5 credentials must be 1 to 255 bytes each"));
  }
  // Braces make a string of these two characters; parentheses would mean a count and a fill
  // character. "ab" with "xyz" gives 1, 2, a, b, 3, x, y, z.
  std::string request{static_cast<char>(kAuthVersion), static_cast<char>(credentials.username.size())};
  request += credentials.username;
  request.push_back(static_cast<char>(credentials.password.size()));
  request += credentials.password;
  return request;
}

base::Status CheckAuthAnswer(std::string_view answer) {
  // This answer carries the subnegotiation's version, 1, not the protocol's 5, so the bytes 5, 0
  // are refused.
  if (answer.size() != 2 || answer[0] != kAuthVersion || answer[1] != 0) {
    return base::Fail(base::Error("socks5 authentication rejected"));
  }
  return base::Ok();
}

base::Status SocksHandshake(const base::Context& ctx, int fd, const std::optional<Credentials>& credentials) {
  const bool with_credentials = credentials.has_value();
  if (auto sent = Send(ctx, fd, Greeting(with_credentials)); !sent) return sent;
  std::string answer(2, '\0');
  if (auto read = ReadFull(ctx, fd, Bytes(answer)); !read) return read;
  // Credentials go out only after the server has picked the password method; any other answer ends
  // the handshake here.
  if (auto taken = CheckMethodAnswer(answer, with_credentials); !taken) return taken;
  if (!with_credentials) return base::Ok();
  auto request = AuthRequest(*credentials);
  if (!request) return base::Fail(request.error());
  if (auto sent = Send(ctx, fd, *request); !sent) return sent;
  if (auto read = ReadFull(ctx, fd, Bytes(answer)); !read) return read;
  return CheckAuthAnswer(answer);
}

base::Result<std::string> ConnectRequest(std::string_view target) {
  std::string request{static_cast<char>(kVersion), static_cast<char>(kCommandConnect), 0};
  if (auto appended = AppendAddrPort(request, target); !appended) {
    return base::Fail(appended.error());
  }
  return request;
}

base::Status RequestConnect(const base::Context& ctx, int fd, std::string_view target) {
  // Built in full before anything is sent, so a malformed target fails without writing to the
  // socket.
  auto request = ConnectRequest(target);
  if (!request) return base::Fail(request.error());
  return Send(ctx, fd, *request);
}

base::Status RequestUDPAssociate(const base::Context& ctx, int fd) {
  constexpr char kRequest[] = {kVersion, kCommandUDPAssociate, 0, kTypeIPv4, 0, 0, 0, 0, 0, 0};
  return Send(ctx, fd, std::string_view(kRequest, sizeof kRequest));
}

base::Result<AddrPort> ReadReply(const base::Context& ctx, int fd) {
  std::string header(4, '\0');
  if (auto read = ReadFull(ctx, fd, Bytes(header)); !read) return base::Fail(read.error());
  // A refusal returns here with the bound address still unread, so the stream is no longer at a
  // message boundary.
  if (auto checked = CheckReplyHeader(header); !checked) return base::Fail(checked.error());
  return ReadAddrPort(ctx, fd, static_cast<std::uint8_t>(header[3]));
}

base::Result<std::size_t> ReplyBytesMissing(std::string_view data) {
  constexpr std::size_t kHeader = 4;
  // Five bytes settle the total length, because the fifth is a domain's length byte. Asking for
  // them never overshoots, as the shortest reply, with an empty domain, is 7 bytes. An empty
  // `data` gives 5; an IPv4 reply then has 5 of its 10 bytes left, and one with an 11-byte domain
  // 13 of 18.
  if (data.size() < kHeader + 1) return kHeader + 1 - data.size();
  if (auto checked = CheckReplyHeader(data.substr(0, kHeader)); !checked) {
    return base::Fail(checked.error());
  }
  std::size_t whole = 0;
  switch (static_cast<std::uint8_t>(data[3])) {
    case kTypeIPv4:
      whole = kHeader + 4 + 2;
      break;
    case kTypeIPv6:
      whole = kHeader + 16 + 2;
      break;
    case kTypeDomain:
      whole = kHeader + 1 + static_cast<std::uint8_t>(data[4]) + 2;
      break;
    default:
      return base::Fail(UnsupportedType(static_cast<std::uint8_t>(data[3])));
  }
  // Compared first because the sizes are unsigned and a subtraction below zero would wrap to a
  // huge count.
  return whole > data.size() ? whole - data.size() : 0;
}

base::Result<AddrPort> ParseReply(std::string_view data) {
  // The header check indexes without looking at the size, so short data has to stop here. Bytes
  // after the port are ignored, since `end` is dropped.
  if (data.size() < 4) return base::Fail(ErrUnexpectedEOF);
  if (auto checked = CheckReplyHeader(data.substr(0, 4)); !checked) {
    return base::Fail(checked.error());
  }
  std::size_t end = 0;
  return ParseAddrPort(data, 3, end);
}

}  // namespace trelm::socks5::detail
