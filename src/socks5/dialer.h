// The SOCKS5 client of a loopback proxy inbound: TCP through CONNECT, UDP through
// UDP ASSOCIATE handed out as a connected datagram connection. Only "no authentication"
// is offered.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "hostnet/socket_dial.h"
#include "socks5/conn.h"

namespace trelm::socks5 {

// A server's non-zero reply code, found with base::As<ReplyError>() on the error
// "socks5 reply code %d" (2: not allowed by the ruleset, 5: connection refused, ...).
struct ReplyError {
  std::uint8_t code = 0;
};

class Dialer final : public ContextDialer {
 public:
  // "udp", "udp4" and "udp6" open a UDP association towards `address`; "tcp", "tcp4" and
  // "tcp6" CONNECT through the server; other networks fail with
  // "socks5: unsupported network %q".
  base::Result<std::unique_ptr<Conn>> DialContext(const base::Context& ctx,
                                                  std::string_view network,
                                                  std::string_view address) const override;

  const std::string& addr() const { return addr_; }

 private:
  friend base::Result<std::unique_ptr<Dialer>> NewDialer(std::string_view,
                                                         std::optional<hostnet::DialOptions>);
  Dialer(std::string addr, hostnet::DialOptions base)
      : addr_(std::move(addr)), base_(std::move(base)) {}

  std::string addr_;
  hostnet::DialOptions base_;
};

inline constexpr std::chrono::seconds kDefaultConnectTimeout{10};

// A client of the server at `server_addr` ("127.0.0.1:1080"), reached with the dial
// settings `base`; without them the server is given kDefaultConnectTimeout to accept the
// TCP connection. Fails when the address has no port.
base::Result<std::unique_ptr<Dialer>> NewDialer(
    std::string_view server_addr, std::optional<hostnet::DialOptions> base = std::nullopt);

}  // namespace trelm::socks5
