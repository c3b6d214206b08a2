// Datagram connections that are not plain sockets (a SOCKS5 UDP association frames every
// datagram) reach the engine through one end of a packet socket pair; two threads pump
// datagrams between the other end and the connection until either side ends.
#pragma once

#include <memory>

#include "base/error.h"
#include "hostnet/dialer.h"

namespace trelm::tun {

// The engine's end of the pair. When the engine closes it, the connection is closed; when
// the connection fails or ends, the engine's end reads the end of the stream.
base::Result<int> BridgeDatagrams(std::unique_ptr<hostnet::Conn> conn);

}  // namespace trelm::tun
