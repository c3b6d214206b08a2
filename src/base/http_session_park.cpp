#include "base/http_session.h"

#include <sys/socket.h>

#include <cerrno>

#include <boost/asio/post.hpp>

namespace trelm::base::http {

// A parked request costs its connection's memory and one watch, no thread: it waits here
// on the loop until woken, timed out or abandoned by its client.
void Session::ParkRequest(Request request) {
  phase_ = Phase::kParked;
  request_ = std::move(request);
  ArmTimer(After(park_->timeout));
  std::weak_ptr<Session> weak = shared_from_this();
  stop_watching_ = park_->watch([weak, &io = server_.io] {
    asio::post(io, [weak] {
      if (auto self = weak.lock()) self->Contain([&] { self->Unpark(); });
    });
  });
  if (phase_ == Phase::kParked) WatchHangUp();
}

// A client that hangs up makes the socket readable with nothing to read; bytes of a next
// request make it readable too, and wait in the socket until this one is answered. The watch
// belongs to the phase it began in: a parked request's hang-up closes the connection, a
// handled one's ends the handler's context.
void Session::WatchHangUp() {
  const Phase watched = phase_;
  stream_.lowest().async_wait(Socket::wait_read, [self = shared_from_this(), watched](error_code ec) {
    self->Contain([&] {
      if (self->phase_ != watched) return;
      if (!ec) {
        char byte = 0;
        const ssize_t peeked =
            ::recv(self->stream_.lowest().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (peeked < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
          self->WatchHangUp();
          return;
        }
        if (peeked > 0) return;
      }
      self->HungUp();
    });
  });
}

void Session::HungUp() {
  if (phase_ == Phase::kParked) {
    Close();
    return;
  }
  if (cancel_request_) (*cancel_request_)();
}

// Ends the hang-up watch, the only operation a waiting connection has pending.
void Session::StopHangUpWatch() {
  error_code ignored;
  stream_.lowest().cancel(ignored);
}

void Session::Unpark() {
  if (phase_ != Phase::kParked) return;
  StopWatching();
  StopHangUpWatch();
  Request request = std::move(request_);
  request.parked = true;
  Handle(std::move(request));
}

void Session::StopWatching() {
  if (!stop_watching_) return;
  auto stop = std::move(stop_watching_);
  stop_watching_ = nullptr;
  stop();
}

}  // namespace trelm::base::http
