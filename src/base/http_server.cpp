/*
 * Opens the listening sockets, loads the TLS identity and runs the server's life from Serve to
 * destruction. Each Listen function builds an Impl around a bound descriptor, and the kernel
 * queues connections until Serve stores the handler, creates the workers and starts the loop
 * thread. From then on the sessions belong to that thread, so Shutdown and Close reach them
 * through RunOnLoop, while state_mutex guards the serving flag and the count of open sessions that
 * Shutdown waits on.
 */
#include "base/http_server.h"

#include "base/http_server_core.h"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <openssl/ssl.h>

#include "base/system_error.h"
#include "base/thread.h"

namespace trelm::base::http {

struct Server::Impl : ServerCore {};

namespace {

// Splits "host:port", "[v6]:port" or ":port".
bool SplitAddress(const std::string& address, std::string& host, std::string& port) {
  const std::size_t colon = address.rfind(':');
  if (colon == std::string::npos) return false;
  host = address.substr(0, colon);
  port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  return true;
}

Error ListenError(std::string_view network, std::string_view address, std::string_view step,
                  int err) {
  return Errorf("listen {} {}: {}: {}", network, address, step, ErrnoError(err));
}

// Binds and listens on a fresh socket; returns the descriptor or the error.
Result<int> BindAndListen(std::string_view network, std::string_view shown, int family,
                          const sockaddr* addr, socklen_t size) {
  const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(ListenError(network, shown, "socket", errno));
  if (family != AF_UNIX) {
    // Lets a restarted server bind its port while connections of the previous one are still in
    // TIME_WAIT.
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  }
  if (bind(fd, addr, size) != 0) {
    // close may overwrite errno, so the cause is saved first.
    const int err = errno;
    close(fd);
    return Fail(ListenError(network, shown, "bind", err));
  }
  if (listen(fd, SOMAXCONN) != 0) {
    const int err = errno;
    close(fd);
    return Fail(ListenError(network, shown, "listen", err));
  }
  return fd;
}

}  // namespace

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<Server>> Server::ListenUnix(const std::string& path, ServerOptions options) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must leave room for its terminating zero; a longer one is refused here instead of
  // being cut or written past the array.
  if (path.empty() || path.size() >= sizeof(addr.sun_path)) {
    return Fail(ListenError("unix", path, "bind", EINVAL));
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  // The length counts the terminating zero, which is there because addr starts zeroed and the path
  // is shorter than sun_path.
  const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  auto fd = BindAndListen("unix", path, AF_UNIX, reinterpret_cast<const sockaddr*>(&addr), size);
  if (!fd) return Fail(fd.error());

  auto impl = std::make_unique<Impl>();
  impl->options = options;
  impl->address = path;
  impl->unix_socket = true;
  struct stat st {};
  // The device and inode identify the file this bind created, so that StopAccepting removes that
  // file and not one put at the same path later.
  if (stat(path.c_str(), &st) == 0) impl->socket_file = std::pair{st.st_dev, st.st_ino};
  error_code ec;
  impl->acceptor.assign(Protocol(AF_UNIX, 0), *fd, ec);
  // A failed assign leaves the descriptor with us, so it is closed by hand; after a successful one
  // the acceptor owns it.
  if (ec) {
    close(*fd);
    return Fail(Errorf("listen unix {}: {}", path, ec.message()));
  }
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Result<std::unique_ptr<Server>> Server::ListenTcp(const std::string& address,
                                                  ServerOptions options) {
  std::string host, port;
  if (!SplitAddress(address, host, port)) {
    return Fail(Errorf("listen tcp {}: address {}: missing port in address", address, address));
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // With AI_PASSIVE and a null host the lookup yields the wildcard address, so ":80" listens on
  // all interfaces.
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  if (const int rc =
          getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found);
      rc != 0) {
    return Fail(Errorf("listen tcp {}: lookup {}: {}", address, host, gai_strerror(rc)));
  }
  // Only the first address of the lookup is bound, even when a name resolves to several.
  auto fd = BindAndListen("tcp", address, found->ai_family, found->ai_addr, found->ai_addrlen);
  // The family is still needed for the acceptor, so it is copied out before the list is freed, and
  // the list is freed before the error check so that both outcomes release it.
  const int family = found->ai_family;
  freeaddrinfo(found);
  if (!fd) return Fail(fd.error());

  auto impl = std::make_unique<Impl>();
  impl->options = options;
  error_code ec;
  impl->acceptor.assign(Protocol(family, IPPROTO_TCP), *fd, ec);
  if (ec) {
    close(*fd);
    return Fail(Errorf("listen tcp {}: {}", address, ec.message()));
  }
  // Asks the socket for its address, since port 0 becomes a real port only at bind. On failure the
  // acceptor already owns the descriptor and closes it along with impl.
  const Protocol::endpoint local = impl->acceptor.local_endpoint(ec);
  if (ec) return Fail(Errorf("listen tcp {}: {}", address, ec.message()));
  impl->address = FormatInetAddress(local);
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

namespace {

// Fills tls from DER: the leaf, then the rest of the chain in order, then the key. The key check
// comes after both are loaded because it compares the two.
Result<void> LoadTlsIdentity(asio::ssl::context& tls, const TlsIdentity& identity) {
  if (identity.certificate_chain_der.empty()) return Fail(Error("no certificate"));
  error_code ec;
  tls.use_certificate(asio::buffer(identity.certificate_chain_der.front()), asio::ssl::context::asn1, ec);
  if (ec) return Fail(Errorf("certificate: {}", ec.message()));
  for (std::size_t i = 1; i < identity.certificate_chain_der.size(); ++i) {
    const std::string& der = identity.certificate_chain_der[i];
    const auto* bytes = reinterpret_cast<const unsigned char*>(der.data());
    // d2i_X509 moves the pointer it is given, which is why bytes is a separate variable for each
    // certificate. X509_free accepts the null of a failed parse.
    X509* cert = d2i_X509(nullptr, &bytes, static_cast<long>(der.size()));
    // The context owns a chain certificate it accepted.
    if (cert == nullptr || SSL_CTX_add_extra_chain_cert(tls.native_handle(), cert) != 1) {
      X509_free(cert);
      return Fail(Errorf("chain certificate {}: not usable", i));
    }
  }
  tls.use_private_key(asio::buffer(identity.private_key_der), asio::ssl::context::asn1, ec);
  if (ec) return Fail(Errorf("private key: {}", ec.message()));
  if (SSL_CTX_check_private_key(tls.native_handle()) != 1) {
    return Fail(Error("private key does not match the certificate"));
  }
  if (SSL_CTX_set_min_proto_version(tls.native_handle(), TLS1_2_VERSION) != 1) {
    return Fail(Error("cannot require TLS 1.2"));
  }
  return Ok();
}

}  // namespace

Result<std::unique_ptr<Server>> Server::ListenTls(const std::string& address, const TlsIdentity& identity,
                                                  ServerOptions options) {
  asio::ssl::context tls(asio::ssl::context::tls_server);
  tls.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::single_dh_use);
  // The identity is loaded before the port is opened, so a bad certificate or key fails without
  // ever listening.
  if (auto loaded = LoadTlsIdentity(tls, identity); !loaded) {
    return Fail(Errorf("listen tls {}: {}", address, loaded.error().message()));
  }
  auto server = ListenTcp(address, options);
  if (!server) return server;
  (*server)->impl_->tls.emplace(std::move(tls));
  return server;
}

Server::~Server() {
  Close();
  // The loop goes first: a reply it finishes hands its after-reply work to the worker pool,
  // which must still exist then. Handlers still running post their replies to a stopped
  // loop, where they are dropped.
  impl_->work.reset();
  impl_->io.stop();
  if (impl_->loop.Joinable()) impl_->loop.Join();
  impl_->workers.reset();
  // With the loop joined and the workers gone, no other thread touches the sessions any more.
  impl_->sessions.clear();
}

void Server::Serve(const Context& base, Handler handler, Admitter admit) {
  Impl& impl = *impl_;
  impl.base = base;
  impl.handler = std::move(handler);
  impl.admit = std::move(admit);
  impl.workers =
      std::make_unique<ElasticPool>(HandlerPoolOptions(impl.options.max_handler_threads));
  {
    // Set before the loop thread exists: a RunOnLoop call that sees it posts its function, which
    // waits in the queue until the loop runs.
    std::lock_guard lock(impl.state_mutex);
    impl.serving = true;
  }
  impl.Accept();
  impl.loop = base::Thread(base::ThreadName{"http-loop"}, [&impl] { impl.RunLoop(); });
}

std::string Server::Address() const { return impl_->address; }

// Waits on the calling thread until the sessions are gone or ctx ends. It must not be called on
// the loop thread, which it would block while waiting for that thread's work.
Status Server::Shutdown(const Context& ctx) {
  Impl& impl = *impl_;
  impl.RunOnLoop([&impl] {
    impl.StopAccepting();
    impl.draining = true;
    // Iterates over a copy, because a session that ends is erased from the set.
    const auto sessions = impl.sessions;
    for (const auto& session : sessions) session->CloseIfIdle();
  });
  {
    // Taking the mutex before notifying keeps the wake-up from falling between the waiter's check
    // of ctx.Done() and its sleep. The lock below is declared after this registration, so it is
    // released before the registration goes away.
    DoneRegistration wake = ctx.OnDone([&impl] {
      std::lock_guard lock(impl.state_mutex);
      impl.drained.notify_all();
    });
    std::unique_lock lock(impl.state_mutex);
    impl.drained.wait(lock, [&] { return impl.open_sessions == 0 || ctx.Done(); });
    // Looked at first, so a drain that completes just as ctx ends still counts as success.
    if (impl.open_sessions == 0) return Ok();
  }
  Close();
  return Fail(*ctx.Err());
}

void Server::Close() {
  Impl& impl = *impl_;
  // Returns once each session has been told to close, without waiting for running handlers.
  // Calling it again is harmless: StopAccepting does nothing on a closed acceptor.
  impl.RunOnLoop([&impl] {
    impl.StopAccepting();
    impl.draining = true;
    const auto sessions = impl.sessions;
    for (const auto& session : sessions) session->Close();
  });
}

// Takes JSON already encoded and adds a line feed; the text is not checked.
Response JsonResponse(int status, std::string_view json) {
  Response response;
  response.status = status;
  response.headers.Set("Content-Type", "application/json");
  response.body.reserve(json.size() + 1);
  response.body.append(json);
  response.body.push_back('\n');
  return response;
}

Response TextResponse(int status, std::string text) {
  Response response;
  response.status = status;
  response.headers.Set("Content-Type", "text/plain; charset=utf-8");
  response.body = std::move(text);
  return response;
}

Response NotFoundResponse() {
  Response response = TextResponse(404, "404 page not found\n");
  response.headers.Set("X-Content-Type-Options", "nosniff");
  return response;
}

}  // namespace trelm::base::http
