/*
 * Turns list files into lines and configured DNS servers into dialable addresses, treating bad
 * input as empty or partial results instead of errors.
 */
#include "supervisor/dns/dns_helpers.h"

#include <cerrno>
#include <fstream>

#include "base/host_port.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/system_error.h"

namespace trelm::supervisor {

namespace {

constexpr std::size_t kMaxLine = std::size_t{1} << 20;

}  // namespace

std::vector<std::string> readLines(const std::string& path) {
  if (path.empty()) return {};
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    base::Log("could not read the list {} (ignored): {}", path,
              base::PathError("open", path, errno));
    return {};
  }
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > kMaxLine) break;
    // getline removes only the newline, so files with Windows line endings still carry this
    // character.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
  }
  return lines;
}

std::string normalizeDNSServerAddr(std::string_view server) {
  std::string_view text = base::TrimSpace(server);
  if (text.empty()) return "";
  // A bare "::1" has no separable port and falls through to the bracket stripping.
  if (auto split = base::SplitHostPort(text)) {
    return base::JoinHostPort(split->host, split->port.empty() ? "53" : split->port);
  }
  while (!text.empty() && text.front() == '[') text.remove_prefix(1);
  while (!text.empty() && text.back() == ']') text.remove_suffix(1);
  // Brackets are stripped first because joining adds them back around an IPv6 host.
  return base::JoinHostPort(text, "53");
}

}  // namespace trelm::supervisor
