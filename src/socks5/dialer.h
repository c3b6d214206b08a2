// The SOCKS5 client of a loopback proxy inbound: TCP through CONNECT, UDP through
// UDP ASSOCIATE handed out as a connected datagram connection. A client with credentials
// offers only "username/password" (RFC 1929), one without them only "no authentication".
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
#include "socks5/credentials.h"
#include "socks5/loop_connect.h"
#include "socks5/socket_io.h"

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

  // A CONNECT to a server given by its IP address is dialled on the caller's event loop
  // (socks5/loop_connect.h); UDP associations and servers given by name are not.
  bool DialsWithoutBlocking(std::string_view network) const override;
  base::Result<std::unique_ptr<Conn>> StartDial(std::string_view network,
                                                std::string_view address) const override;

  const std::string& addr() const { return addr_; }

 private:
  friend base::Result<std::unique_ptr<Dialer>> NewDialer(std::string_view,
                                                         std::optional<hostnet::DialOptions>,
                                                         std::optional<Credentials>);
  Dialer(std::string addr, hostnet::DialOptions base, std::optional<Credentials> credentials,
         std::string auth_request);

  std::string addr_;
  hostnet::DialOptions base_;
  std::optional<Credentials> credentials_;
  std::string auth_request_;  // the RFC 1929 request of credentials_, empty without them
  // The server's address when addr_ names it by IP.
  std::optional<detail::SockAddr> server_ip_;
  std::shared_ptr<detail::PipeliningMemo> pipelining_ =
      std::make_shared<detail::PipeliningMemo>();
};

inline constexpr std::chrono::seconds kDefaultConnectTimeout{10};

// A client of the server at `server_addr` ("127.0.0.1:1080"), reached with the dial
// settings `base`; without them the server is given kDefaultConnectTimeout to accept the
// TCP connection. With `credentials` every dial authenticates with them. Fails when the
// address has no port or a credential is empty or longer than 255 bytes.
base::Result<std::unique_ptr<Dialer>> NewDialer(
    std::string_view server_addr, std::optional<hostnet::DialOptions> base = std::nullopt,
    std::optional<Credentials> credentials = std::nullopt);

}  // namespace trelm::socks5
