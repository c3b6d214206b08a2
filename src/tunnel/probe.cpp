// The standard health check (a SOCKS5 CONNECT through the child, then a TLS ClientHello
// whose first answering byte proves that data comes back), and the free-port picker.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <optional>

#include "base/defer.h"
#include "base/host_port.h"
#include "base/ip_addr.h"
#include "base/system_error.h"
#include "hostnet/socket_dial.h"
#include "socks5/dialer.h"
#include "tunnel/tunnel.h"

namespace trelm::tunnel {
namespace {

sockaddr_in loopbackAddr(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  return addr;
}

using SteadyClock = std::chrono::steady_clock;

struct SslContextFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};

// The TLS server name for the probe target: its host part (the whole target without a
// port); none for an address literal, which a server name cannot carry.
std::optional<std::string> ServerNameOf(const std::string& probe_target) {
  std::string host = probe_target;
  if (auto split = base::SplitHostPort(probe_target)) host = split->host;
  if (host.empty() || base::ParseAddr(host)) return std::nullopt;
  return host;
}

// Writes everything OpenSSL queued for the peer.
bool FlushToConn(BIO* out, socks5::Conn& conn) {
  std::array<char, 4096> chunk;
  int n;
  while ((n = BIO_read(out, chunk.data(), static_cast<int>(chunk.size()))) > 0) {
    auto bytes = std::as_bytes(std::span(chunk.data(), static_cast<std::size_t>(n)));
    while (!bytes.empty()) {
      auto written = conn.Write(bytes);
      if (!written) return false;
      bytes = bytes.subspan(*written);
    }
  }
  return true;
}

// Runs a TLS client handshake (no certificate verification) over the connection until it
// ends one way or another; the time the first byte came back, if any did.
std::optional<SteadyClock::time_point> proveBytesFlow(socks5::Conn& conn,
                                                      const std::string& probe_target) {
  std::optional<SteadyClock::time_point> first_byte;
  std::unique_ptr<SSL_CTX, SslContextFree> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return first_byte;
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx.get()));
  if (!ssl) return first_byte;
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl.get(), in, out);  // the SSL owns both now
  SSL_set_connect_state(ssl.get());
  if (auto name = ServerNameOf(probe_target)) {
    SSL_set_tlsext_host_name(ssl.get(), name->c_str());
  }
  std::array<std::byte, 16 * 1024> buffer;
  for (;;) {
    const int rc = SSL_do_handshake(ssl.get());
    const bool want_read = rc != 1 && SSL_get_error(ssl.get(), rc) == SSL_ERROR_WANT_READ;
    if (!FlushToConn(out, conn) || !want_read) break;
    auto n = conn.Read(buffer);
    if (!n || *n == 0) break;
    if (!first_byte) first_byte = SteadyClock::now();
    BIO_write(in, buffer.data(), static_cast<int>(*n));
  }
  ERR_clear_error();
  return first_byte;
}

}  // namespace

namespace detail {

HealthCheck socks5Health(std::string probe_target, ProbeLimits limits,
                         std::optional<socks5::Credentials> credentials) {
  return [probe_target = std::move(probe_target), limits, credentials = std::move(credentials)](
             const std::string& socks_addr) -> base::Result<std::int64_t> {
    auto dialer = socks5::NewDialer(socks_addr, hostnet::DialOptions{.timeout = limits.connect},
                                    credentials);
    if (!dialer) return base::Fail(dialer.error());
    const auto start = SteadyClock::now();
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), limits.handshake);
    base::Defer end_ctx([&cancel] { cancel(); });
    auto conn = (*dialer)->DialContext(ctx, "tcp", probe_target);
    if (!conn) return base::Fail(conn.error());
    base::Defer close_conn([&conn] { (void)(*conn)->Close(); });

    (void)(*conn)->SetDeadline(base::RealClock().Now() + limits.first_byte);
    const auto first_byte = proveBytesFlow(**conn, probe_target);
    if (!first_byte) {
      return base::Fail(base::Errorf(
          "连得上 {},但 {} 内没有任何字节从隧道回来 —— 隧道多半载不动数据(若探测目标不会应答任何数据,换一个,默认 1.1.1.1:443)",
          probe_target, base::FormatDuration(limits.first_byte)));
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(*first_byte - start).count();
  };
}

base::Result<int> pickFreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(base::Errorf("listen tcp 127.0.0.1:0: {}", base::ErrnoError(errno)));
  base::Defer close_fd([fd] { ::close(fd); });
  sockaddr_in addr = loopbackAddr(0);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0) {
    return base::Fail(base::Errorf("listen tcp 127.0.0.1:0: {}", base::ErrnoError(errno)));
  }
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return base::Fail(base::Errorf("listen tcp 127.0.0.1:0: {}", base::ErrnoError(errno)));
  }
  return ntohs(addr.sin_port);
}

base::Result<int> pickFreePortApartFrom(std::string_view taken) {
  // While a socket holds the taken port, the system cannot assign it again.
  const auto split = base::SplitHostPort(taken);
  std::uint16_t port = 0;
  if (split) std::from_chars(split->port.data(), split->port.data() + split->port.size(), port);
  const int held = port != 0 ? ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0) : -1;
  base::Defer close_held([held] {
    if (held >= 0) ::close(held);
  });
  // Refused when something else already holds the port, which keeps it apart as well.
  const sockaddr_in addr = loopbackAddr(port);
  if (held >= 0) (void)::bind(held, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  return pickFreePort();
}

}  // namespace detail
}  // namespace trelm::tunnel
