#include "base/http_request_reader.h"

#include <algorithm>
#include <cstdint>
#include <exception>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/rfc7230.hpp>

namespace trelm::base::http {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

}  // namespace

RequestReader::RequestReader(const RequestLimits& limits) : limits_(limits) {}

std::size_t RequestReader::Feed(std::string_view input) {
  switch (state_) {
    case State::kHead:
      return FeedHead(input);
    case State::kBody:
      return FeedBody(input);
    case State::kDone:
    case State::kFailed:
      break;
  }
  return 0;
}

void RequestReader::Fail(int status) {
  state_ = State::kFailed;
  failure_ = status;
}

std::size_t RequestReader::FeedHead(std::string_view input) {
  std::size_t taken = 0;
  while (state_ == State::kHead && taken < input.size()) {
    const std::size_t feed = input.find('\n', taken);
    const std::size_t end = feed == std::string_view::npos ? input.size() : feed + 1;
    if (head_.size() + (end - taken) > limits_.max_header_bytes) {
      Fail(431);
      return taken;
    }
    head_.append(input.substr(taken, end - taken));
    taken = end;
    if (feed == std::string_view::npos) {
      // A line still open is bounded as a finished one would be.
      if (head_.size() - line_start_ > limits_.max_line_bytes) Fail(431);
      return taken;
    }
    const std::string_view line = std::string_view(head_).substr(line_start_, head_.size() - 1 - line_start_);
    const bool blank = line == "\r";
    if (!CheckLine(line)) return taken;
    line_start_ = head_.size();
    if (blank && lines_ > 1) ParseHead();
  }
  return taken;
}

bool RequestReader::CheckLine(std::string_view line) {
  if (line.size() > limits_.max_line_bytes) {
    Fail(431);
    return false;
  }
  // Every line ends in CR LF; a CR or NUL inside one is refused here, since parsers
  // downstream may read either as an end.
  if (!line.ends_with('\r')) {
    Fail(400);
    return false;
  }
  const std::string_view content = line.substr(0, line.size() - 1);
  if (content.find('\0') != std::string_view::npos || content.find('\r') != std::string_view::npos) {
    Fail(400);
    return false;
  }
  ++lines_;
  if (lines_ == 1) {
    if (content.empty()) Fail(400);
    return !content.empty();
  }
  if (content.empty()) return true;
  // Obsolete line folding continues the previous field on a line of its own; nothing we
  // serve sends it, and it would let a field grow past the line limit.
  if (content.front() == ' ' || content.front() == '\t' || content.find(':') == std::string_view::npos) {
    Fail(400);
    return false;
  }
  if (lines_ - 1 > limits_.max_fields) {
    Fail(431);
    return false;
  }
  return true;
}

void RequestReader::ParseHead() {
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(head_.size() + 1, UINT32_MAX)));
  // The body's limit is the caller's, set once the head is read: a declared length must
  // not be refused before the route had its say.
  parser_->body_limit(boost::none);
  try {
    boost::system::error_code ec;
    const std::size_t used = parser_->put(asio::buffer(head_), ec);
    if (ec || used != head_.size() || !parser_->is_header_done()) {
      Fail(ec == bhttp::error::header_limit ? 431 : 400);
      return;
    }
  } catch (const std::exception&) {
    Fail(400);
    return;
  }
  // The parser holds its own copy of every field now.
  std::string().swap(head_);
  parser_->eager(true);
  state_ = parser_->is_done() ? State::kDone : State::kBody;
}

void RequestReader::LimitBody(std::size_t max_body_bytes) {
  if (state_ != State::kBody) return;
  if (const auto declared = parser_->content_length(); declared && *declared > max_body_bytes) {
    Fail(413);
    return;
  }
  parser_->body_limit(max_body_bytes);
}

std::size_t RequestReader::FeedBody(std::string_view input) {
  std::size_t taken = 0;
  try {
    while (state_ == State::kBody && taken < input.size()) {
      boost::system::error_code ec;
      const std::size_t used = parser_->put(asio::buffer(input.substr(taken)), ec);
      taken += used;
      if (ec == bhttp::error::need_more) break;
      if (ec == bhttp::error::body_limit) {
        Fail(413);
        return taken;
      }
      if (ec) {
        Fail(400);
        return taken;
      }
      if (parser_->is_done()) {
        state_ = State::kDone;
        return taken;
      }
      if (used == 0) break;
    }
  } catch (const std::exception&) {
    Fail(400);
    return taken;
  }
  // What the parser leaves waits for a chunk line or the trailer to end; it may not grow
  // past what a head may hold.
  if (state_ == State::kBody && input.size() - taken >= limits_.max_header_bytes) Fail(400);
  return taken;
}

Request RequestReader::Head() const {
  const auto& header = parser_->get();
  Request request;
  request.method = std::string(header.method_string());
  const std::string_view target = header.target();
  const std::size_t question = target.find('?');
  request.path = std::string(target.substr(0, question));
  if (question != std::string_view::npos) request.raw_query = std::string(target.substr(question + 1));
  for (const auto& field : header) {
    if (field.name() == bhttp::field::host) {
      if (request.host.empty()) request.host = std::string(field.value());
      continue;
    }
    request.headers.Add(field.name_string(), std::string(field.value()));
  }
  return request;
}

bool RequestReader::KeepAlive() const { return parser_->get().keep_alive(); }

bool RequestReader::HeadMethod() const { return parser_->get().method() == bhttp::verb::head; }

unsigned RequestReader::Version() const { return parser_->get().version(); }

bool RequestReader::ExpectsContinue() const {
  return state_ == State::kBody &&
         bhttp::token_list(parser_->get()[bhttp::field::expect]).exists("100-continue");
}

std::string RequestReader::TakeBody() { return std::move(parser_->get().body()); }

}  // namespace trelm::base::http
