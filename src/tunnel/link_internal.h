// Helpers shared by the link parsers of this package.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/url.h"

namespace trelm::tunnel::detail {

// A decimal integer with an optional sign, as strconv.Atoi reads it; nothing for
// anything else, overflow included.
std::optional<std::int64_t> parseDecimal(std::string_view text);

// The port a text names when it is a decimal number in 1..65535.
std::optional<int> portNumber(std::string_view text);

// The link with its user information and the values of password parameters
// replaced by "xxxxx", so that a message quoting it leaks no credential.
std::string redactLink(std::string_view link);

// err with every credential of the link `text` (its user part, its password
// parameters), plain or quoted, replaced by "xxxxx" wherever the message shows it; the
// cause is dropped because its message holds the credential.
base::Error redactError(const base::Error& err, std::string_view text);

// ParseURL whose failure quotes the link redacted instead of verbatim.
base::Result<base::URL> parseLinkURL(std::string_view link);

// The URL's user name, or "" without user information.
std::string userName(const base::URL& url);

// What a password link (trojan://, hysteria2://) carries before its own parameters:
// the password in the user part, the server, and the TLS name and verification switch.
struct passwordLink {
  std::string Password;
  std::string Host;
  int Port = 0;
  std::string SNI;  // default Host
  bool Insecure = false;
  base::Values Query;
};

// Parses the shared part; messages name the kind ("trojan 链接缺 host").
base::Result<passwordLink> parsePasswordLink(std::string_view link, std::string_view kind);

// The endpoint a "brook://" link names: its "server" parameter, else the parameter
// named by its host part.
base::Result<std::string> brookEndpoint(std::string_view link);

}  // namespace trelm::tunnel::detail
