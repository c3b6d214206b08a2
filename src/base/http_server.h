// An HTTP/1.1 server on a unix socket or a TCP address. Connections are served on the
// server's own event-loop thread; handlers run on a small pool of worker threads that
// grows on demand, so a handler may block (a slow change) without holding up other
// requests. A long poll waits parked on the event loop instead (Admission::park). On a
// unix socket, root's and the owner's requests have shares of the connections and of the
// handler threads that other users cannot take.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <sys/types.h>

#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/http.h"

namespace trelm::base::http {

struct ServerOptions {
  // From the connection's acceptance (the first request) or the first byte of a later
  // request until the end of its headers. Zero: no limit.
  Duration read_header_timeout = std::chrono::seconds(5);
  // From the same start until the end of the body. Zero: no limit.
  Duration read_timeout = std::chrono::seconds(60);
  // Writing one reply. Zero: no limit.
  Duration write_timeout = std::chrono::seconds(60);
  // Waiting for the next request on a kept-alive connection. Zero: read_timeout.
  Duration idle_timeout = std::chrono::seconds(60);
  // Request line and headers, checked by the server's own reader before any parser keeps a
  // byte of them; larger requests get 431, and so does a head with a line or a field count
  // beyond the next two limits.
  std::size_t max_header_bytes = 64 << 10;
  std::size_t max_header_line_bytes = 16 << 10;
  std::size_t max_header_fields = 100;
  // Request bodies beyond this get 413 without reaching the handler, unless an admission
  // function says otherwise for the request.
  std::size_t max_body_bytes = 64 << 20;
  // Handlers running at once; requests beyond wait for a free worker, root's first, then
  // the owner's. Other users' requests may take at most half of the threads, and with the
  // owner's at most three quarters, so that root and the owner always find one.
  std::size_t max_handler_threads = 64;
  // Connections served at once, and on a unix socket per peer user. A connection beyond
  // either is closed as soon as it is accepted. Connections of root (user 0 on a unix
  // socket) count against neither, so that an administrator always reaches a server that
  // other users fill; the owner's count only against the per-user limit. Zero: no limit.
  std::size_t max_sessions = 512;
  std::size_t max_sessions_per_user = 64;
  // The user besides root the server works for (a unix-socket peer); 0: none.
  uid_t owner_uid = 0;
  // Decides on a TCP connection from its peer's address ("ip:port") alone, as soon as it is
  // accepted: before a byte is read or a TLS handshake begins, and before it counts against
  // the limits above. An empty pass closes the connection at once; the connection holds any
  // other until it is gone, so a gate can count what each peer holds. Runs on the event-loop
  // thread, so it must not block. None: every connection passes.
  std::function<std::shared_ptr<void>(const std::string& remote_address)> gate;
};

// A request that waits for an event before its handler runs, such as a long poll. Its
// connection waits on the event loop, holding no handler thread, until watch's wake is
// called or the time-out passes, and then the handler runs with Request::parked set; a
// client that hangs up meanwhile ends it unanswered.
struct Park {
  // Starts watching and returns the function that stops it. wake may be called from any
  // thread, at once or later, more than once, but not after the stop function returned.
  std::function<std::function<void()>(std::function<void()> wake)> watch;
  Duration timeout = std::chrono::seconds(25);
};

// What becomes of a request once its head is read and before any byte of its body is.
struct Admission {
  // When set, this is the reply, sent without reading the body or calling the handler;
  // a connection whose request has a body then closes after it.
  std::optional<Response> refusal;
  // Longer bodies are not read: `too_large` (the plain 413 when empty) is the reply and
  // the connection closes after it.
  std::size_t max_body_bytes = 0;
  std::optional<Response> too_large;
  // When set, the request is parked once read.
  std::optional<Park> park;
  // The handler is short and never blocks (a look at state kept in memory): it runs on the
  // event loop as soon as the request is read, without the hand-off to a worker thread and
  // back. Its context ends only with the server's.
  bool on_loop = false;
  // The request makes a change its client waits to hear about: when the client has hung up
  // by the time the request is read whole (it gave up at its deadline while the server could
  // not read), the request is dropped unanswered and its handler never runs, so that a change
  // the client reported as failed is not made afterwards. A handler that waits before it acts
  // looks at its context again (it ends when the client hangs up meanwhile).
  bool needs_client = false;
};

// Decides on a request from its head: method, path, query, headers, host and peer; the
// body is still empty. Runs on the server's event-loop thread, so it must not block.
using Admitter = std::function<Admission(const Request& head)>;

// Answers one request. Runs on a worker thread and may block. ctx ends when the server's
// base context ends, the server closes the connection (Close, Shutdown's deadline) or the
// client ends its side of the connection while it waits for the reply. A handler that
// throws answers 500.
using Handler = std::function<Response(const Context& ctx, const Request& request)>;

// What a TLS server shows its clients: its certificate chain, leaf first, and the leaf's
// private key, each in DER (the key as PKCS #8 or as a SEC 1 / PKCS #1 key).
struct TlsIdentity {
  std::vector<std::string> certificate_chain_der;
  std::string private_key_der;
};

class Server {
 public:
  // Creates and listens on a unix socket at path; the file must not exist yet. The
  // caller sets the socket's mode and owner afterwards.
  static Result<std::unique_ptr<Server>> ListenUnix(const std::string& path,
                                                    ServerOptions options = {});
  // Listens on "host:port" ("127.0.0.1:0" picks a free port).
  static Result<std::unique_ptr<Server>> ListenTcp(const std::string& address,
                                                   ServerOptions options = {});
  // Listens on "host:port" and speaks HTTP over TLS 1.2 or newer with this identity; no
  // client certificate is asked for. A failed handshake just closes its connection.
  static Result<std::unique_ptr<Server>> ListenTls(const std::string& address, const TlsIdentity& identity,
                                                   ServerOptions options = {});

  // Closes at once, as Close() does, then waits for running handlers to return.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Starts accepting and serving; call once. Until then connections wait in the
  // listen queue. Every request's context is a child of base. Without an admission
  // function every request is read with the options' body limit.
  void Serve(const Context& base, Handler handler, Admitter admit = {});

  // The socket path, or the bound "ip:port" (the real port when 0 was asked).
  std::string Address() const;

  // Stops accepting, closes idle connections, lets requests in flight finish and then
  // closes their connections. When ctx ends first, closes everything at once and
  // returns ctx's error.
  Status Shutdown(const Context& ctx);

  // Stops accepting and closes every connection now; handlers still running finish,
  // but their replies are dropped.
  void Close();

 private:
  struct Impl;
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace trelm::base::http
