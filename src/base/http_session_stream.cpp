/*
 * Forwards each read and write to the plain socket or to the TLS stream that owns the socket. The
 * constructor sets exactly one of plain_ and tls_, and the presence of tls_ decides every call
 * from then on.
 */
#include "base/http_session_stream.h"

#include <boost/asio/ssl/stream.hpp>

namespace trelm::base::http {

struct SessionStream::TlsLayer {
  TlsLayer(Socket socket, asio::ssl::context& context) : stream(std::move(socket), context) {}
  asio::ssl::stream<Socket> stream;
};

SessionStream::SessionStream(Socket socket) : plain_(std::move(socket)) {}

SessionStream::SessionStream(Socket socket, asio::ssl::context& tls)
    : tls_(std::make_unique<TlsLayer>(std::move(socket), tls)) {}

// Defined here because unique_ptr needs the complete TlsLayer to delete it, and the header only
// declares that type.
SessionStream::~SessionStream() = default;

Socket& SessionStream::lowest() { return tls_ ? tls_->stream.next_layer() : *plain_; }

SessionStream::executor_type SessionStream::get_executor() { return lowest().get_executor(); }

// Needs a stream built with a TLS context, since a plain one has no tls_ to dereference.
void SessionStream::AsyncHandshake(DoneHandler handler) {
  tls_->stream.async_handshake(asio::ssl::stream_base::server, std::move(handler));
}

void SessionStream::ReadSome(asio::mutable_buffer buffer, IoHandler handler) {
  if (tls_) {
    tls_->stream.async_read_some(buffer, std::move(handler));
  } else {
    plain_->async_read_some(buffer, std::move(handler));
  }
}

void SessionStream::WriteSome(std::vector<asio::const_buffer> buffers, IoHandler handler) {
  if (tls_) {
    tls_->stream.async_write_some(std::move(buffers), std::move(handler));
  } else {
    plain_->async_write_some(std::move(buffers), std::move(handler));
  }
}

}  // namespace trelm::base::http
