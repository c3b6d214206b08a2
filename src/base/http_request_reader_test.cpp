/*
 * Drives RequestReader with literal requests cut into pieces of different sizes and checks the
 * final state, the failure status, the body and the bytes left over. Read plays the connection: it
 * keeps what the reader did not take, sets the body limit once the head is read, and stops when
 * the request is settled or the input runs out. The table tests go through it; the one on head
 * fields feeds the reader directly, since Outcome carries no Request.
 */
#include "base/http_request_reader.h"

#include <string>

#include <gtest/gtest.h>

namespace trelm::base::http {
namespace {

using State = RequestReader::State;

struct Outcome {
  State state = State::kHead;
  int failure = 0;
  std::string body;
  // The bytes the reader left: the next request's.
  std::string left;
};

// Offers input in pieces of `step` bytes (0: all at once), as a connection would: what the
// reader leaves is offered again with the next piece behind it.
Outcome Read(const std::string& input, std::size_t step, std::size_t body_limit, RequestLimits limits = {}) {
  RequestReader reader(limits);
  std::string pending;
  std::size_t offered = 0;
  bool limited = false;
  while (true) {
    const std::size_t piece = step == 0 ? input.size() - offered : std::min(step, input.size() - offered);
    pending += input.substr(offered, piece);
    offered += piece;
    // Feed looks at pending in place and finishes before erase drops the bytes it took, so the
    // view it holds stays valid.
    pending.erase(0, reader.Feed(pending));
    // The limit can be set only once the head is read, and a small request may go from kHead to
    // kDone within one Feed, so both states count.
    if (!limited && (reader.state() == State::kBody || reader.state() == State::kDone)) {
      limited = true;
      reader.LimitBody(body_limit);
      // The body may already sit in pending with no piece left to follow, so it is offered again
      // here. LimitBody can itself fail the request, hence the second look at the state.
      if (reader.state() == State::kBody) pending.erase(0, reader.Feed(pending));
    }
    const bool waiting = reader.state() == State::kHead || reader.state() == State::kBody;
    // Running out of input ends the loop too, so a request cut short comes back still in kHead or
    // kBody.
    if (!waiting || offered == input.size()) break;
  }
  // The rest may lie in two places: bytes offered but not taken, and bytes never offered because
  // the request ended in an earlier piece.
  Outcome outcome{.state = reader.state(), .failure = reader.failure(), .left = pending + input.substr(offered)};
  if (reader.state() == State::kDone) outcome.body = reader.TakeBody();
  return outcome;
}

std::string Repeat(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

// Chunks of 3 and 2 bytes make the 5-byte body "abcde"; the extension, the zero chunk and the
// trailer must add nothing to it.
const std::string kChunked =
    "POST /up HTTP/1.1\r\nHost: local\r\nTransfer-Encoding: chunked\r\n\r\n"
    "3\r\nabc\r\n2;note=x\r\nde\r\n0\r\nX-Trailer: t\r\n\r\n";

TEST(RequestReaderTest, BodiesArriveWholeWhateverThePieces) {
  struct Case {
    std::string name;
    std::string input;
    std::string body;
  };
  const Case cases[] = {
      {"chunked with an extension and a trailer", kChunked, "abcde"},
      {"declared length", "POST / HTTP/1.1\r\nHost: local\r\nContent-Length: 5\r\n\r\nhello", "hello"},
      {"no body", "GET / HTTP/1.1\r\nHost: local\r\n\r\n", ""},
  };
  for (const Case& c : cases) {
    for (const std::size_t step : {std::size_t{0}, std::size_t{1}, std::size_t{7}}) {
      SCOPED_TRACE(c.name + ", pieces of " + std::to_string(step));
      // The start of a second request follows each input, so a reader that takes one byte too many
      // shows up in left.
      const Outcome outcome = Read(c.input + "GET /next", step, 1024);
      EXPECT_EQ(outcome.state, State::kDone);
      EXPECT_EQ(outcome.body, c.body);
      EXPECT_EQ(outcome.left, "GET /next");
    }
  }
}

TEST(RequestReaderTest, TheHeadIsReadIntoARequest) {
  RequestReader reader({});
  const std::string input = "GET /v1/status?wait=3 HTTP/1.0\r\nHost: local\r\nX-Trace: a\r\nX-Trace: b\r\n\r\n";
  ASSERT_EQ(reader.Feed(input), input.size());
  ASSERT_EQ(reader.state(), State::kDone);
  const Request request = reader.Head();
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.path, "/v1/status");
  EXPECT_EQ(request.raw_query, "wait=3");
  EXPECT_EQ(request.host, "local");
  EXPECT_EQ(request.headers.Values("x-trace"), (std::vector<std::string>{"a", "b"}));
  // The version is major times ten plus minor, so HTTP/1.0 is 10. Without a keep-alive header, a
  // 1.0 connection closes after the reply.
  EXPECT_EQ(reader.Version(), 10u);
  EXPECT_FALSE(reader.KeepAlive());
}

TEST(RequestReaderTest, BodiesBeyondTheirBoundsFail) {
  struct Case {
    std::string name;
    std::string input;
    std::size_t body_limit;
    RequestLimits limits;
    int failure;
  };
  const std::string chunked_head = "POST / HTTP/1.1\r\nHost: local\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Against a limit of 10, the declared 11 fails before any body byte, and the chunks fail at 6 +
  // 6 = 12. The endless chunk line has 5,002 bytes against a bound of 4,096.
  const Case cases[] = {
      {"declared length over the limit", "POST / HTTP/1.1\r\nContent-Length: 11\r\n\r\n", 10, {}, 413},
      {"chunks growing over the limit", chunked_head + "6\r\nabcdef\r\n6\r\nghijkl\r\n0\r\n\r\n", 10, {}, 413},
      {"chunk size not hexadecimal", chunked_head + "zz\r\nabc\r\n", 10, {}, 400},
      {"chunk line that never ends", chunked_head + "1;" + std::string(5000, 'x'), 10,
       {.max_header_bytes = 4096}, 400},
      // Beast throws on a field value it cannot store; the reader turns that into a refusal.
      {"trailer field of 70,000 bytes", chunked_head + "1\r\nx\r\n0\r\nX-Big: " + std::string(70'000, 'a') + "\r\n\r\n",
       10, {.max_header_bytes = 256 << 10}, 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome outcome = Read(c.input, 0, c.body_limit, c.limits);
    EXPECT_EQ(outcome.state, State::kFailed);
    EXPECT_EQ(outcome.failure, c.failure);
  }
}

TEST(RequestReaderTest, HeadLimitsHoldHoweverTheBytesArrive) {
  const RequestLimits limits{.max_header_bytes = 1024, .max_line_bytes = 256, .max_fields = 4};
  struct Case {
    std::string name;
    std::string input;
    int failure;
  };
  // Each case breaks one rule. The second keeps its lines under 256 bytes and has just 4 fields,
  // but its 16 + 4 * 254 = 1,032 bytes before the blank line exceed 1,024.
  const Case cases[] = {
      {"line over the limit, never ended", "GET / HTTP/1.1\r\nX: " + std::string(300, 'a'), 431},
      {"head over the limit", "GET / HTTP/1.1\r\n" + Repeat("a:" + std::string(250, 'a') + "\r\n", 4) + "\r\n", 431},
      {"fields over the limit", "GET / HTTP/1.1\r\na:1\r\nb:2\r\nc:3\r\nd:4\r\ne:5\r\n\r\n", 431},
      {"empty request line", "\r\nGET / HTTP/1.1\r\n\r\n", 400},
      {"bare carriage return", "GET / HTTP/1.1\r\nX: a\rb\r\n\r\n", 400},
      {"not HTTP", "HELLO\r\n\r\n", 400},
  };
  for (const Case& c : cases) {
    for (const std::size_t step : {std::size_t{0}, std::size_t{1}}) {
      SCOPED_TRACE(c.name + ", pieces of " + std::to_string(step));
      const Outcome outcome = Read(c.input, step, 0, limits);
      EXPECT_EQ(outcome.state, State::kFailed);
      EXPECT_EQ(outcome.failure, c.failure);
    }
  }
}

}  // namespace
}  // namespace trelm::base::http
