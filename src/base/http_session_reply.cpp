/*
 * Sends a finished reply, then either goes back to AwaitRequest or closes; a refusal instead ends
 * in a bounded drain. The bytes are built into reply_, a member, because the asynchronous write
 * reads them after the method has returned, and each handler holds the session through a
 * shared_ptr. Every handler checks for kClosed before it goes on, since the connection can close
 * while its operation is pending.
 */
#include "base/http_session.h"

#include <fmt/format.h>

#include <boost/asio/write.hpp>
#include <boost/beast/http/rfc7230.hpp>

#include "base/http_wire.h"

namespace trelm::base::http {
namespace {

namespace bhttp = boost::beast::http;

}  // namespace

// The after-reply work is taken out of the response first, because a reply to a closed connection
// is dropped while that work still has to be submitted.
void Session::Reply(Response response) {
  if (response.after_reply) {
    after_reply_ = std::move(response.after_reply);
    response.after_reply = nullptr;
  }
  if (phase_ == Phase::kClosed) {
    RunAfterReply();
    return;
  }
  cancel_request_.reset();
  phase_ = Phase::kWriting;
  // Decided once and captured by the handler, so that the header sent and what follows the write
  // agree even if draining begins in between.
  const bool keep_alive = keep_alive_ && !server_.draining &&
                          !bhttp::token_list(response.headers.Get("Connection")).exists("close");
  reply_ = ReplyBytes(response, {.version = version_, .keep_alive = keep_alive, .head = head_});
  ArmTimer(After(server_.options.write_timeout));
  asio::async_write(stream_, asio::buffer(reply_),
                    [self = shared_from_this(), keep_alive](error_code ec, std::size_t) {
                      self->Contain([&] {
                        // Comes before the checks below, so the work is submitted even when the
                        // write failed.
                        self->RunAfterReply();
                        if (self->phase_ == Phase::kClosed) return;
                        if (ec || !keep_alive) {
                          self->Close();
                          return;
                        }
                        self->AwaitRequest();
                      });
                    });
}

void Session::RunAfterReply() {
  if (!after_reply_) return;
  server_.Submit(lane_, std::move(after_reply_));
  // A moved-from std::function has an unspecified value; clearing it keeps the work from being
  // submitted twice.
  after_reply_ = nullptr;
}

Response Session::PlainRefusal(int status, std::string_view reason) {
  return TextResponse(status, fmt::format("{} {}\n", status, reason));
}

// Sends a refusal, then drains what the client still sends for a moment.
void Session::Reject(Response response) {
  phase_ = Phase::kWriting;
  reply_ = ReplyBytes(response, {.version = 11, .keep_alive = false});
  ArmTimer(After(server_.options.write_timeout));
  asio::async_write(stream_, asio::buffer(reply_), [self = shared_from_this()](error_code ec, std::size_t) {
    self->Contain([&] {
      if (self->phase_ == Phase::kClosed) return;
      if (ec) {
        self->Close();
        return;
      }
      self->Linger();
    });
  });
}

void Session::Linger() {
  phase_ = Phase::kLingering;
  error_code ignored;
  stream_.lowest().shutdown(Socket::shutdown_send, ignored);
  // One deadline covers the whole drain: Drain never rearms it, so a trickling client gains no
  // time.
  ArmTimer(std::chrono::steady_clock::now() + kLingerTime);
  drained_ = 0;
  Drain();
}

void Session::Drain() {
  // Reads the socket itself, even under TLS, as the bytes are only counted and dropped.
  stream_.lowest().async_read_some(asio::buffer(drain_buffer_),
                                   [self = shared_from_this()](error_code ec, std::size_t got) {
                                     self->Contain([&] {
                                       if (self->phase_ == Phase::kClosed) return;
                                       self->drained_ += got;
                                       // At the default limit of 262144 bytes, 64 full reads of
                                       // 4096 still pass and the next byte closes.
                                       if (ec || self->drained_ > self->drain_limit_) {
                                         self->Close();
                                         return;
                                       }
                                       self->Drain();
                                     });
                                   });
}

}  // namespace trelm::base::http
