/*
 * Reads the reply in two steps, headers then body, through one parser and one buffer, and copies
 * the result into a Response.
 */
#include "base/http_client_exchange.h"

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

namespace trelm::base::http::client {
namespace {

namespace bhttp = boost::beast::http;

constexpr std::uint32_t kMaxReplyHeaderBytes = 1 << 20;

Error ReadError(const error_code& ec) {
  // The peer closed before a reply began; the next case is a close partway through one.
  if (ec == bhttp::error::end_of_stream) return Error("EOF");
  if (ec == bhttp::error::partial_message || ec == asio::error::eof) return Error("unexpected EOF");
  return Error(ec.message());
}

}  // namespace

Result<Response> Exchange::Receive() {
  bhttp::response_parser<bhttp::string_body> parser;
  parser.header_limit(kMaxReplyHeaderBytes);
  parser.body_limit(options_.max_response_bytes);
  // A HEAD reply may announce a Content-Length but carries no body; without skip the read would
  // wait for bytes that never come.
  if (request_.method == "HEAD") parser.skip(true);
  // The stage lets Interrupted word a time-out by the part it hit. Both reads share deadline_, and
  // bytes read past the headers stay in buffer_ for the second.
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
  // Add rather than Set keeps repeated fields, such as two Set-Cookie lines.
  for (const auto& field : reply)
    response.headers.Add(field.name_string(), std::string(field.value()));
  response.body = std::move(reply.body());
  return response;
}

}  // namespace trelm::base::http::client
