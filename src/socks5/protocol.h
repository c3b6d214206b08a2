// The SOCKS5 wire forms: greeting, requests, replies and the UDP datagram header.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "socks5/credentials.h"

namespace trelm::socks5::detail {

inline constexpr std::uint8_t kCommandConnect = 0x01;
inline constexpr std::uint8_t kCommandUDPAssociate = 0x03;

struct AddrPort {
  std::string host;
  std::uint16_t port = 0;
};

// Appends ATYP, address and port of "host:port": IPv4 (IPv4-mapped IPv6 included) as type 1,
// other IP addresses as type 4, anything else as a domain name of type 3.
base::Status AppendAddrPort(std::string& out, std::string_view target);

// RSV, FRAG 0, the target's address and port, then the payload.
base::Result<std::string> BuildUDPDatagram(std::string_view target, std::string_view payload);

struct UDPDatagram {
  AddrPort from;
  std::string_view payload;  // points into the parsed data
};
base::Result<UDPDatagram> ParseUDPDatagram(std::string_view data);

// The pieces of a CONNECT for a caller that moves the bytes itself (an event loop).
// The greeting: it offers "username/password" alone when the client has credentials, else
// "no authentication" alone, so a server never gets to choose the weaker one.
std::string_view Greeting(bool with_credentials);
// The CONNECT request for "host:port".
base::Result<std::string> ConnectRequest(std::string_view target);
// The server's two-byte answer to the greeting: fails unless it takes the method offered.
base::Status CheckMethodAnswer(std::string_view answer, bool with_credentials);
// The username/password request of RFC 1929; fails when either is empty or longer than 255
// bytes.
base::Result<std::string> AuthRequest(const Credentials& credentials);
// The server's two-byte answer to it: fails with "socks5 authentication rejected" unless the
// status is success.
base::Status CheckAuthAnswer(std::string_view answer);
// How many more bytes the reply that `data` begins needs (0 once it is complete): the
// header, then the bound address its type byte announces.
base::Result<std::size_t> ReplyBytesMissing(std::string_view data);
// A complete reply: its bound address, or "socks5 reply code %d" carrying ReplyError.
base::Result<AddrPort> ParseReply(std::string_view data);

// Offers the one method the client can use and requires the server to take it; with
// credentials, then authenticates.
base::Status SocksHandshake(const base::Context& ctx, int fd, const std::optional<Credentials>& credentials);

// Sends a CONNECT request for "host:port".
base::Status RequestConnect(const base::Context& ctx, int fd, std::string_view target);
// Sends the UDP ASSOCIATE request for any local address and port.
base::Status RequestUDPAssociate(const base::Context& ctx, int fd);

// Reads a reply and returns its bound address; a non-zero reply code fails with
// "socks5 reply code %d" carrying ReplyError.
base::Result<AddrPort> ReadReply(const base::Context& ctx, int fd);

}  // namespace trelm::socks5::detail
