// The packet engine's dial over the per-flow dialer. Every flow is dialled by the dialer
// (rules, proxy or direct, recorded per application); the connection's socket goes to the
// engine's event loop and the connection itself stays behind it as the flow's hooks, so the
// wrappers around it (liveness evidence of the tunnel, the per-application record) keep their
// effects and its Close still runs when the flow ends. A datagram connection without a
// socket of its own (a SOCKS5 UDP association) is driven by the loop as a datagram peer.
#pragma once

#include <memory>

#include "base/error.h"
#include "dialer/dialer.h"
#include "socks5/conn.h"
#include "tun/engine.h"
#include "tunnel/tunnel.h"

namespace trelm::supervisor {

// The dialer handed out a stream connection with no socket for the event loop to adopt.
inline const base::Sentinel ErrNoSocketToAdopt{"connection has no socket the engine can adopt"};

// One dialled connection as the engine's upstream for the flow `meta`: its socket adopted
// with the connection kept behind it as hooks, or a datagram peer; a connection with neither
// is closed and refused.
base::Result<tun::Upstream> AdoptConn(std::unique_ptr<hostnet::Conn> conn,
                                      const route::Meta& meta);

// A connection still being set up (hostnet::PendingSetup) is handed over with it, for the
// loop to finish.
tun::DialFunc EngineDial(std::shared_ptr<dialer::Dialer> dialer);
// The same dial started on the engine's loop, for every flow that can be dialled without
// blocking; the others go to EngineDial.
tun::LoopDialFunc EngineLoopDial(std::shared_ptr<dialer::Dialer> dialer);
// Flows whose name the dialer knows from their destination (fake addresses) dial as the
// engine accepts them, not after the application's first bytes.
tun::DialsAtAccept EngineDialsAtAccept(std::shared_ptr<dialer::Dialer> dialer);

// The main transport as the data plane installs it: the tunnel's SOCKS5 client observed so
// that real traffic counts as the tunnel's liveness evidence, healthy while the tunnel is.
std::shared_ptr<const dialer::Transport> ObservedTransport(
    const std::shared_ptr<tunnel::Tunnel>& tunnel, std::shared_ptr<socks5::ContextDialer> socks);

}  // namespace trelm::supervisor
