/*
 * Wraps a dialer in a function that returns a bare descriptor for the engine to own. A plain
 * socket is released from its connection, a UDP connection without one is bridged, and anything
 * else is closed and reported as an error.
 */
#include "tun/dialer_hook.h"

#include <string_view>

#include "base/host_port.h"
#include "hostnet/socket_conn.h"
#include "tun/udp_bridge.h"

namespace trelm::tun {

DialFunc DialerHook(std::shared_ptr<dialer::Dialer> dialer) {
  return [dialer = std::move(dialer)](const base::Context& ctx, const route::Meta& meta,
                                      std::span<const std::byte> initial) -> base::Result<int> {
    const std::string_view sniffed(reinterpret_cast<const char*>(initial.data()),
                                   initial.size());
    auto conn = dialer->DialWithInitial(ctx, meta, sniffed);
    if (!conn) return base::Fail(conn.error());
    auto* socket = dynamic_cast<hostnet::SocketConn*>(conn->get());
    if (socket == nullptr && meta.UDP) return BridgeDatagrams(std::move(*conn));
    // After Release the descriptor belongs to the caller; -1 covers both a missing socket and a
    // failed release.
    const int fd = socket != nullptr ? socket->Release() : -1;
    if (fd < 0) {
      (void)(*conn)->Close();
      return base::Fail(base::Errorf("dial {}: {}",
                                     base::JoinHostPort(meta.IP.String(),
                                                        std::to_string(meta.Port)),
                                     base::Error(ErrNoSocketToAdopt)));
    }
    return fd;
  };
}

}  // namespace trelm::tun
