/*
 * Serializes the request and writes it to the connected socket within the whole request's
 * deadline.
 */
#include "base/http_client_exchange.h"

#include <boost/asio/write.hpp>

#include "base/http_wire.h"

namespace trelm::base::http::client {

Status Exchange::Send() {
  // Must outlive the write, which reads from it; Run returns only once the write has ended.
  const std::string bytes = RequestBytes(request_, Host());
  const error_code result = call_.Run(deadline_, [&](auto done) {
    asio::async_write(call_.socket(), asio::buffer(bytes),
                      [done](error_code ec, std::size_t) { done(ec); });
  });
  if (auto interrupted = Interrupted(Stage::kHeaders, false)) return Fail(*interrupted);
  if (result) return Fail(Errorf("write: {}", SocketError(result)));
  return Ok();
}

}  // namespace trelm::base::http::client
