// Connecting a socket with a Context: the common dial under every dialer, with a set-up
// step that runs on the new socket before it connects (where a dialer binds it).
#pragma once

#include <chrono>
#include <functional>
#include <string_view>
#include <vector>

#include "base/ip_addr.h"

#include "base/context.h"
#include "base/error.h"
#include "hostnet/dialer.h"

namespace trelm::hostnet {

// Runs on each socket before its connect: `network` with the family resolved ("tcp4",
// "tcp6", "udp4", "udp6"), `address` the "ip:port" it is about to connect to. An error fails
// the dial.
using SocketSetup =
    std::function<base::Status(std::string_view network, std::string_view address, int fd)>;

struct DialOptions {
  // Bounds the dial; zero for no bound beyond the Context's. A name lookup already under
  // way is not interrupted, the connect is.
  std::chrono::nanoseconds timeout{0};
  SocketSetup setup;
};

// Resolves the host (an IP literal is used as is, a name through the system resolver) and
// connects to its addresses in turn; the first failure is returned when none connects.
// Errors read "dial tcp 192.0.2.1:80: connect: connection refused" with the errno kept
// (base::IsErrno), "dial tcp 192.0.2.1:80: i/o timeout", "dial tcp ...: operation was
// canceled", "dial tcp host:80: lookup host: ...".
base::Result<Socket> Dial(const base::Context& ctx, std::string_view network,
                        std::string_view address, const DialOptions& options = {});

// The addresses the system resolver gives for a name, in its order. Blocks for as long as
// the resolver takes. Errors read "lookup host: no such host".
base::Result<std::vector<base::IPAddr>> LookupHost(const std::string& host);

}  // namespace trelm::hostnet
