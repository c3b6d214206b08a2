/*
 * Builds dialers tied to one interface index and opens connections through them.
 * PhysicalInterfaceDialer takes the interface name from the default route and leaves the index
 * lookup to InterfaceDialer. Each DialContext hands Setup to Dial as a hook on the descriptor,
 * then wraps the resulting socket as a Conn. The index is fixed at construction, so a change of
 * default route needs a new dialer.
 */
#include "hostnet/bound_dialer.h"

#include <cerrno>
#include <utility>

#include "base/system_error.h"
#include "hostnet/bind_decision.h"
#include "hostnet/dialer.h"
#include "hostnet/route_lookup.h"
#include "hostnet/socket_conn.h"
#include "hostnet/socket_dial.h"
#include "platform/socket_options.h"

namespace trelm::hostnet {
namespace {

// The errors of a connect that the kernel refused before sending anything. No platform
// adds to these on macOS.
constexpr int kNeverLeftErrors[] = {ENETUNREACH, EHOSTUNREACH, EACCES, EADDRNOTAVAIL};

}  // namespace

BoundInterfaceDialer::BoundInterfaceDialer(unsigned interface_index,
                                           std::function<bool()> cgnat_held)
    : interface_index_(interface_index),
      cgnat_held_(cgnat_held ? std::move(cgnat_held) : CGNATHeldByAnInterface) {}

base::Status BoundInterfaceDialer::Setup(std::string_view network, std::string_view address,
                                         int fd) const {
  // Index 0 is tested first, so such a dialer never consults cgnat_held_.
  if (interface_index_ == 0 || !SingleTableShouldBind(address, cgnat_held_)) return base::Ok();
  return platform::BindSocketToInterface(fd, interface_index_, network.ends_with("6"));
}

base::Result<std::unique_ptr<Conn>> BoundInterfaceDialer::DialContext(
    const base::Context& ctx, std::string_view network, std::string_view address) const {
  DialOptions options;
  options.timeout = kConnectTimeout;
  // Passes on the network given to the hook, not the caller's: a plain "tcp" has no trailing "6"
  // and would select the IPv4 option even for an IPv6 socket.
  options.setup = [this](std::string_view resolved, std::string_view target, int fd) {
    return Setup(resolved, target, fd);
  };
  auto sock = Dial(ctx, network, address, options);
  if (!sock) return base::Fail(sock.error());
  auto conn = SocketConn::Adopt(std::move(*sock));
  if (!conn) return base::Fail(conn.error());
  return std::unique_ptr<Conn>(std::move(*conn));
}

base::Result<BoundInterfaceDialer> PhysicalInterfaceDialer(const base::Context& ctx) {
  auto route = PhysicalDefaultRoute(ctx);
  if (!route) {
    return base::Fail(base::Errorf("finding the physical network interface: {}", route.error()));
  }
  // Returned without a further prefix, because InterfaceDialer's error already names the device
  // and the step that failed.
  return InterfaceDialer(route->interface);
}

base::Result<BoundInterfaceDialer> InterfaceDialer(std::string_view device) {
  auto index = platform::InterfaceIndex(device);
  if (!index) {
    return base::Fail(
        base::Errorf("looking up the physical network interface {}: {}", device, index.error()));
  }
  return BoundInterfaceDialer(*index);
}

// Looks for a payload or errno carried by the error, not at its text. A LookupError counts
// whatever its not_found says. ECONNREFUSED is not in the list and gives false, since a refusal is
// normally the answer of a peer that was reached.
bool DialFailedBeforeLeavingThisMachine(const base::Error& err) {
  // A name with no address of the dial's family is never connected to at all.
  if (base::As<LookupError>(err) != nullptr) return true;
  for (int never_left : kNeverLeftErrors) {
    if (base::IsErrno(err, never_left)) return true;
  }
  return false;
}

}  // namespace trelm::hostnet
