#include "srvgen/reality_sni.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "base/error.h"
#include "base/ip_addr.h"
#include "base/openssl_handles.h"
#include "base/system_error.h"
#include "srvgen/generate.h"

namespace trelm::srvgen {
namespace {

using Clock = std::chrono::steady_clock;
using SSLContext = std::unique_ptr<SSL_CTX, base::openssl::Deleter<SSL_CTX_free>>;
using SSLSession = std::unique_ptr<SSL, base::openssl::Deleter<SSL_free>>;

// A site whose large chain was seen to fail, and small-chain sites to suggest instead.
constexpr std::string_view kLargeChainSite = "www.apple.com";
constexpr std::string_view kSmallChainSites[] = {kDefaultHandshakeSite, "www.cloudflare.com", "gateway.icloud.com"};

class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

int MillisecondsLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

bool WaitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd pfd{.fd = fd, .events = events, .revents = 0};
    const int ready = ::poll(&pfd, 1, MillisecondsLeft(deadline));
    if (ready > 0) return true;
    if (ready == 0 || errno != EINTR) return false;
  }
}

std::string HostPort(std::string_view sni) {
  return sni.find(':') == std::string_view::npos ? fmt::format("{}:443", sni) : fmt::format("[{}]:443", sni);
}

// A non-blocking TCP connection to sni:443 within the deadline.
base::Result<std::unique_ptr<Socket>> Dial(std::string_view sni, Clock::time_point deadline) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string host(sni);
  if (const int failed = ::getaddrinfo(host.c_str(), "443", &hints, &found); failed != 0) {
    return base::Fail(base::Errorf("dial tcp {}: lookup {}: {}", HostPort(sni), host, ::gai_strerror(failed)));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, ::freeaddrinfo);
  std::string last = "no address";
  for (const addrinfo* ai = addresses.get(); ai != nullptr; ai = ai->ai_next) {
    auto socket = std::make_unique<Socket>(::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (socket->fd() < 0) continue;
    int err = 0;
    if (::connect(socket->fd(), ai->ai_addr, ai->ai_addrlen) != 0) {
      err = errno;
      if (err == EINPROGRESS) {
        socklen_t len = sizeof err;
        err = WaitFor(socket->fd(), POLLOUT, deadline) &&
                      ::getsockopt(socket->fd(), SOL_SOCKET, SO_ERROR, &err, &len) == 0
                  ? err
                  : ETIMEDOUT;
      }
    }
    if (err == 0) return socket;
    last = fmt::format("connect: {}", base::ErrnoError(err).message());
  }
  return base::Fail(base::Errorf("dial tcp {}: {}", HostPort(sni), last));
}

// The handshake limited to TLS 1.3 and X25519 with ordinary verification; the total DER size
// of the certificates the server presented.
base::Result<int> PresentedChainBytes(std::string_view sni, const SNICheckOptions& options) {
  const Clock::time_point deadline = Clock::now() + options.limit;
  auto socket = Dial(sni, deadline);
  if (!socket) return base::Fail(socket.error());
  SSLContext ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx || SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION) != 1 ||
      SSL_CTX_set1_groups_list(ctx.get(), "X25519") != 1) {
    return base::Fail(base::Error(base::openssl::Reason("the TLS client could not be set up")));
  }
  const int trusted = options.ca_file.empty() ? SSL_CTX_set_default_verify_paths(ctx.get())
                                              : SSL_CTX_load_verify_locations(ctx.get(), options.ca_file.c_str(), nullptr);
  if (trusted != 1) return base::Fail(base::Error(base::openssl::Reason("the trust store could not be read")));
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  SSLSession ssl(SSL_new(ctx.get()));
  const std::string host(sni);
  const bool literal = base::ParseAddr(host).has_value();
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl.get());
  const bool named = literal ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1
                             : SSL_set_tlsext_host_name(ssl.get(), host.c_str()) == 1 && SSL_set1_host(ssl.get(), host.c_str()) == 1;
  if (!named || SSL_set_fd(ssl.get(), (*socket)->fd()) != 1) {
    return base::Fail(base::Error(base::openssl::Reason("the TLS client could not be set up")));
  }
  for (;;) {
    const int done = SSL_connect(ssl.get());
    if (done == 1) break;
    const int why = SSL_get_error(ssl.get(), done);
    const short events = why == SSL_ERROR_WANT_READ ? POLLIN : why == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
    if (events != 0 && WaitFor((*socket)->fd(), events, deadline)) continue;
    if (events != 0) return base::Fail(base::Errorf("TLS handshake with {}: i/o timeout", HostPort(sni)));
    const long verified = SSL_get_verify_result(ssl.get());
    if (verified != X509_V_OK) {
      ERR_clear_error();
      return base::Fail(base::Errorf("TLS handshake with {}: certificate: {}", HostPort(sni),
                                     X509_verify_cert_error_string(verified)));
    }
    return base::Fail(base::Errorf("TLS handshake with {}: {}", HostPort(sni), base::openssl::Reason("refused")));
  }
  int total = 0;
  if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl.get())) {
    for (int i = 0; i < sk_X509_num(chain); ++i) total += i2d_X509(sk_X509_value(chain, i), nullptr);
  }
  SSL_shutdown(ssl.get());
  return total;
}

std::vector<std::string> realitySNIAdvice(std::string_view sni, const base::Error& err) {
  return {fmt::format("⚠ 无法以 TLS1.3+X25519 连到 {}:443(reality 二者皆必需):{}\n   换个 SNI 或确认它可达且支持 TLS1.3+X25519。",
                      sni, err.message())};
}

}  // namespace

std::vector<std::string> CheckRealitySNI(std::string_view sni, const SNICheckOptions& options) {
  auto total = PresentedChainBytes(sni, options);
  if (!total) return realitySNIAdvice(sni, total.error());
  if (*total <= realityCertChainWarnBytes) return {};
  std::string small;
  for (std::string_view site : kSmallChainSites) small += small.empty() ? std::string(site) : fmt::format(" / {}", site);
  return {fmt::format("⚠ {} 证书链 {}B 偏大(>{}B),reality 借壳握手很可能失败({} 实测就挂)。\n   建议换更小证书的站:{}。", sni,
                      *total, realityCertChainWarnBytes, kLargeChainSite, small)};
}

}  // namespace trelm::srvgen
