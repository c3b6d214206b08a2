// What any log reader hands out (the Guardian's logs route, and `trelm logs` run as root from the
// files) never carries a share link or a password: a link of the proxy protocols (or a trelm://
// code) is cut to its scheme, the user part of any other URL and the value after a password key
// are replaced.
#pragma once

#include <string>
#include <string_view>

namespace trelm::report {

inline constexpr std::string_view kRedacted = "[redacted]";

std::string RedactSecrets(std::string_view line);

}  // namespace trelm::report
