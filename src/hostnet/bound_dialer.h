// Dialing around the tunnel: a dialer whose sockets are bound to one interface (the
// physical one) when the destination needs it, and the test of whether a dial failed before
// anything left this machine.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "hostnet/dialer.h"

namespace trelm::hostnet {

class BoundInterfaceDialer final : public ContextDialer {
 public:
  static constexpr std::chrono::seconds kConnectTimeout{10};

  // Index 0 binds nothing. `cgnat_held` answers whether an interface holds a shared
  // address (CGNATHeldByAnInterface unless a test gives its own).
  explicit BoundInterfaceDialer(unsigned interface_index,
                                std::function<bool()> cgnat_held = nullptr);

  unsigned interface_index() const { return interface_index_; }

  // The connection is a SocketConn; its Release hands the socket to an event loop.
  base::Result<std::unique_ptr<Conn>> DialContext(const base::Context& ctx,
                                                  std::string_view network,
                                                  std::string_view address) const override;

  // The set-up step of each socket: binds it to the interface (the IPv6 option for a
  // network ending in "6") when SingleTableShouldBind says so for `address`.
  base::Status Setup(std::string_view network, std::string_view address, int fd) const;

 private:
  unsigned interface_index_;
  std::function<bool()> cgnat_held_;
};

// A BoundInterfaceDialer for the default route's interface. Errors: "finding the physical
// network interface: %w", "looking up the physical network interface %s: %w".
base::Result<BoundInterfaceDialer> PhysicalInterfaceDialer(const base::Context& ctx);
// A BoundInterfaceDialer for the named interface. Error: "looking up the physical network
// interface %s: %w".
base::Result<BoundInterfaceDialer> InterfaceDialer(std::string_view device);

// True when the dial error means the attempt never left this machine: its name lookup failed,
// or it wraps network unreachable, host unreachable, permission denied or address not
// available.
bool DialFailedBeforeLeavingThisMachine(const base::Error& err);

}  // namespace trelm::hostnet
