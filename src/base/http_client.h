// An HTTP/1.1 client for one request at a time over a unix socket or TCP. Each Do opens
// its own connection and closes it afterwards, so calls share no state and may run from
// any thread at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/http.h"

namespace trelm::base::http {

// The connection or the whole request ran out of time (the text of a dial time-out);
// carried by both kinds of time-out, beside the wording that tells them apart.
inline const Sentinel ErrTimeout{"i/o timeout"};
// Nobody listens at the address (the socket file exists or the port is closed).
inline const Sentinel ErrConnectionRefused{"connection refused"};
// There is no socket file at the path.
inline const Sentinel ErrNoSocket{"no such file or directory"};

// Carried (base::As) by every failure to open the connection itself: nothing listens, no
// socket file, or the connect time-out passed. A request that fails later carries none.
struct DialError {};

struct ClientOptions {
  // Opening the connection. Zero: no limit of its own.
  Duration connect_timeout = std::chrono::seconds(30);
  // The whole request: connect, send, reply headers and body. Zero: only ctx's deadline.
  Duration timeout{};
  // Reply bodies beyond this fail the request.
  std::size_t max_response_bytes = 64 << 20;
};

class Client {
 public:
  // Every connection goes to the unix socket at path, whatever the request's host.
  static Client Unix(std::string path, ClientOptions options = {});
  // Every connection goes to "host:port".
  static Client Tcp(std::string address, ClientOptions options = {});

  // Sends request and reads the whole reply. Failures read as the reference client's:
  //   Get "http://local/v0/status": dial unix /p: connect: no such file or directory
  //   Post "http://local/v0/server": context deadline exceeded (Client.Timeout exceeded
  //   while awaiting headers)
  // Time-outs are ErrTimeout; a ctx that ends first gives its own error (ErrCanceled,
  // ErrDeadlineExceeded, also ErrTimeout for a deadline); refusals ErrConnectionRefused;
  // a missing socket ErrNoSocket; the errno stays readable with As<Errno>.
  Result<Response> Do(const Context& ctx, const Request& request) const;

  const ClientOptions& options() const { return options_; }

 private:
  Client(bool unix_socket, std::string address, ClientOptions options)
      : unix_socket_(unix_socket), address_(std::move(address)), options_(options) {}

  bool unix_socket_;
  std::string address_;
  ClientOptions options_;
};

}  // namespace trelm::base::http
