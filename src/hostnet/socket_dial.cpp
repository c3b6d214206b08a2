/*
 * Turns a network name and a "host:port" text into a connected socket. Dial parses both, resolves
 * the host to a list of addresses and runs ConnectTo on them in turn until one connects, all under
 * one context that also carries the optional timeout. Sockets connect in non-blocking mode, so
 * AwaitConnect can poll the socket together with a pipe that the end of the context writes to.
 * LookupHost uses the resolver step alone.
 */
#include "hostnet/socket_dial.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <vector>

#include "base/defer.h"
#include "base/host_port.h"
#include "base/ip_addr.h"
#include "base/system_error.h"
#include "hostnet/socket_address.h"
#include "hostnet/socket_wait.h"

namespace trelm::hostnet {
namespace {

struct Network {
  int socket_type = SOCK_STREAM;
  int family = AF_UNSPEC;  // AF_UNSPEC: whichever the address has
  std::string_view base;   // "tcp" or "udp"
};

// "tcp" gives a stream socket of either family and "udp6" a datagram socket held to IPv6, while
// "tcp5" and "TCP" give nullopt.
std::optional<Network> ParseNetwork(std::string_view name) {
  for (std::string_view base : {"tcp", "udp"}) {
    if (!name.starts_with(base)) continue;
    // The base views a literal of the loop and not the caller's name, so it stays valid after that
    // name is gone.
    Network network{base == "tcp" ? SOCK_STREAM : SOCK_DGRAM, AF_UNSPEC, base};
    const std::string_view version = name.substr(base.size());
    if (version == "4") {
      network.family = AF_INET;
    } else if (version == "6") {
      network.family = AF_INET6;
    } else if (!version.empty()) {
      return std::nullopt;
    }
    return network;
  }
  return std::nullopt;
}

// The family is the target's, not the network's: "tcp" with an IPv6 target becomes "tcp6".
std::string ResolvedNetwork(const Network& network, int family) {
  return std::string(network.base) + (family == AF_INET6 ? "6" : "4");
}

base::Result<std::uint16_t> ParsePort(std::string_view text) {
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Parsing into a wider type lets 65536 be refused here instead of wrapping to 0. The end check
  // refuses "80x", and from_chars itself refuses an empty text or a service name such as "http".
  if (ec != std::errc() || end != text.data() + text.size() || value > 65535) {
    return base::Fail(base::Errorf("address {}: invalid port", text));
  }
  return static_cast<std::uint16_t>(value);
}

bool FamilyFits(const Network& network, int family) {
  return network.family == AF_UNSPEC || network.family == family;
}

// The addresses the system resolver gives for a name ("" is the local system).
base::Result<std::vector<detail::SocketAddress>> ResolveName(const Network& network,
                                                             const std::string& host,
                                                             std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = network.family;
  // Without a socket type the resolver could list the same address once for each type.
  hints.ai_socktype = network.socket_type;
  addrinfo* found = nullptr;
  const int failed =
      ::getaddrinfo(host.empty() ? nullptr : host.c_str(), nullptr, &hints, &found);
  if (failed != 0) {
    // This one code gets a fixed text and sets not_found in the detail, so a caller can tell an
    // unknown name from other resolver failures without reading the message.
    const std::string reason = failed == EAI_NONAME ? std::string("no such host")
                                                    : std::string(::gai_strerror(failed));
    return base::Fail(base::Errorf("lookup {}: {}", host, reason)
                          .WithDetail(LookupError{.not_found = failed == EAI_NONAME}));
  }
  // Frees the list on every way out, which is why the loop copies each address instead of keeping
  // pointers into the list.
  base::Defer release([found] { ::freeaddrinfo(found); });
  std::vector<detail::SocketAddress> targets;
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6) continue;
    detail::SocketAddress address;
    std::memcpy(&address.storage, entry->ai_addr, entry->ai_addrlen);
    address.length = entry->ai_addrlen;
    address.family = entry->ai_family;
    // The resolver was given no service, so the port is filled in here, in the field that belongs
    // to the family.
    auto* in = reinterpret_cast<sockaddr_in*>(&address.storage);
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&address.storage);
    (address.family == AF_INET ? in->sin_port : in6->sin6_port) = htons(port);
    targets.push_back(address);
  }
  return targets;
}

