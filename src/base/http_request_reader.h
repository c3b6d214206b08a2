// Reads one HTTP/1.1 request from bytes as they arrive, for the server's connections and
// its fuzz target. The head is checked line by line against our own limits before Beast's
// parser sees any of it: Beast keeps no count of fields, copies each into a node of its
// own, and throws on a field value it cannot store, so what reaches it must already be
// small. The body goes through Beast's parser (lengths and chunks) within the body limit,
// and the bytes it has not taken yet are bounded too.
#pragma once

// Asio needs <utility> first on g++ 12.
#include <utility>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "base/http.h"

namespace trelm::base::http {

struct RequestLimits {
  // The request line, the fields and the blank line that ends them; beyond: 431. Also the
  // most bytes a chunk line or the trailer may wait for in a body.
  std::size_t max_header_bytes = 64 << 10;
  // Any one line of the head; beyond: 431.
  std::size_t max_line_bytes = 16 << 10;
  // Fields of the head; beyond: 431.
  std::size_t max_fields = 100;
};

class RequestReader {
 public:
  enum class State : std::uint8_t { kHead, kBody, kDone, kFailed };

  explicit RequestReader(const RequestLimits& limits);

  // Takes bytes from the front of input and returns how many it took. In kHead and kBody
  // the rest (if any) is to be offered again with more bytes behind it; in kDone it is the
  // start of the next request.
  std::size_t Feed(std::string_view input);

  State state() const { return state_; }
  // In kFailed: the status to answer (400, 413 or 431).
  int failure() const { return failure_; }

  // Once the head is read (kBody or kDone): the longest body to read. A declared length
  // beyond fails at once with 413, and so does a chunked body that grows beyond.
  void LimitBody(std::size_t max_body_bytes);

  // Once the head is read.
  Request Head() const;
  bool KeepAlive() const;
  bool HeadMethod() const;
  unsigned Version() const;
  bool ExpectsContinue() const;
  // In kDone.
  std::string TakeBody();

 private:
  using Parser = boost::beast::http::request_parser<boost::beast::http::string_body>;

  std::size_t FeedHead(std::string_view input);
  // Checks the line of head_ that starts at line_start_ and ends before its line feed;
  // false after failing the request.
  bool CheckLine(std::string_view line);
  void ParseHead();
  std::size_t FeedBody(std::string_view input);
  void Fail(int status);

  RequestLimits limits_;
  State state_ = State::kHead;
  int failure_ = 0;
  // The head's bytes so far, complete lines checked.
  std::string head_;
  std::size_t line_start_ = 0;
  std::size_t lines_ = 0;
  std::optional<Parser> parser_;
};

}  // namespace trelm::base::http
