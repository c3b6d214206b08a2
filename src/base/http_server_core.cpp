#include "base/http_server_core.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <future>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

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
  if (endpoint.size() <= offset) return {};
  return std::string(un->sun_path, strnlen(un->sun_path, endpoint.size() - offset));
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  threads_.clear();
}

void WorkerPool::Submit(std::function<void()> job) {
  std::lock_guard lock(mutex_);
  jobs_.push_back(std::move(job));
  if (jobs_.size() > idle_ && threads_.size() < max_threads_) {
    threads_.emplace_back([this] { Run(); });
  }
  wake_.notify_one();
}

void WorkerPool::Run() {
  std::unique_lock lock(mutex_);
  while (true) {
    ++idle_;
    wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
    --idle_;
    if (stopping_) return;
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    lock.lock();
  }
}

void ServerCore::Accept() {
  acceptor.async_accept([this](error_code ec, Socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
    if (ec) {
      accept_pause.expires_after(kAcceptRetryPause);
      accept_pause.async_wait([this](error_code waited) {
        if (!waited) Accept();
      });
      return;
    }
    OnAccepted(std::move(socket));
    Accept();
  });
}

void ServerCore::OnAccepted(Socket socket) {
  std::optional<PeerCredentials> peer;
  if (unix_socket) {
    if (auto read = GetPeerCredentials(socket.native_handle())) peer = *read;
  }
  if (!Admits(peer)) {
    error_code ignored;
    socket.close(ignored);
    return;
  }
  if (Counted(peer)) {
    ++counted_sessions;
    if (peer) ++sessions_by_user[peer->uid];
  }
  std::shared_ptr<SessionBase> session = MakeSession(*this, peer, std::move(socket));
  sessions.insert(session);
  {
    std::lock_guard lock(state_mutex);
    ++open_sessions;
  }
  session->Start();
}

bool ServerCore::Admits(const std::optional<PeerCredentials>& peer) const {
  if (!Counted(peer)) return true;
  if (options.max_sessions > 0 && counted_sessions >= options.max_sessions) return false;
  if (!peer || options.max_sessions_per_user == 0) return true;
  const auto held = sessions_by_user.find(peer->uid);
  return held == sessions_by_user.end() || held->second < options.max_sessions_per_user;
}

void ServerCore::StopAccepting() {
  if (!acceptor.is_open()) return;
  error_code ignored;
  accept_pause.cancel();
  acceptor.close(ignored);
  if (socket_file) {
    struct stat st {};
    if (lstat(address.c_str(), &st) == 0 && st.st_dev == socket_file->first &&
        st.st_ino == socket_file->second) {
      unlink(address.c_str());
    }
    socket_file.reset();
  }
}

void ServerCore::SessionEnded(const std::shared_ptr<SessionBase>& session) {
  if (const auto& peer = session->peer(); Counted(peer)) {
    --counted_sessions;
    if (peer) {
      const auto held = sessions_by_user.find(peer->uid);
      if (--held->second == 0) sessions_by_user.erase(held);
    }
  }
  sessions.erase(session);
  {
    std::lock_guard lock(state_mutex);
    --open_sessions;
  }
  drained.notify_all();
}

void ServerCore::RunOnLoop(const std::function<void()>& fn) {
  {
    std::lock_guard lock(state_mutex);
    if (!serving) {
      fn();
      return;
    }
  }
  std::promise<void> done;
  asio::post(io, [&] {
    fn();
    done.set_value();
  });
  done.get_future().wait();
}

}  // namespace trelm::base::http