base::Result<std::vector<detail::SocketAddress>> Resolve(const Network& network,
                                                         const std::string& host,
                                                         std::uint16_t port) {
  std::vector<detail::SocketAddress> targets;
  if (auto literal = base::ParseAddr(host)) {
    auto address = detail::MakeSocketAddress(literal->Unmap(), port);
    if (!address) return base::Fail(address.error());
    // The resolver filters by family through its hints; a literal has to be checked here. "tcp4"
    // with ::1 leaves the list empty and ends in the error below.
    if (FamilyFits(network, address->family)) targets.push_back(*address);
  } else {
    auto named = ResolveName(network, host, port);
    if (!named) return base::Fail(named.error());
    targets = std::move(*named);
  }
  // Dial depends on a successful result having at least one address: otherwise its loop would end
  // with no failure to return.
  if (targets.empty()) {
    return base::Fail(base::Errorf("address {}: no suitable address found", host));
  }
  return targets;
}

// Written to when the Context ends, so a poll on a connecting socket wakes up.
class WakePipe {
 public:
  WakePipe() {
    // O_NONBLOCK keeps Wake from ever blocking whoever ends the context, and O_CLOEXEC keeps the
    // pipe out of programs started meanwhile.
    if (::pipe2(fds_.data(), O_CLOEXEC | O_NONBLOCK) != 0) fds_ = {-1, -1};
  }
  ~WakePipe() {
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }
  WakePipe(const WakePipe&) = delete;
  WakePipe& operator=(const WakePipe&) = delete;

  bool ok() const { return fds_[0] >= 0; }
  int read_end() const { return fds_[0]; }
  void Wake() const {
    const char byte = 1;
    // The result can be ignored when the pipe is full, since it is then readable already. Nothing
    // reads the byte back, so the pipe stays readable for later polls too.
    [[maybe_unused]] const auto written = ::write(fds_[1], &byte, 1);
  }

 private:
  std::array<int, 2> fds_{-1, -1};
};

base::Status SetBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
    return base::Fail(base::Errorf("setnonblock: {}", base::ErrnoError(errno)));
  }
  return base::Ok();
}

// Waits for a non-blocking connect to finish or the Context to end.
base::Status AwaitConnect(const base::Context& ctx, int fd, const WakePipe& wake) {
  // Index 0 is the connecting socket and index 1 the pipe; the check after the poll relies on this
  // order.
  std::array<pollfd, 2> watched = {pollfd{fd, POLLOUT, 0}, pollfd{wake.read_end(), POLLIN, 0}};
  for (;;) {
    // The poll has no timeout of its own, because a deadline arrives through the pipe as the end
    // of the context. A signal merely restarts it.
    if (::poll(watched.data(), watched.size(), -1) >= 0) break;
    if (errno != EINTR) return base::Fail(base::Errorf("poll: {}", base::ErrnoError(errno)));
  }
  // Tested before the socket's result, so the end of the context wins even when the connect
  // finished at the same moment.
  if (watched[1].revents != 0 || ctx.Done()) return base::Fail(ContextEnded(ctx));
  int failure = 0;
  socklen_t length = sizeof failure;
  // A writable socket only says that the connect is over. SO_ERROR says how: 0 for connected,
  // otherwise an errno such as ECONNREFUSED.
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &length) != 0) failure = errno;
  if (failure != 0) return base::Fail(base::Errorf("connect: {}", base::ErrnoError(failure)));
  return base::Ok();
}

