// The DNS listener the system resolver is pointed at: a UDP socket whose datagrams the
// receiving thread answers itself when the responder can answer at once (fake addresses),
// so such an answer costs no hand-off between threads. Queries that wait on other servers go
// to a fixed set of threads, so a slow forwarded answer never holds up others and a flood of
// datagrams never grows threads (what the queue cannot take is dropped).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "dns/responder.h"

namespace trelm::dns {

class PacketListener {
 public:
  virtual ~PacketListener() = default;
  // "ip:port" actually bound (the port chosen when 0 was asked).
  virtual std::string LocalAddr() const = 0;
  // Stops serving; the destructor does it too. Answers already being worked out are still
  // sent, and the socket is released once the last of them is.
  virtual void Close() = 0;
};

// Binds UDP at `address` ("ip:port") and starts serving at once. Error:
// "监听 DNS %s: %w" (address, cause).
base::Result<std::unique_ptr<PacketListener>> ListenUDP(std::string_view address,
                                                        std::shared_ptr<Responder> responder);

}  // namespace trelm::dns
