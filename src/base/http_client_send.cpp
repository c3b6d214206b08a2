#include "base/http_client_exchange.h"

#include <boost/beast/http/write.hpp>

namespace trelm::base::http::client {

Status Exchange::Send() {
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

}  // namespace trelm::base::http::client
