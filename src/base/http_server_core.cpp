/*
 * Accepts connections, decides which to keep and counts them, and supplies the loop and worker
 * plumbing around them. An accepted socket passes the gate, then the connection limits, and
 * becomes a session that stays counted until SessionEnded takes it out. The session set and
 * per-user counts carry no lock and belong to the loop thread; open_sessions is changed under
 * state_mutex because Shutdown waits on it from another thread.
 */
#include "base/http_server_core.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <future>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include "base/log.h"

namespace trelm::base::http {
namespace {

// How long accepting pauses after a failed accept (out of descriptors, say), so that the
// loop does not spin on an error that repeats at once.
constexpr auto kAcceptRetryPause = std::chrono::milliseconds(100);

}  // namespace

std::string FormatInetAddress(const Protocol::endpoint& endpoint) {
  asio::ip::tcp::endpoint inet;
  if (endpoint.size() > inet.capacity()) return {};
  std::memcpy(inet.data(), endpoint.data(), endpoint.size());
  inet.resize(endpoint.size());
  const asio::ip::address address = inet.address();
  const std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return host + ":" + std::to_string(inet.port());
}

std::string RemoteAddress(const Socket& socket, bool unix_socket) {
  error_code ec;
  const Protocol::endpoint endpoint = socket.remote_endpoint(ec);
  if (ec) return {};
  if (!unix_socket) return FormatInetAddress(endpoint);
  const auto* un = reinterpret_cast<const sockaddr_un*>(endpoint.data());
  const std::size_t offset = offsetof(sockaddr_un, sun_path);
  // A client that never bound its socket has no path, and its address ends where the path would
  // start.
  if (endpoint.size() <= offset) return {};
  // The path need not end in a zero byte, so the search stops at the address's length.
  return std::string(un->sun_path, strnlen(un->sun_path, endpoint.size() - offset));
}

// Submit's lane number picks the share. 64 threads give 64, 48 and 32; a maximum of 0 is raised to
// 1, and no share falls below 1.
ElasticPoolOptions HandlerPoolOptions(std::size_t max_threads) {
  const std::size_t threads = std::max<std::size_t>(1, max_threads);
  return {.name = "http-worker",
          .max_threads = threads,
          .lane_shares = {threads, std::max<std::size_t>(1, threads - threads / 4),
                          std::max<std::size_t>(1, threads / 2)}};
}

void ServerCore::Submit(Lane lane, std::function<void()> job) {
  (void)workers->Post(
      [job = std::move(job)] {
        // Whatever a job throws is logged here and does not reach the pool's thread.
        try {
          job();
        } catch (const std::exception& e) {
          Log("http_server_job_failed err={}", e.what());
        } catch (...) {
          Log("http_server_job_failed err=unknown");
        }
      },
      static_cast<std::size_t>(lane));
}

// An exception from a handler leaves io.run() but does not stop the context, so calling run again
// carries on with the remaining work. A normal return ends the thread.
void ServerCore::RunLoop() {
  while (true) {
    try {
      io.run();
      return;
    } catch (const std::exception& e) {
      Log("http_server_loop_handler_failed address={} err={}", address, e.what());
    } catch (...) {
      Log("http_server_loop_handler_failed address={} err=unknown", address);
    }
  }
}

void ServerCore::Accept() {
  acceptor.async_accept([this](error_code ec, Socket socket) {
    // A closed acceptor ends the chain of accepts; other errors retry after the pause.
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
    if (ec) {
      accept_pause.expires_after(kAcceptRetryPause);
      accept_pause.async_wait([this](error_code waited) {
        // A cancelled timer reports an error, so StopAccepting also ends a pending retry.
        if (!waited) Accept();
      });
      return;
    }
    OnAccepted(std::move(socket));
    Accept();
  });
}

void ServerCore::OnAccepted(Socket socket) {
  std::shared_ptr<void> pass;
  if (options.gate && !unix_socket) {
    pass = options.gate(RemoteAddress(socket, false));
    if (!pass) {
      error_code ignored;
      socket.close(ignored);
      return;
    }
  }
  std::optional<PeerCredentials> peer;
  if (unix_socket) {
    // If the credentials cannot be read, peer stays empty and the connection falls in the kOther
    // lane, with no per-user count.
    if (auto read = GetPeerCredentials(socket.native_handle())) peer = *read;
  }
  if (!Admits(peer)) {
    error_code ignored;
    socket.close(ignored);
    return;
  }
  CountSession(peer, 1);
  std::shared_ptr<SessionBase> session = MakeSession(*this, peer, std::move(socket));
  // The session keeps the pass alive; the early returns above release it at once.
  session->gate_pass = std::move(pass);
  sessions.insert(session);
  {
    std::lock_guard lock(state_mutex);
    ++open_sessions;
  }
  session->Start();
}

Lane ServerCore::LaneOf(const std::optional<PeerCredentials>& peer) const {
  if (!peer) return Lane::kOther;
  if (peer->uid == 0) return Lane::kRoot;
  if (options.owner_uid != 0 && peer->uid == options.owner_uid) return Lane::kOwner;
  return Lane::kOther;
}

bool ServerCore::Admits(const std::optional<PeerCredentials>& peer) const {
  const Lane lane = LaneOf(peer);
  if (lane == Lane::kRoot) return true;
  // The new connection is not counted yet, so with a limit of 512 the 512th is admitted and the
  // 513th refused.
  if (lane == Lane::kOther && options.max_sessions > 0 && counted_sessions >= options.max_sessions) {
    return false;
  }
  if (!peer || options.max_sessions_per_user == 0) return true;
  const auto held = sessions_by_user.find(peer->uid);
  return held == sessions_by_user.end() || held->second < options.max_sessions_per_user;
}

// Applies the same lanes as Admits. The call with -1 must see the same peer as the one with 1, or
// the counts drift.
void ServerCore::CountSession(const std::optional<PeerCredentials>& peer, int delta) {
  const Lane lane = LaneOf(peer);
  if (lane == Lane::kRoot) return;
  if (lane == Lane::kOther) counted_sessions += delta;
  if (!peer) return;
  const auto held = sessions_by_user.try_emplace(peer->uid, 0).first;
  held->second += delta;
  // Dropping users at zero keeps the map no larger than the set of users now connected.
  if (held->second == 0) sessions_by_user.erase(held);
}

void ServerCore::StopAccepting() {
  if (!acceptor.is_open()) return;
  error_code ignored;
  accept_pause.cancel();
  acceptor.close(ignored);
  if (socket_file) {
    struct stat st {};
    // Removes the socket file only if it is still the one bound at start; lstat makes a symbolic
    // link at the path count as a different file.
    if (lstat(address.c_str(), &st) == 0 && st.st_dev == socket_file->first &&
        st.st_ino == socket_file->second) {
      unlink(address.c_str());
    }
    socket_file.reset();
  }
}

void ServerCore::SessionEnded(const std::shared_ptr<SessionBase>& session) {
  CountSession(session->peer(), -1);
  sessions.erase(session);
  {
    std::lock_guard lock(state_mutex);
    --open_sessions;
  }
  drained.notify_all();
}

// Runs fn where the sessions may be touched and returns when it is done. Before Serve there is no
// loop, so fn runs here under state_mutex and must not lock it. Afterwards the caller must not be
// the loop thread, which would wait for itself.
void ServerCore::RunOnLoop(const std::function<void()>& fn) {
  {
    std::lock_guard lock(state_mutex);
    if (!serving) {
      fn();
      return;
    }
  }
  std::promise<void> done;
  // Capturing by reference is sound because this frame waits for set_value before it ends.
  asio::post(io, [&] {
    fn();
    done.set_value();
  });
  done.get_future().wait();
}

}  // namespace trelm::base::http
