#include "base/http_session.h"

#include <algorithm>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/rfc7230.hpp>

namespace trelm::base::http {
namespace {

bool IsParseError(const error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category();
}

}  // namespace

std::shared_ptr<SessionBase> MakeSession(ServerCore& server, std::optional<PeerCredentials> peer,
                                         Socket socket) {
  return std::make_shared<Session>(server, peer, std::move(socket));
}

Session::Session(ServerCore& server, std::optional<PeerCredentials> peer, Socket socket)
    : server_(server),
      stream_(server.tls ? SessionStream(std::move(socket), *server.tls) : SessionStream(std::move(socket))),
      timer_(server.io),
      peer_(peer) {}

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
    if (self->phase_ == Phase::kClosed) return;
    if (ec) {
      self->Close();
      return;
    }
    self->AwaitRequest();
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
    if (!ec && generation == self->timer_generation_) self->Close();
  });
}

void Session::AwaitRequest() {
  phase_ = Phase::kIdle;
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(
      std::min<std::size_t>(server_.options.max_header_bytes, UINT32_MAX)));
  // The body's limit is the admission's, set once the head is read: a declared length
  // must not be refused before the route had its say.
  parser_->body_limit(boost::none);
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
    stream_.async_read_some(buffer_.prepare(kIdleReadBytes),
                            [self = shared_from_this()](error_code ec, std::size_t n) {
                              if (self->phase_ != Phase::kIdle) return;
                              if (ec) {
                                self->Close();
                                return;
                              }
                              self->buffer_.commit(n);
                              self->ReadHeader();
                            });
  } else {
    stream_.lowest().async_wait(Socket::wait_read, [self = shared_from_this()](error_code ec) {
      if (self->phase_ != Phase::kIdle) return;
      if (ec) {
        self->Close();
        return;
      }
      self->ReadHeader();
    });
  }
}

void Session::ReadHeader() {
  // A later request's clock starts at its first byte.
  if (requests_ > 0) StartClocks();
  phase_ = Phase::kHeader;
  ArmTimer(header_deadline_);
  bhttp::async_read_header(
      stream_, buffer_, *parser_,
      [self = shared_from_this()](error_code ec, std::size_t) { self->OnHeader(ec); });
}

void Session::OnHeader(error_code ec) {
  if (phase_ == Phase::kClosed) return;
  if (ec) {
    Refuse(ec);
    return;
  }
  ++requests_;
  const auto& header = parser_->get();
  keep_alive_ = header.keep_alive();
  head_ = header.method() == bhttp::verb::head;
  version_ = header.version();
  request_ = Head();
  Admission admission = server_.admit
                            ? server_.admit(request_)
                            : Admission{.max_body_bytes = server_.options.max_body_bytes};
  if (admission.refusal) {
    Answer(std::move(*admission.refusal));
    return;
  }
  too_large_ = std::move(admission.too_large);
  if (const auto declared = parser_->content_length();
      declared && *declared > admission.max_body_bytes) {
    RejectTooLarge();
    return;
  }
  parser_->body_limit(admission.max_body_bytes);
  if (bhttp::token_list(header[bhttp::field::expect]).exists("100-continue") &&
      !parser_->is_done()) {
    SendContinue();
    return;
  }
  ReadBody();
}

void Session::SendContinue() {
  static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  asio::async_write(stream_, asio::buffer(kContinue),
                    [self = shared_from_this()](error_code ec, std::size_t) {
                      if (self->phase_ == Phase::kClosed) return;
                      if (ec) {
                        self->Close();
                        return;
                      }
                      self->ReadBody();
                    });
}

void Session::ReadBody() {
  phase_ = Phase::kBody;
  ArmTimer(read_deadline_);
  bhttp::async_read(
      stream_, buffer_, *parser_,
      [self = shared_from_this()](error_code ec, std::size_t) { self->OnBody(ec); });
}

void Session::OnBody(error_code ec) {
  if (phase_ == Phase::kClosed) return;
  if (ec) {
    Refuse(ec);
    return;
  }
  Dispatch();
}

// Answers a request that cannot be read: too large, malformed; or just closes.
void Session::Refuse(error_code ec) {
  if (ec == bhttp::error::body_limit) {
    RejectTooLarge();
  } else if (ec == bhttp::error::header_limit) {
    Reject(PlainRefusal(431, "Request Header Fields Too Large"));
  } else if (IsParseError(ec) && ec != bhttp::error::end_of_stream &&
             ec != bhttp::error::partial_message) {
    Reject(PlainRefusal(400, "Bad Request"));
  } else {
    Close();
  }
}

void Session::RejectTooLarge() {
  Response reply = too_large_ ? std::move(*too_large_)
                              : PlainRefusal(413, "Request Entity Too Large");
  too_large_.reset();
  Reject(std::move(reply));
}

// The request as read so far: everything but the body.
Request Session::Head() const {
  const auto& header = parser_->get();
  Request request;
  request.method = std::string(header.method_string());
  const std::string_view target = header.target();
  const std::size_t question = target.find('?');
  request.path = std::string(target.substr(0, question));
  if (question != std::string_view::npos)
    request.raw_query = std::string(target.substr(question + 1));
  for (const auto& field : header) {
    if (field.name() == bhttp::field::host) {
      if (request.host.empty()) request.host = std::string(field.value());
      continue;
    }
    request.headers.Add(field.name_string(), std::string(field.value()));
  }
  request.remote_address = remote_address_;
  request.peer = peer_;
  return request;
}

// Answers an admission's refusal: in place when the request has no body to skip, else
// as a refusal that closes the connection, since the unread body is in the way.
void Session::Answer(Response reply) {
  if (parser_->is_done()) {
    phase_ = Phase::kHandling;
    ArmTimer(kNever);
    Reply(std::move(reply));
    return;
  }
  Reject(std::move(reply));
}

void Session::Dispatch() {
  phase_ = Phase::kHandling;
  ArmTimer(kNever);
  Request request = std::move(request_);
  request.body = std::move(parser_->release().body());

  auto [ctx, cancel] = WithCancel(*server_.base);
  cancel_request_ = cancel;
  server_.workers->Submit(
      [self = shared_from_this(), ctx = std::move(ctx), cancel, request = std::move(request)]() {
        Response response;
        try {
          response = self->server_.handler(ctx, request);
        } catch (const std::exception&) {
          response = TextResponse(500, "500 Internal Server Error\n");
        }
        cancel();
        asio::post(self->server_.io, [self, response = std::move(response)]() mutable {
          self->Reply(std::move(response));
        });
      });
}

}  // namespace trelm::base::http
