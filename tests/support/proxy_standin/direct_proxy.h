// The serving half of the proxy-core stand-ins: a SOCKS5 inbound (no authentication, or
// one username and password; CONNECT and UDP ASSOCIATE) and an HTTP CONNECT inbound on loopback addresses, both
// connecting straight to the destination. One thread per client: these serve tests.
#pragma once

#include <optional>
#include <string>

namespace trelm::standin {

// Listens on "host:port" and serves until the process ends; the listen failure otherwise.
// Blocks: run one per inbound on a thread of its own.
struct SocksUser {
  std::string username;
  std::string password;
};
std::string ServeSocks5(const std::string& listen_addr, std::optional<SocksUser> user = std::nullopt);
std::string ServeHttpConnect(const std::string& listen_addr);

// "<program>: <message>" on standard error, one whole line.
void Say(const std::string& message);
void SetProgramName(std::string name);

}  // namespace trelm::standin
