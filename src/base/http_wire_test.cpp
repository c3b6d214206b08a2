/*
 * Checks the exact bytes of replies and requests, so that field order, the blank line and the
 * framing are all fixed by comparison. Both tests walk a table of cases and name the failing one
 * in the message.
 */
#include "base/http_wire.h"

#include <gtest/gtest.h>

namespace trelm::base::http {
namespace {

Response Reply(int status, std::string body, Headers headers = {}) {
  Response response;
  response.status = status;
  response.headers = std::move(headers);
  response.body = std::move(body);
  return response;
}

// One row: the response and framing to serialize, and the complete output expected, head and body.
struct ReplyCase {
  std::string name;
  Response response;
  ReplyFraming framing;
  std::string bytes;
};

TEST(ReplyBytes, FramesEachKindOfReplyAsItsVersionAndStatusAsk) {
  Headers own;
  own.Add("Content-Type", "text/plain");
  // Both a lower-case name and a wrong number: the expected length of 2 shows that the match
  // ignores case and that the length comes from the body "hi".
  own.Add("content-length", "999");
  // Expected to vanish altogether, as a kept-alive HTTP/1.1 reply states no Connection field.
  own.Add("Connection", "keep-alive");
  // Two fields of one name must both come through, in the order added and unmerged.
  own.Add("X-Two", "a");
  own.Add("X-Two", "b");
  const std::vector<ReplyCase> cases = {
      {"kept alive, own framing fields dropped", Reply(201, "hi", own), {.version = 11, .keep_alive = true},
       "HTTP/1.1 201 Created\r\nContent-Type: text/plain\r\nX-Two: a\r\nX-Two: b\r\nContent-Length: 2\r\n\r\nhi"},
      {"closing", Reply(404, "gone\n"), {.version = 11},
       "HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Length: 5\r\n\r\ngone\n"},
      {"HTTP/1.0 kept alive", Reply(200, ""), {.version = 10, .keep_alive = true},
       "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 0\r\n\r\n"},
      {"HTTP/1.0 closing", Reply(200, "x"), {.version = 10}, "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\nx"},
      {"HEAD: the body's length, no body", Reply(200, "abc"), {.version = 11, .keep_alive = true, .head = true},
       "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n"},
      {"204 has neither length nor body", Reply(204, "ignored"), {.version = 11, .keep_alive = true},
       "HTTP/1.1 204 No Content\r\n\r\n"},
      {"304 likewise", Reply(304, ""), {.version = 11, .keep_alive = true}, "HTTP/1.1 304 Not Modified\r\n\r\n"},
      {"a status without a reason", Reply(299, ""), {.version = 11, .keep_alive = true},
       "HTTP/1.1 299 <unknown-status>\r\nContent-Length: 0\r\n\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(ReplyBytes(c.response, c.framing), c.bytes) << c.name;
}

TEST(RequestBytes, SendsTheLengthForABodyAndForTheMethodsThatExpectOne) {
  struct Case {
    std::string method;
    std::string body;
    std::string bytes;
  };
  // GET with an empty body sends no length while POST sends 0; DELETE gets one only because it has
  // a body here.
  const std::vector<Case> cases = {
      {"GET", "", "GET /v1/status?x=1 HTTP/1.1\r\nHost: local\r\nAccept: */*\r\n\r\n"},
      {"POST", "", "POST /v1/status?x=1 HTTP/1.1\r\nHost: local\r\nAccept: */*\r\nContent-Length: 0\r\n\r\n"},
      {"PUT", "{}", "PUT /v1/status?x=1 HTTP/1.1\r\nHost: local\r\nAccept: */*\r\nContent-Length: 2\r\n\r\n{}"},
      {"DELETE", "z", "DELETE /v1/status?x=1 HTTP/1.1\r\nHost: local\r\nAccept: */*\r\nContent-Length: 1\r\n\r\nz"},
  };
  for (const auto& c : cases) {
    Request request{.method = c.method, .path = "/v1/status", .raw_query = "x=1", .body = c.body};
    // Both this and the Transfer-Encoding below must be replaced: the expected bytes name the host
    // "local", and the body goes out under a plain length, not in chunks.
    request.headers.Add("Host", "elsewhere");
    request.headers.Add("Accept", "*/*");
    request.headers.Add("Transfer-Encoding", "chunked");
    EXPECT_EQ(RequestBytes(request, "local"), c.bytes) << c.method;
  }
}

}  // namespace
}  // namespace trelm::base::http
