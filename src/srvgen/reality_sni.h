// Whether a site can lend its handshake to a REALITY server: reached from the server on port
// 443 with TLS 1.3 and X25519 alone, and presenting a certificate chain small enough.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace trelm::srvgen {

// Above this many bytes of presented certificates the borrowed handshake tends to fail.
inline constexpr int realityCertChainWarnBytes = 4500;

struct SNICheckOptions {
  // The CA certificates to trust; empty: the system's trust store.
  std::string ca_file;
  // The connection and the handshake together.
  std::chrono::milliseconds limit = std::chrono::seconds(8);
};

// Advice lines, empty when the site is fit; never fails.
std::vector<std::string> CheckRealitySNI(std::string_view sni, const SNICheckOptions& options = {});

}  // namespace trelm::srvgen
