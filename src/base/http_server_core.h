// The parts of the HTTP server that its connections share, for the server's own files:
// the event loop, the listening socket, the limits and the bookkeeping of sessions. A
// connection's protocol lives in http_session.h, one instantiation per transport.
#pragma once

// Asio needs <utility> first on g++ 12.
#include <utility>

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/elastic_pool.h"
#include "base/http_server.h"
#include "base/peer_credentials.h"
#include "base/thread.h"

namespace trelm::base::http {

namespace asio = boost::asio;
using boost::system::error_code;
using Protocol = asio::generic::stream_protocol;
using Socket = Protocol::socket;
using SteadyTime = std::chrono::steady_clock::time_point;

constexpr SteadyTime kNever = SteadyTime::max();

inline SteadyTime After(Duration d) {
  return d > Duration::zero() ? std::chrono::steady_clock::now() + d : kNever;
}

// "ip:port" ("[v6]:port") of an inet endpoint; empty for any other kind.
std::string FormatInetAddress(const Protocol::endpoint& endpoint);
// The peer's "ip:port", or the peer's socket path on a unix socket; empty when unknown.
std::string RemoteAddress(const Socket& socket, bool unix_socket);

// Whose request a job serves: root's, the owner's (ServerOptions::owner_uid) or anybody
// else's, in the order waiting jobs start.
enum class Lane : std::uint8_t { kRoot, kOwner, kOther };

// The worker threads for handlers: a thread is added whenever a job finds none idle, up to
// the limit, and a thread left without a job for 30 s ends, so a server at rest holds none.
// Each lane may fill the threads only up to its share (all for root, three quarters for the
// owner's and others' together, half for others'), so that a lane below can never take the
// threads a lane above needs; waiting jobs start in lane order, each lane in order.
ElasticPoolOptions HandlerPoolOptions(std::size_t max_threads);

// What the server's bookkeeping sees of a connection, whatever its transport.
class SessionBase {
 public:
  virtual ~SessionBase() = default;
  virtual const std::optional<PeerCredentials>& peer() const = 0;
  virtual void Start() = 0;
  // Closes the connection when it is waiting for a request, for a draining server.
  virtual void CloseIfIdle() = 0;
  virtual void Close() = 0;

  // What the server's gate gave this connection; let go with the connection.
  std::shared_ptr<void> gate_pass;
};


// Everything a server and its connections share.
struct ServerCore {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  asio::basic_socket_acceptor<Protocol> acceptor{io};
  ServerOptions options;
  std::string address;
  bool unix_socket = false;
  // The socket file this server created, removed on close only while it is still that file.
  std::optional<std::pair<dev_t, ino_t>> socket_file;
  // Set for a TLS server: every connection is a TLS session over it.
  std::optional<asio::ssl::context> tls;

  std::optional<Context> base;
  Handler handler;
  Admitter admit;
  std::unique_ptr<ElasticPool> workers;
  base::Thread loop;

  // Event-loop thread only.
  std::set<std::shared_ptr<SessionBase>> sessions;
  // The sessions that count against the limits: all but root's and the owner's, and those
  // of each peer user but root.
  std::size_t counted_sessions = 0;
  std::map<uid_t, std::size_t> sessions_by_user;
  asio::steady_timer accept_pause{io};
  bool draining = false;

  // Guards open_sessions and serving; drained wakes Shutdown.
  std::mutex state_mutex;
  std::condition_variable drained;
  std::size_t open_sessions = 0;
  bool serving = false;

  // Runs the event loop until it stops. A completion handler that throws past its
  // connection's own guard is logged and the loop goes on.
  void RunLoop();
  void Accept();
  void OnAccepted(Socket socket);
  Lane LaneOf(const std::optional<PeerCredentials>& peer) const;
  // Whether a new connection of this peer is within the session limits.
  bool Admits(const std::optional<PeerCredentials>& peer) const;
  void CountSession(const std::optional<PeerCredentials>& peer, int delta);
  void StopAccepting();
  void SessionEnded(const std::shared_ptr<SessionBase>& session);
  // Runs the job on a worker thread of its lane; a job that throws is logged.
  void Submit(Lane lane, std::function<void()> job);
  // Runs fn on the event loop and waits for it (directly when the loop never started).
  void RunOnLoop(const std::function<void()>& fn);
};

// A connection of this server, a TLS session when the server has a TLS context; not
// started.
std::shared_ptr<SessionBase> MakeSession(ServerCore& server, std::optional<PeerCredentials> peer,
                                         Socket socket);

}  // namespace trelm::base::http
