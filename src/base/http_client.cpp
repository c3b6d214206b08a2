#include "base/http_client.h"

// Asio needs <utility> first on g++ 12.
#include <utility>

#include <sys/un.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <optional>

#include <boost/asio.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "base/system_error.h"

namespace trelm::base::http {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using boost::system::error_code;
using Protocol = asio::generic::stream_protocol;
using SteadyTime = std::chrono::steady_clock::time_point;

constexpr SteadyTime kNever = SteadyTime::max();
constexpr std::uint32_t kMaxReplyHeaderBytes = 1 << 20;

SteadyTime After(Duration d) {
  return d > Duration::zero() ? std::chrono::steady_clock::now() + d : kNever;
}

// "Get", "Post": the operation word of a failed request's message.
std::string OperationWord(std::string_view method) {
  std::string word(method);
  for (std::size_t i = 1; i < word.size(); ++i) {
    word[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(word[i])));
  }
  return word;
}

Error SocketError(const error_code& ec) {
  if (ec.category() == boost::system::system_category()) return ErrnoError(ec.value());
  return Error(ec.message());
}

Error ReadError(const error_code& ec) {
  if (ec == bhttp::error::end_of_stream) return Error("EOF");
  if (ec == bhttp::error::partial_message || ec == asio::error::eof) return Error("unexpected EOF");
  return Error(ec.message());
}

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

  Result<Response> Do() {
    if (ctx_.Done()) return Fail(Failed(Error(*ctx_.Err())));
    if (auto connected = Connect(); !connected) return Fail(Failed(connected.error()));
    if (auto sent = Send(); !sent) return Fail(Failed(sent.error()));
    return Receive();
  }

 private:
  std::string Host() const {
    if (!request_.host.empty()) return request_.host;
    return unix_socket_ ? "local" : address_;
  }

  // The request's failure in the reference client's words: Get "http://local/x": cause.
  Error Failed(Error cause) const {
    return Errorf("{} \"http://{}{}\": {}", OperationWord(request_.method), Host(),
                  request_.Target(), cause);
  }

  std::string DialPrefix() const {
    return fmt::format("dial {} {}", unix_socket_ ? "unix" : "tcp", address_);
  }

  // The error of an operation that the context, a time-out, or the socket ended.
  std::optional<Error> Interrupted(Stage stage, bool connect_timer) const {
    if (call_.canceled()) {
      const Error cause = *ctx_.Err();
      if (!Is(cause, ErrDeadlineExceeded)) return cause;
      Error err(cause.message());
      return err.WithCause(cause).WithSentinel(ErrTimeout);
    }
    if (!call_.timed_out()) return std::nullopt;
    if (connect_timer) {
      Error err = Errorf("{}: {}", DialPrefix(), Error(ErrTimeout));
      return err.WithSentinel(ErrTimeout).WithDetail(DialError{});
    }
    Error err(stage == Stage::kBody
                  ? "context deadline exceeded (Client.Timeout or context cancellation while "
                    "reading body)"
                  : "context deadline exceeded (Client.Timeout exceeded while awaiting headers)");
    return err.WithSentinel(ErrTimeout);
  }

  Status Connect() {
    const SteadyTime connect_deadline = After(options_.connect_timeout);
    const SteadyTime deadline = std::min(deadline_, connect_deadline);
    const bool connect_timer = connect_deadline < deadline_;
    std::vector<Protocol::endpoint> endpoints;
    if (unix_socket_) {
      if (address_.empty() || address_.size() >= sizeof(sockaddr_un{}.sun_path)) {
        Error err = Errorf("{}: connect: {}", DialPrefix(), ErrnoError(EINVAL));
        return Fail(err.WithDetail(DialError{}));
      }
      endpoints.emplace_back(asio::local::stream_protocol::endpoint(address_));
    } else {
      auto resolved = Resolve(deadline, connect_timer);
      if (!resolved) return Fail(resolved.error());
      endpoints = std::move(*resolved);
    }
    std::optional<Error> first_failure;
    for (const auto& endpoint : endpoints) {
      error_code ec;
      call_.socket().close(ec);
      const error_code result = call_.Run(deadline, [&](auto done) {
        call_.socket().async_connect(endpoint, [done](error_code ec) { done(ec); });
      });
      if (auto interrupted = Interrupted(Stage::kConnect, connect_timer)) return Fail(*interrupted);
      if (!result) return Ok();
      if (!first_failure) first_failure = DialFailure(result);
    }
    return Fail(*first_failure);
  }

  Error DialFailure(const error_code& ec) const {
    Error err = Errorf("{}: connect: {}", DialPrefix(), SocketError(ec));
    if (ec == asio::error::connection_refused) err.WithSentinel(ErrConnectionRefused);
    if (ec == boost::system::errc::no_such_file_or_directory) err.WithSentinel(ErrNoSocket);
    return err.WithDetail(DialError{});
  }

  Result<std::vector<Protocol::endpoint>> Resolve(SteadyTime deadline, bool connect_timer) {
    const std::size_t colon = address_.rfind(':');
    if (colon == std::string::npos) {
      return Fail(Errorf("{}: address {}: missing port in address", DialPrefix(), address_));
    }
    std::string host = address_.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
      host = host.substr(1, host.size() - 2);
    const std::string port = address_.substr(colon + 1);
    std::vector<Protocol::endpoint> endpoints;
    const error_code result = call_.Run(deadline, [&](auto done) {
      call_.resolver().async_resolve(host, port, [&, done](error_code ec, const auto& results) {
        for (const auto& entry : results) endpoints.emplace_back(entry.endpoint());
        done(ec);
      });
    });
    if (auto interrupted = Interrupted(Stage::kConnect, connect_timer)) return Fail(*interrupted);
    if (result) return Fail(Errorf("dial tcp: lookup {}: {}", host, result.message()));
    if (endpoints.empty()) return Fail(Errorf("dial tcp: lookup {}: no such host", host));
    return endpoints;
  }

  Status Send() {
    message_.method_string(request_.method);
    message_.target(request_.Target());
    message_.version(11);
    message_.set(bhttp::field::host, Host());
    for (const auto& [name, value] : request_.headers.fields()) {
      if (EqualFold(name, "Host") || EqualFold(name, "Content-Length") ||
          EqualFold(name, "Transfer-Encoding")) {
        continue;
      }
      message_.insert(name, value);
    }
    message_.body() = request_.body;
    message_.prepare_payload();
    const error_code result = call_.Run(deadline_, [&](auto done) {
      bhttp::async_write(call_.socket(), message_,
                         [done](error_code ec, std::size_t) { done(ec); });
    });
    if (auto interrupted = Interrupted(Stage::kHeaders, false)) return Fail(*interrupted);
    if (result) return Fail(Errorf("write: {}", SocketError(result)));
    return Ok();
  }

  Result<Response> Receive() {
    bhttp::response_parser<bhttp::string_body> parser;
    parser.header_limit(kMaxReplyHeaderBytes);
    parser.body_limit(options_.max_response_bytes);
    if (message_.method() == bhttp::verb::head) parser.skip(true);
    for (Stage stage : {Stage::kHeaders, Stage::kBody}) {
      const error_code result = call_.Run(deadline_, [&](auto done) {
        auto complete = [done](error_code ec, std::size_t) { done(ec); };
        if (stage == Stage::kHeaders) {
          bhttp::async_read_header(call_.socket(), buffer_, parser, complete);
        } else {
          bhttp::async_read(call_.socket(), buffer_, parser, complete);
        }
      });
      if (auto interrupted = Interrupted(stage, false)) return Fail(Failed(*interrupted));
      if (result == bhttp::error::body_limit) {
        return Fail(Failed(Errorf("reply body exceeds {} bytes", options_.max_response_bytes)));
      }
      if (result) return Fail(Failed(ReadError(result)));
    }
    bhttp::response<bhttp::string_body> reply = parser.release();
    Response response;
    response.status = static_cast<int>(reply.result_int());
    for (const auto& field : reply)
      response.headers.Add(field.name_string(), std::string(field.value()));
    response.body = std::move(reply.body());
    return response;
  }

  const bool unix_socket_;
  const std::string& address_;
  const ClientOptions& options_;
  const Context& ctx_;
  const Request& request_;
  Call call_;
  const SteadyTime deadline_;
  bhttp::request<bhttp::string_body> message_;
  boost::beast::flat_buffer buffer_;
};

}  // namespace

Client Client::Unix(std::string path, ClientOptions options) {
  return Client(true, std::move(path), options);
}

Client Client::Tcp(std::string address, ClientOptions options) {
  return Client(false, std::move(address), options);
}

Result<Response> Client::Do(const Context& ctx, const Request& request) const {
  try {
    return Exchange(unix_socket_, address_, options_, ctx, request).Do();
  } catch (const std::exception& e) {
    return Fail(Errorf("{} {}: {}", request.method, request.Target(), e.what()));
  }
}

}  // namespace trelm::base::http
