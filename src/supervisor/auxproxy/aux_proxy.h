// The fixed HTTP proxy of the configuration's `http_proxy`: it listens on that address and
// relays every accepted connection byte for byte to the private HTTP inbound of the main
// transport that is current when the connection arrives, so the fixed address stays the
// same across swaps and failovers. It does not parse HTTP.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "base/error.h"
#include "supervisor/transport/swapper.h"

namespace trelm::supervisor::detail {

// Connections relayed at once; one arriving beyond is closed without a reply.
inline constexpr std::size_t kMaxAuxiliaryRelays = 1024;

class auxiliaryHTTPProxy final : public auxiliaryProxy {
 public:
  ~auxiliaryHTTPProxy() override;
  auxiliaryHTTPProxy(const auxiliaryHTTPProxy&) = delete;
  auxiliaryHTTPProxy& operator=(const auxiliaryHTTPProxy&) = delete;

  // Connections accepted afterwards are relayed to http_addr; earlier ones keep theirs.
  void SetTarget(const std::string& http_addr) override;
  // Stops accepting, closes every relayed connection and waits for the relays to end.
  // The listener's close error on the first call, none on later ones.
  base::Status Close();
  // The bound "ip:port" (the real port when 0 was asked).
  std::string Addr() const;

  struct Impl;

 private:
  friend base::Result<std::shared_ptr<auxiliaryHTTPProxy>> startAuxiliaryProxy(
      const std::string&, const std::string&);
  explicit auxiliaryHTTPProxy(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Listens on listen_addr, which must be a loopback address (the proxy has no
// authentication), and relays to initial_target. The listen error comes back unchanged.
base::Result<std::shared_ptr<auxiliaryHTTPProxy>> startAuxiliaryProxy(
    const std::string& listen_addr, const std::string& initial_target);

}  // namespace trelm::supervisor::detail
