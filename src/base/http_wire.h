// The bytes of an HTTP/1.x message head and body as the server and the client send them.
// Written here rather than through Beast's serializer, whose write operation alone cost
// more to compile than the rest of a file; the output is the same: the start line, the
// message's own fields in order, the framing fields last, then the body.
#pragma once

#include <string>

#include "base/http.h"

namespace trelm::base::http {

struct ReplyFraming {
  // 10 or 11: the request's HTTP version, which the reply answers in.
  unsigned version = 11;
  bool keep_alive = false;
  // A reply to HEAD: its Content-Length is the body's, and the body is not sent.
  bool head = false;
};

// The reply's head and body. The response's own Content-Length, Transfer-Encoding and
// Connection fields are replaced by the framing's. A 1xx, 204 or 304 reply has neither a
// length nor a body.
std::string ReplyBytes(const Response& response, const ReplyFraming& framing);

// An HTTP/1.1 request for host: its own Host, Content-Length and Transfer-Encoding fields
// are replaced; the length is sent for a body, and for an empty one with POST, PUT or
// OPTIONS.
std::string RequestBytes(const Request& request, const std::string& host);

}  // namespace trelm::base::http
