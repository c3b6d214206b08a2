// Apart from the engine's dial, so that a program using only the dial (the engine's launcher)
// does not link the tunnel's health probes and the TLS library they bring.
#include "supervisor/dataplane/engine_dial.h"

namespace trelm::supervisor {

std::shared_ptr<const dialer::Transport> ObservedTransport(
    const std::shared_ptr<tunnel::Tunnel>& tunnel, std::shared_ptr<socks5::ContextDialer> socks) {
  return std::make_shared<const dialer::Transport>(dialer::Transport{
      tunnel->Observe(std::move(socks)), [tunnel] { return tunnel->Healthy(); }});
}

}  // namespace trelm::supervisor
