// Whether something accepts TCP connections at an address, asked so that the probe's own
// connection is over when the answer comes.
#pragma once

#include <chrono>
#include <string>

namespace trelm::testsupport {

// Connects to ip:port within `limit`, then half-closes and reads until the peer closes its end
// too (or `limit` passes again). A busy peer may close late: until its FIN has come, a capture
// started next would count that FIN as a packet of its own. True when the connection was
// accepted.
bool AcceptsAndCloses(const std::string& ip, int port, std::chrono::milliseconds limit);

}  // namespace trelm::testsupport
