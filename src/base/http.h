// HTTP/1.1 messages shared by the server and the client: requests, responses and a
// header list looked up without regard to case.
#pragma once

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/peer_credentials.h"
#include "base/strings.h"

namespace trelm::base::http {

// Header fields in the order they were added; names compare case-insensitively.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of name, or "" when there is none.
  std::string Get(std::string_view name) const {
    for (const auto& [key, value] : fields_) {
      if (EqualFold(key, name)) return value;
    }
    return {};
  }
  std::vector<std::string> Values(std::string_view name) const {
    std::vector<std::string> values;
    for (const auto& [key, value] : fields_) {
      if (EqualFold(key, name)) values.push_back(value);
    }
    return values;
  }
  bool Has(std::string_view name) const {
    return std::ranges::any_of(fields_,
                               [&](const Field& f) { return EqualFold(f.first, name); });
  }
  // Replaces every value of name by this one.
  void Set(std::string_view name, std::string value) {
    Remove(name);
    Add(name, std::move(value));
  }
  void Add(std::string_view name, std::string value) {
    fields_.emplace_back(std::string(name), std::move(value));
  }
  void Remove(std::string_view name) {
    std::erase_if(fields_, [&](const Field& f) { return EqualFold(f.first, name); });
  }

  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

struct Request {
  std::string method = "GET";
  // The path as sent on the request line, without the query and not percent-decoded.
  std::string path = "/";
  // What follows the first "?" of the request target, undecoded ("" when absent);
  // base::ParseQuery (base/url.h) decodes it.
  std::string raw_query;
  // The Host header. The client sends "local" on a unix socket and the dialed address
  // on TCP when this is empty.
  std::string host;
  // Content-Length, Transfer-Encoding, Host and Connection are managed by the transport.
  Headers headers;
  std::string body;

  // Filled by the server only.
  // "127.0.0.1:5123" for TCP peers; for unix peers the path the client bound, usually "".
  std::string remote_address;
  // The peer of a unix-socket connection, read when the connection was accepted; empty
  // for TCP connections or when the kernel did not say.
  std::optional<PeerCredentials> peer;
  // Set when the request waited parked on the server (Admission::park) before its handler
  // ran: what it waited for happened, or its time ran out.
  bool parked = false;

  // The request target as it goes on the request line: path, then "?" and the query.
  std::string Target() const { return raw_query.empty() ? path : path + "?" + raw_query; }
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // Server only: runs on a handler thread once the reply was written (or could not be),
  // for work that must follow the client's answer, such as stopping the process.
  std::function<void()> after_reply;
};

// Reply helpers (defined with the server).

// status with Content-Type "application/json" and the JSON bytes followed by "\n".
Response JsonResponse(int status, std::string_view json);
// status with Content-Type "text/plain; charset=utf-8" and the text as it is.
Response TextResponse(int status, std::string text);
// The plain 404 of an unknown path: "404 page not found\n".
Response NotFoundResponse();

}  // namespace trelm::base::http
