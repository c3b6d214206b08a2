// The engine's dial hook over the per-flow dialer: every flow is dialled by the dialer (rules,
// proxy or direct) and the connected socket is handed over to the engine's event loop. A
// datagram connection without a socket of its own (a SOCKS5 UDP association) is bridged.
#pragma once

#include <memory>

#include "base/error.h"
#include "dialer/dialer.h"
#include "tun/engine.h"

namespace trelm::tun {

// The dialer handed out a stream connection that is not a plain socket, so there is no
// descriptor for the event loop to adopt.
inline const base::Sentinel ErrNoSocketToAdopt{"connection has no socket the engine can adopt"};

DialFunc DialerHook(std::shared_ptr<dialer::Dialer> dialer);

}  // namespace trelm::tun
