#include "base/http_session.h"

#include <sys/socket.h>

#include <algorithm>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "base/log.h"
#include "base/quote.h"

namespace trelm::base::http {

std::shared_ptr<SessionBase> MakeSession(ServerCore& server, std::optional<PeerCredentials> peer,
                                         Socket socket) {
  return std::make_shared<Session>(server, peer, std::move(socket));
}

Session::Session(ServerCore& server, std::optional<PeerCredentials> peer, Socket socket)
    : server_(server),
      stream_(server.tls ? SessionStream(std::move(socket), *server.tls) : SessionStream(std::move(socket))),
      timer_(server.io),
      peer_(peer),
      lane_(server.LaneOf(peer)) {}

void Session::Failed(std::string_view what) noexcept {
  try {
    Log("http_connection_failed address={} remote={} err={}", server_.address, remote_address_, what);
    Close();
  } catch (...) {
    // Nothing is left to do for this connection; the loop's own guard logs the rest.
  }
}

void Session::Start() {
  remote_address_ = RemoteAddress(stream_.lowest(), server_.unix_socket);
  // The first request's clock starts at acceptance, and for TLS covers the handshake.
  StartClocks();
  if (stream_.tls()) {
    Handshake();
  } else {
    AwaitRequest();
  }
}

void Session::CloseIfIdle() {
  if (phase_ == Phase::kIdle) Close();
}

void Session::Close() {
  if (phase_ == Phase::kClosed) return;
  phase_ = Phase::kClosed;
  StopWatching();
  if (cancel_request_) (*cancel_request_)();
  error_code ignored;
  stream_.lowest().shutdown(Socket::shutdown_both, ignored);
  stream_.lowest().close(ignored);
  timer_.cancel();
  server_.SessionEnded(shared_from_this());
}

void Session::Handshake() {
  phase_ = Phase::kHandshake;
  ArmTimer(header_deadline_);
  stream_.AsyncHandshake([self = shared_from_this()](error_code ec) {
    self->Contain([&] {
      if (self->phase_ == Phase::kClosed) return;
      if (ec) {
        self->Close();
        return;
      }
      self->AwaitRequest();
    });
  });
}

void Session::StartClocks() {
  header_deadline_ =
      std::min(After(server_.options.read_header_timeout), After(server_.options.read_timeout));
  read_deadline_ = After(server_.options.read_timeout);
}

void Session::ArmTimer(SteadyTime deadline) {
  ++timer_generation_;
  if (deadline == kNever) {
    timer_.cancel();
    return;
  }
  timer_.expires_at(deadline);
  timer_.async_wait([self = shared_from_this(), generation = timer_generation_](error_code ec) {
    if (ec || generation != self->timer_generation_) return;
    self->Contain([&] { self->OnTimer(); });
  });
}

// A parked request's time is up and it is answered; any other phase's deadline closes.
void Session::OnTimer() {
  if (phase_ == Phase::kParked) {
    Unpark();
    return;
  }
  Close();
}

void Session::AwaitRequest() {
  phase_ = Phase::kIdle;
  reader_.emplace(RequestLimits{
      .max_header_bytes = server_.options.max_header_bytes,
      .max_line_bytes = server_.options.max_header_line_bytes,
      .max_fields = server_.options.max_header_fields,
  });
  park_.reset();
  on_loop_ = false;
  needs_client_ = false;
  too_large_.reset();
  if (buffer_.size() > 0) {
    ReadHeader();
    return;
  }
  if (requests_ == 0) {
    ArmTimer(header_deadline_);
  } else {
    const Duration idle = server_.options.idle_timeout > Duration::zero()
                              ? server_.options.idle_timeout
                              : server_.options.read_timeout;
    ArmTimer(After(idle));
  }
  if (stream_.tls()) {
    // The TLS layer may hold a later request already read from the socket, so readiness
    // of the socket says nothing: the connection reads its next bytes instead.
    stream_.async_read_some(buffer_.prepare(kReadBytes),
                            [self = shared_from_this()](error_code ec, std::size_t n) {
                              self->Contain([&] {
                                if (self->phase_ != Phase::kIdle) return;
                                if (ec) {
                                  self->Close();
                                  return;
                                }
                                self->buffer_.commit(n);
                                self->ReadHeader();
                              });
                            });
  } else {
    stream_.lowest().async_wait(Socket::wait_read, [self = shared_from_this()](error_code ec) {
      self->Contain([&] {
        if (self->phase_ != Phase::kIdle) return;
        if (ec) {
          self->Close();
          return;
        }
        self->ReadHeader();
      });
    });
  }
}

void Session::ReadHeader() {
  // A later request's clock starts at its first byte.
  if (requests_ > 0) StartClocks();
  phase_ = Phase::kHeader;
  ArmTimer(header_deadline_);
  Consume();
}

void Session::Consume() {
  const auto data = buffer_.data();
  const std::string_view buffered(static_cast<const char*>(data.data()), data.size());
  buffer_.consume(reader_->Feed(buffered));
  const RequestReader::State state = reader_->state();
  if (state == RequestReader::State::kFailed) {
    Refuse(reader_->failure());
  } else if (phase_ == Phase::kHeader && state != RequestReader::State::kHead) {
    OnHeader();
  } else if (state == RequestReader::State::kDone) {
    Dispatch();
  } else {
    ReadMore();
  }
}

void Session::ReadMore() {
  stream_.async_read_some(buffer_.prepare(kReadBytes), [self = shared_from_this()](error_code ec, std::size_t n) {
    self->Contain([&] {
      if (self->phase_ == Phase::kClosed) return;
      // A client that ends its side inside a request is not answered.
      if (ec) {
        self->Close();
        return;
      }
      self->buffer_.commit(n);
      self->Consume();
    });
  });
}

void Session::OnHeader() {
  ++requests_;
  keep_alive_ = reader_->KeepAlive();
  head_ = reader_->HeadMethod();
  version_ = reader_->Version();
  request_ = reader_->Head();
  request_.remote_address = remote_address_;
  request_.peer = peer_;
  Admission admission = server_.admit
                            ? server_.admit(request_)
                            : Admission{.max_body_bytes = server_.options.max_body_bytes};
  if (admission.refusal) {
    Answer(std::move(*admission.refusal));
    return;
  }
  too_large_ = std::move(admission.too_large);
  park_ = std::move(admission.park);
  on_loop_ = admission.on_loop;
  needs_client_ = admission.needs_client;
  drain_limit_ = admission.max_body_bytes + kLingerDrainBytes;
  reader_->LimitBody(admission.max_body_bytes);
  if (reader_->state() == RequestReader::State::kFailed) {
    RejectTooLarge();
    return;
  }
  if (reader_->ExpectsContinue()) {
    SendContinue();
    return;
  }
  ReadBody();
}

void Session::SendContinue() {
  static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  asio::async_write(stream_, asio::buffer(kContinue),
                    [self = shared_from_this()](error_code ec, std::size_t) {
                      self->Contain([&] {
                        if (self->phase_ == Phase::kClosed) return;
                        if (ec) {
                          self->Close();
                          return;
                        }
                        self->ReadBody();
                      });
                    });
}

void Session::ReadBody() {
  phase_ = Phase::kBody;
  ArmTimer(read_deadline_);
  Consume();
}

// Answers a request that cannot be read: too large or malformed.
void Session::Refuse(int status) {
  if (status == 413) {
    RejectTooLarge();
  } else if (status == 431) {
    Reject(PlainRefusal(431, "Request Header Fields Too Large"));
  } else {
    Reject(PlainRefusal(400, "Bad Request"));
  }
}

void Session::RejectTooLarge() {
  Response reply = too_large_ ? std::move(*too_large_)
                              : PlainRefusal(413, "Request Entity Too Large");
  too_large_.reset();
  Reject(std::move(reply));
}

// Answers an admission's refusal: in place when the request has no body to skip, else
// as a refusal that closes the connection, since the unread body is in the way.
void Session::Answer(Response reply) {
  if (reader_->state() == RequestReader::State::kDone) {
    phase_ = Phase::kHandling;
    ArmTimer(kNever);
    Reply(std::move(reply));
    return;
  }
  Reject(std::move(reply));
}

bool Session::ClientGone() {
  char byte = 0;
  return ::recv(stream_.lowest().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

void Session::Dispatch() {
  if (needs_client_ && ClientGone()) {
    // Quoted: the path is the client's text.
    Log("http_request_dropped_client_gone address={} method={} path={}", server_.address,
        request_.method, Quote(request_.path));
    Close();
    return;
  }
  Request request = std::move(request_);
  request.body = reader_->TakeBody();
  // The reader's memory goes with the request; the next request gets a fresh one.
  reader_.reset();
  if (park_) {
    ParkRequest(std::move(request));
    return;
  }
  if (on_loop_) {
    HandleOnLoop(std::move(request));
    return;
  }
  Handle(std::move(request));
}

void Session::Handle(Request request) {
  phase_ = Phase::kHandling;
  ArmTimer(kNever);
  auto [ctx, cancel] = WithCancel(*server_.base);
  cancel_request_ = cancel;
  server_.Submit(
      lane_, [self = shared_from_this(), ctx = std::move(ctx), cancel, request = std::move(request)]() {
        Response response;
        try {
          response = self->server_.handler(ctx, request);
        } catch (...) {
          response = TextResponse(500, "500 Internal Server Error\n");
        }
        cancel();
        asio::post(self->server_.io, [self, response = std::move(response)]() mutable {
          self->Contain([&] {
            self->StopHangUpWatch();
            self->Reply(std::move(response));
          });
        });
      });
  // A client that gives up on a slow answer ends its handler's work rather than leaving it
  // to run ahead of the requests that still wait for one.
  WatchHangUp();
}

void Session::HandleOnLoop(Request request) {
  phase_ = Phase::kHandling;
  ArmTimer(kNever);
  Response response;
  try {
    response = server_.handler(*server_.base, request);
  } catch (...) {
    response = TextResponse(500, "500 Internal Server Error\n");
  }
  Reply(std::move(response));
}

}  // namespace trelm::base::http
