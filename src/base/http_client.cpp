/*
 * Carries one HTTP request over a fresh connection, step by step on the calling thread. Client::Do
 * builds an Exchange, whose Do connects, sends and receives in that order and stops at the first
 * error. Each network step runs an asynchronous operation through Call::Run and blocks until it
 * ends. It then asks Interrupted first, because an abort closes the socket and the operation's own
 * error would hide the reason. deadline_ is fixed when the Exchange is built, so all steps draw on
 * one budget.
 */
#include "base/http_client.h"

#include "base/http_client_exchange.h"

#include <sys/un.h>

#include <algorithm>
#include <cctype>
#include <functional>

#include <boost/asio/local/stream_protocol.hpp>

#include "base/system_error.h"

namespace trelm::base::http {
namespace client {
namespace {

// "Get", "Post": the operation word of a failed request's message.
std::string OperationWord(std::string_view method) {
  std::string word(method);
  // Starts at 1 to keep the first letter as given, so "POST" becomes "Post"; an empty method stays
  // empty.
  for (std::size_t i = 1; i < word.size(); ++i) {
    word[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(word[i])));
  }
  return word;
}

}  // namespace

Error SocketError(const error_code& ec) {
  // Only a system-category code is an errno, which ErrnoError keeps readable; other codes leave
  // just their text.
  if (ec.category() == boost::system::system_category()) return ErrnoError(ec.value());
  return Error(ec.message());
}

Result<Response> Exchange::Do() {
  // A context that has already ended fails here, before a socket is opened.
  if (ctx_.Done()) return Fail(Failed(Error(*ctx_.Err())));
  if (auto connected = Connect(); !connected) return Fail(Failed(connected.error()));
  if (auto sent = Send(); !sent) return Fail(Failed(sent.error()));
  return Receive();
}

std::string Exchange::Host() const {
  if (!request_.host.empty()) return request_.host;
  return unix_socket_ ? "local" : address_;
}

Error Exchange::Failed(Error cause) const {
  return Errorf("{} \"http://{}{}\": {}", OperationWord(request_.method), Host(),
                request_.Target(), cause);
}

std::string Exchange::DialPrefix() const {
  return fmt::format("dial {} {}", unix_socket_ ? "unix" : "tcp", address_);
}

std::optional<Error> Exchange::Interrupted(Stage stage, bool connect_timer) const {
  // Cancellation wins over a time-out when both have happened. A context deadline is rebuilt so
  // that it matches ErrTimeout as well as ErrDeadlineExceeded.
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

Status Exchange::Connect() {
  const SteadyTime connect_deadline = After(options_.connect_timeout);
  const SteadyTime deadline = std::min(deadline_, connect_deadline);
  // Tells which limit strikes first and so which message a time-out gets: with the default 30 s to
  // connect and a 200 ms timeout this is false, and the whole request's wording is used.
  const bool connect_timer = connect_deadline < deadline_;
  std::vector<Protocol::endpoint> endpoints;
  if (unix_socket_) {
    // sun_path also needs room for the closing NUL, so a path that fills it exactly is refused
    // like an empty one.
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
    // Each attempt begins with a closed socket, since async_connect then opens it for the
    // endpoint's own protocol, and a name may resolve to both IPv4 and IPv6.
    call_.socket().close(ec);
    const error_code result = call_.Run(deadline, [&](auto done) {
      call_.socket().async_connect(endpoint, [done](error_code ec) { done(ec); });
    });
    if (auto interrupted = Interrupted(Stage::kConnect, connect_timer)) return Fail(*interrupted);
    if (!result) return Ok();
    if (!first_failure) first_failure = DialFailure(result);
  }
  // Set by now: both branches above leave at least one endpoint, and a pass that does not return
  // records its failure.
  return Fail(*first_failure);
}

Error Exchange::DialFailure(const error_code& ec) const {
  Error err = Errorf("{}: connect: {}", DialPrefix(), SocketError(ec));
  if (ec == asio::error::connection_refused) err.WithSentinel(ErrConnectionRefused);
  if (ec == boost::system::errc::no_such_file_or_directory) err.WithSentinel(ErrNoSocket);
  return err.WithDetail(DialError{});
}

Result<std::vector<Protocol::endpoint>> Exchange::Resolve(SteadyTime deadline, bool connect_timer) {
  // The last colon splits off the port, so "[::1]:80" gives port "80" and, once the brackets are
  // dropped, host "::1".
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

}  // namespace client

Client Client::Unix(std::string path, ClientOptions options) {
  return Client(true, std::move(path), options);
}

Client Client::Tcp(std::string address, ClientOptions options) {
  return Client(false, std::move(address), options);
}

Result<Response> Client::Do(const Context& ctx, const Request& request) const {
  try {
    return client::Exchange(unix_socket_, address_, options_, ctx, request).Do();
  } catch (const std::exception& e) {
    return Fail(Errorf("{} {}: {}", request.method, request.Target(), e.what()));
  }
}

}  // namespace trelm::base::http
