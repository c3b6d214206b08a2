#include "setup/links.h"

#include "base/ip_addr.h"
#include "base/strings.h"
#include "config/config.h"
#include "tunnel/link.h"

namespace trelm::setup {
namespace {

std::optional<std::string> Opened(std::string_view link) {
  const std::string_view trimmed = base::TrimSpace(link);
  if (trimmed.empty()) return std::nullopt;
  auto unwrapped = config::UnwrapLink(trimmed);
  if (!unwrapped) return std::nullopt;
  return std::string(base::TrimSpace(*unwrapped));
}

bool PlausibleHost(std::string_view host) {
  if (base::ParseAddr(host)) return true;
  bool alnum = false;
  for (char c : host) {
    const bool letter_or_digit = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!letter_or_digit && c != '-' && c != '.' && c != '_') return false;
    alnum = alnum || letter_or_digit;
  }
  return alnum;
}

}  // namespace

std::optional<std::string> LinkHost(std::string_view link) {
  auto opened = Opened(link);
  if (!opened) return std::nullopt;
  auto host = tunnel::ServerHost(*opened);
  if (!host || host->empty() || !PlausibleHost(*host)) return std::nullopt;
  return *host;
}

std::int64_t LinkPort(std::string_view link) {
  auto opened = Opened(link);
  if (!opened) return 0;
  auto port = tunnel::ServerPort(*opened);
  return port ? *port : 0;
}

}  // namespace trelm::setup
