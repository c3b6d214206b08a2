// "host:port" texts with the usual network rules: the port follows the last colon,
// an IPv6 host is bracketed ("[::1]:80"), and the port is not checked.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace trelm::base {

struct HostPort {
  std::string host;
  std::string port;
  bool operator==(const HostPort&) const = default;
};

// "[::1]:80" → {"::1", "80"}; ":80" → {"", "80"}; "1.2.3.4" fails with
// "address 1.2.3.4: missing port in address". Other failures: "too many colons in
// address", "missing ']' in address", "unexpected '[' in address", "unexpected ']'
// in address", each after "address <input>: ".
Result<HostPort> SplitHostPort(std::string_view hostport);

// "host:port", with the host bracketed when it contains a ':'.
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace trelm::base
