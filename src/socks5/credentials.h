// The username and password a SOCKS5 server may ask for (RFC 1929), and fresh ones for a
// server of our own that only its maker may use.
#pragma once

#include <string>

namespace trelm::socks5 {

struct Credentials {
  std::string username;  // 1 to 255 bytes
  std::string password;  // 1 to 255 bytes

  bool operator==(const Credentials&) const = default;
};

// Credentials nobody can guess: a 128-bit random username and a 256-bit random password, in
// lower-case hex, from the system's random source.
Credentials RandomCredentials();

}  // namespace trelm::socks5
