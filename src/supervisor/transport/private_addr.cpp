/*
 * Finds a loopback port by letting the system pick one for a short-lived listener, then offers it
 * if it differs from the configured port, trying again until one passes or the attempts run out.
 */
#include "supervisor/transport/private_addr.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>

#include "base/host_port.h"
#include "base/strings.h"

namespace trelm::supervisor::detail {
namespace {

constexpr int kAttempts = 16;

// What one probe listener gave: its address, or none when listening failed.
struct probeOutcome {
  std::optional<std::string> addr;
  bool close_failed = false;
};

probeOutcome probeFreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The port stays 0 from the zeroed struct, which makes bind choose a free one; getsockname then
  // reads it back.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(addr);
  std::optional<std::string> found;
  // If one of the three calls fails, found stays empty and the descriptor is still closed below.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0 &&
      ::listen(fd, 1) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) == 0) {
    found = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  }
  const bool close_failed = ::close(fd) != 0;
  return {.addr = std::move(found), .close_failed = close_failed};
}

}  // namespace

bool privateAuxiliaryAddrAllowed(std::string_view configured, std::string_view candidate) {
  auto fixed = base::SplitHostPort(base::TrimSpace(configured));
  auto offered = base::SplitHostPort(base::TrimSpace(candidate));
  if (!fixed || !offered) return true;
  return fixed->port == "0" || fixed->port != offered->port;
}

base::Result<std::string> privateAuxiliaryAddr(std::string_view configured, bool wanted) {
  if (base::TrimSpace(configured).empty() || !wanted) return std::string();
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    auto probe = probeFreePort();
    // A failed close ends the search at once, while a failed listen or a clashing port just uses
    // up one of the 16 attempts.
    if (probe.close_failed) return base::Fail(base::Error(errPrivateAuxiliaryUnavailable));
    if (probe.addr && privateAuxiliaryAddrAllowed(configured, *probe.addr)) return *probe.addr;
  }
  return base::Fail(base::Error(errPrivateAuxiliaryUnavailable));
}

}  // namespace trelm::supervisor::detail
