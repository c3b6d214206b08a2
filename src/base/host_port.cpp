/*
 * Splits and joins "host:port" texts by position alone, without checking the host or the port.
 * SplitHostPort finds the last colon, takes the host by its bracketed or bare form, then looks for
 * stray brackets in what remains.
 */
#include "base/host_port.h"

#include <fmt/format.h>

namespace trelm::base {
namespace {

constexpr std::string_view kMissingPort = "missing port in address";
constexpr std::string_view kTooManyColons = "too many colons in address";

// An empty address has nothing to quote, so the reason stands alone without the "address" prefix.
std::unexpected<Error> AddrError(std::string_view addr, std::string_view why) {
  if (addr.empty()) return Fail(Error(std::string(why)));
  return Fail(Error(fmt::format("address {}: {}", addr, why)));
}

}  // namespace

Result<HostPort> SplitHostPort(std::string_view hostport) {
  size_t last_colon = hostport.rfind(':');
  if (last_colon == std::string_view::npos) return AddrError(hostport, kMissingPort);

  std::string_view host;
  size_t open_from = 0;   // no '[' may appear from here on
  size_t close_from = 0;  // no ']' may appear from here on
  // Indexing is valid because a colon was found, so the text is not empty.
  if (hostport[0] == '[') {
    size_t end = hostport.find(']');
    if (end == std::string_view::npos) return AddrError(hostport, "missing ']' in address");
    if (end + 1 == hostport.size()) return AddrError(hostport, kMissingPort);
    // In "[::1]:80:90" the bracket is followed by a colon that is not the last one: too many
    // colons. In "[::1]80" it is followed by '8', so the port is missing.
    if (end + 1 != last_colon) {
      // ']' is not followed by the last colon.
      return AddrError(hostport, hostport[end + 1] == ':' ? kTooManyColons : kMissingPort);
    }
    host = hostport.substr(1, end - 1);
    // The searches start past the outer brackets. For "[a]:8]0" the ']' search begins at index 3
    // and finds the stray one at 5.
    open_from = 1;
    close_from = end + 1;
  } else {
    host = hostport.substr(0, last_colon);
    if (host.find(':') != std::string_view::npos) return AddrError(hostport, kTooManyColons);
  }
  if (hostport.find('[', open_from) != std::string_view::npos) {
    return AddrError(hostport, "unexpected '[' in address");
  }
  if (hostport.find(']', close_from) != std::string_view::npos) {
    return AddrError(hostport, "unexpected ']' in address");
  }
  return HostPort{std::string(host), std::string(hostport.substr(last_colon + 1))};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

}  // namespace trelm::base