base::Result<Socket> ConnectTo(const base::Context& ctx, const Network& network,
                             const detail::SocketAddress& target, std::string_view target_text,
                             const DialOptions& options, const WakePipe& wake) {
  // The Socket owns the descriptor from here on, so each error return below closes it.
  Socket conn(::socket(target.family, network.socket_type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!conn.valid()) return base::Fail(base::Errorf("socket: {}", base::ErrnoError(errno)));
  if (options.setup) {
    if (auto set = options.setup(ResolvedNetwork(network, target.family), target_text, conn.fd());
        !set) {
      return base::Fail(set.error());
    }
  }
  if (::connect(conn.fd(), reinterpret_cast<const sockaddr*>(&target.storage), target.length) !=
      0) {
    // A connect may also succeed or fail at once; only EINPROGRESS leaves something to wait for.
    if (errno != EINPROGRESS) {
      return base::Fail(base::Errorf("connect: {}", base::ErrnoError(errno)));
    }
    if (auto done = AwaitConnect(ctx, conn.fd(), wake); !done) return base::Fail(done.error());
  }
  // Non-blocking mode served the wait alone; the caller gets a blocking socket.
  if (auto blocking = SetBlocking(conn.fd()); !blocking) return base::Fail(blocking.error());
  return conn;
}

}  // namespace

base::Result<Socket> Dial(const base::Context& ctx, std::string_view network_name,
                        std::string_view address, const DialOptions& options) {
  // For failures before an address is tried, the text shows the address as the caller gave it; the
  // loop below shows the resolved target instead.
  auto fail = [&](std::string_view shown, base::Error cause) {
    return base::Fail(base::Errorf("dial {} {}: {}", network_name, shown, cause));
  };
  const auto network = ParseNetwork(network_name);
  if (!network) {
    return fail(address, base::Errorf("unknown network {}", network_name));
  }
  auto host_port = base::SplitHostPort(address);
  if (!host_port) return fail(address, host_port.error());
  auto port = ParsePort(host_port->port);
  if (!port) return fail(address, port.error());

  base::CancelableContext bounded{ctx, base::CancelFunc()};
  // One bound covers the lookup and all targets together: with 5 seconds, a first address that
  // uses them up leaves none for the second.
  if (options.timeout > std::chrono::nanoseconds::zero()) {
    bounded = base::WithTimeout(ctx, options.timeout);
  }
  base::Defer end_bound([&] { bounded.cancel(); });
  const base::Context& dial_ctx = bounded.ctx;
  // Checked before resolving, since a lookup cannot be interrupted once it has begun.
  if (dial_ctx.Done()) return fail(address, ContextEnded(dial_ctx));

  auto targets = Resolve(*network, host_port->host, *port);
  if (!targets) return fail(address, targets.error());
  WakePipe wake;
  if (!wake.ok()) return fail(address, base::Errorf("pipe: {}", base::ErrnoError(errno)));
  // The callback refers to wake, which is declared earlier and so is destroyed after this
  // registration.
  const base::DoneRegistration woken = dial_ctx.OnDone([&wake] { wake.Wake(); });

  std::optional<base::Error> first_failure;
  for (const auto& target : *targets) {
    const std::string target_text = detail::SocketAddressText(target.storage);
    auto conn = ConnectTo(dial_ctx, *network, target, target_text, options, wake);
    if (conn) return conn;
    auto failure = base::Errorf("dial {} {}: {}", network_name, target_text, conn.error());
    // Later failures are dropped, so the error names the address the resolver put first.
    if (!first_failure) first_failure = std::move(failure);
    // The remaining targets could only fail for the same reason once the context has ended.
    if (dial_ctx.Done()) break;
  }
  return base::Fail(std::move(*first_failure));
}

base::Result<std::vector<base::IPAddr>> LookupHost(const std::string& host) {
  // The default Network asks for both families, and the port 0 goes unused because only the
  // address bytes are read below.
  auto found = ResolveName(Network{}, host, 0);
  if (!found) return base::Fail(found.error());
  std::vector<base::IPAddr> out;
  for (const auto& address : *found) {
    // Points at the raw address inside the storage, 4 bytes for IPv4 and 16 for IPv6; the span
    // below must use the matching length.
    const auto* bytes = address.family == AF_INET
        ? reinterpret_cast<const std::uint8_t*>(
              &reinterpret_cast<const sockaddr_in*>(&address.storage)->sin_addr)
        : reinterpret_cast<const sockaddr_in6*>(&address.storage)->sin6_addr.s6_addr;
    if (auto ip = base::IPAddr::FromBytes(std::span(bytes, address.family == AF_INET ? 4 : 16))) {
      out.push_back(*ip);
    }
  }
  return out;
}

}  // namespace trelm::hostnet
