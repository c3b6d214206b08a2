// One request of the HTTP client, for the client's own files: its connection, the event
// loop that drives it on the calling thread, and the exchange of request and reply. The
// exchange's code is split by step: http_client.cpp connects, http_client_send.cpp
// writes the request, and http_client_receive.cpp reads the reply with Beast's parser.
#pragma once

// Asio needs <utility> first on g++ 12.
#include <utility>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "base/http_client.h"

namespace trelm::base::http::client {

namespace asio = boost::asio;
using boost::system::error_code;
using Protocol = asio::generic::stream_protocol;
using SteadyTime = std::chrono::steady_clock::time_point;

constexpr SteadyTime kNever = SteadyTime::max();

inline SteadyTime After(Duration d) {
  return d > Duration::zero() ? std::chrono::steady_clock::now() + d : kNever;
}

// The errno of a socket's failure, or the library's words for any other.
Error SocketError(const error_code& ec);

// One request's connection and the event loop that drives it on the calling thread.
class Call {
 public:
  explicit Call(const Context& ctx) {
    // Registered last so that it is released before the loop and socket go away.
    on_done_ = ctx.OnDone([this] {
      asio::post(io_, [this] {
        canceled_ = true;
        Abort();
      });
    });
  }

  Protocol::socket& socket() { return socket_; }
  asio::ip::tcp::resolver& resolver() { return resolver_; }
  bool canceled() const { return canceled_; }
  bool timed_out() const { return timed_out_; }

  // Starts op (which calls its completion with an error code), then runs the loop until
  // it completes; at deadline the connection is aborted and timed_out() turns true.
  template <typename Op>
  error_code Run(SteadyTime deadline, Op op) {
    error_code result;
    bool done = false;
    timed_out_ = false;
    op([this, &result, &done](error_code ec) {
      result = ec;
      done = true;
      timer_.cancel();
    });
    if (deadline != kNever) {
      timer_.expires_at(deadline);
      timer_.async_wait([this, &done](error_code ec) {
        if (ec || done) return;
        timed_out_ = true;
        Abort();
      });
    }
    io_.restart();
    io_.run();
    return result;
  }

 private:
  void Abort() {
    error_code ignored;
    resolver_.cancel();
    socket_.close(ignored);
  }

  asio::io_context io_;
  Protocol::socket socket_{io_};
  asio::ip::tcp::resolver resolver_{io_};
  asio::steady_timer timer_{io_};
  bool canceled_ = false;
  bool timed_out_ = false;
  DoneRegistration on_done_;
};

enum class Stage { kConnect, kHeaders, kBody };

class Exchange {
 public:
  Exchange(bool unix_socket, const std::string& address, const ClientOptions& options,
           const Context& ctx, const Request& request)
      : unix_socket_(unix_socket),
        address_(address),
        options_(options),
        ctx_(ctx),
        request_(request),
        call_(ctx),
        deadline_(After(options.timeout)) {}

  Result<Response> Do();

 private:
  std::string Host() const;
  // The request's failure in the reference client's words: Get "http://local/x": cause.
  Error Failed(Error cause) const;
  std::string DialPrefix() const;
  // The error of an operation that the context, a time-out, or the socket ended.
  std::optional<Error> Interrupted(Stage stage, bool connect_timer) const;
  Status Connect();
  Error DialFailure(const error_code& ec) const;
  Result<std::vector<Protocol::endpoint>> Resolve(SteadyTime deadline, bool connect_timer);
  Status Send();
  Result<Response> Receive();

  const bool unix_socket_;
  const std::string& address_;
  const ClientOptions& options_;
  const Context& ctx_;
  const Request& request_;
  Call call_;
  const SteadyTime deadline_;
  boost::beast::flat_buffer buffer_;
};

}  // namespace trelm::base::http::client
