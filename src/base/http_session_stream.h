// A server connection's byte stream: a plain socket, or a TLS session over one, chosen at
// run time, so that the HTTP code above it is compiled once for both.
#pragma once

#include "base/http_server_core.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>

namespace trelm::base::http {

class SessionStream {
 public:
  using executor_type = asio::any_io_executor;
  using IoHandler = asio::any_completion_handler<void(error_code, std::size_t)>;
  using DoneHandler = asio::any_completion_handler<void(error_code)>;

  explicit SessionStream(Socket socket);
  // A TLS session over socket, as a server with this context; AsyncHandshake first.
  SessionStream(Socket socket, asio::ssl::context& tls);
  ~SessionStream();
  SessionStream(const SessionStream&) = delete;
  SessionStream& operator=(const SessionStream&) = delete;

  bool tls() const { return tls_ != nullptr; }
  // The socket under the TLS session, or the plain socket.
  Socket& lowest();
  executor_type get_executor();

  // The stream's reads and writes, as Asio's algorithms and Beast's expect them. A read
  // fills the first buffer of the sequence; a write sends as many buffers as it can take
  // (TLS puts them in one record, as far as it can).
  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](IoHandler handler, asio::mutable_buffer buffer) { ReadSome(buffer, std::move(handler)); },
        token, FirstBuffer(buffers));
  }
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](IoHandler handler, std::vector<asio::const_buffer> gathered) {
          WriteSome(std::move(gathered), std::move(handler));
        },
        token, Gather(buffers));
  }

  // The server's side of the TLS handshake.
  void AsyncHandshake(DoneHandler handler);

 private:
  struct TlsLayer;
  // A write takes at most this many buffers at once; the rest go with the next write.
  static constexpr std::size_t kMaxGathered = 16;

  template <class MutableBuffers>
  static asio::mutable_buffer FirstBuffer(const MutableBuffers& buffers) {
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      asio::mutable_buffer buffer(*it);
      if (buffer.size() > 0) return buffer;
    }
    return {};
  }
  template <class ConstBuffers>
  static std::vector<asio::const_buffer> Gather(const ConstBuffers& buffers) {
    std::vector<asio::const_buffer> gathered;
    for (auto it = asio::buffer_sequence_begin(buffers);
         it != asio::buffer_sequence_end(buffers) && gathered.size() < kMaxGathered; ++it) {
      asio::const_buffer buffer(*it);
      if (buffer.size() > 0) gathered.push_back(buffer);
    }
    return gathered;
  }

  void ReadSome(asio::mutable_buffer buffer, IoHandler handler);
  void WriteSome(std::vector<asio::const_buffer> buffers, IoHandler handler);

  std::optional<Socket> plain_;
  std::unique_ptr<TlsLayer> tls_;
};

}  // namespace trelm::base::http
