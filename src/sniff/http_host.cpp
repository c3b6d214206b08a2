/*
 * Finds the host name in the first bytes of a plain HTTP request. `SniffHTTPHost` checks the
 * length and the method, then walks the header lines to the first Host header, whose value is
 * stripped of its port and lower-cased. An empty string means that no usable name was found.
 */
#include <array>

#include "base/ip_addr.h"
#include "base/strings.h"
#include "sniff/sniff.h"

namespace trelm::sniff {
namespace {

constexpr size_t kMinRequestSize = 16;
constexpr std::string_view kLineEnd = "\r\n";
constexpr std::array<std::string_view, 8> kMethods = {"GET",   "PUT",    "HEAD",    "POST",
                                                      "PATCH", "DELETE", "CONNECT", "OPTIONS"};

bool IsBlank(char c) { return base::IsSpace(c); }

std::string_view FirstWord(std::string_view line) {
  size_t start = 0;
  while (start < line.size() && IsBlank(line[start])) ++start;
  size_t end = start;
  while (end < line.size() && !IsBlank(line[end])) ++end;
  return line.substr(start, end - start);
}

bool IsKnownMethod(std::string_view word) {
  for (std::string_view method : kMethods) {
    if (base::EqualFold(word, method)) return true;
  }
  return false;
}

// The name a Host header value stands for: "" for IP literals and empty values.
std::string HostName(std::string_view value) {
  std::string_view host = HostWithoutPort(base::TrimSpace(value));
  if (host.empty() || base::ParseAddr(host).has_value()) return "";
  return base::ToLower(host);
}

}  // namespace

std::string SniffHTTPHost(std::string_view bytes) {
  if (bytes.size() < kMinRequestSize) return "";
  size_t line_end = bytes.find(kLineEnd);
  if (line_end == std::string_view::npos || line_end == 0) return "";
  if (!IsKnownMethod(FirstWord(bytes.substr(0, line_end)))) return "";

  std::string_view rest = bytes.substr(line_end + kLineEnd.size());
  while (true) {
    // Without a further line end, `end` is npos and substr takes all that remains, so a last line
    // cut short is still examined.
    size_t end = rest.find(kLineEnd);
    std::string_view line = rest.substr(0, end);
    // Either the blank line that ends the headers or the end of the input; a Host line in the body
    // is never considered.
    if (line.empty()) return "";
    size_t colon = line.find(':');
    if (colon != std::string_view::npos && base::EqualFold(line.substr(0, colon), "host")) {
      return HostName(line.substr(colon + 1));
    }
    if (end == std::string_view::npos) return "";
    rest.remove_prefix(end + kLineEnd.size());
  }
}

// The result is a view into `host` and is valid only as long as its characters are.
std::string_view HostWithoutPort(std::string_view host) {
  if (host.starts_with('[')) {
    size_t close = host.find(']');
    // For "[2001:db8::1]:443" the bracket closes at index 12, so 11 characters from index 1 are
    // returned.
    if (close != std::string_view::npos) return host.substr(1, close - 1);
    auto is_bracket = [](char c) { return c == '[' || c == ']'; };
    while (!host.empty() && is_bracket(host.front())) host.remove_prefix(1);
    while (!host.empty() && is_bracket(host.back())) host.remove_suffix(1);
    return host;
  }
  size_t colon = host.find(':');
  // Exactly one colon marks a port. Two or more mean a bare IPv6 address, returned whole.
  if (colon != std::string_view::npos && host.find(':', colon + 1) == std::string_view::npos) {
    return host.substr(0, colon);
  }
  return host;
}

}  // namespace trelm::sniff
