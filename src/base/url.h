// URL parsing in the common web form: scheme, opaque part, user information, host
// (bracketed IPv6 with zones), path, query and fragment, with percent-decoding and
// error texts as the usual net/url parser writes them
// ("parse \"http://h:x\": invalid port \":x\" after host").
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace trelm::base {

// Form-style query parameters: each key with its values in the order given; keys
// are kept sorted, so Encode() lists them by key.
class Values {
 public:
  using Map = std::map<std::string, std::vector<std::string>, std::less<>>;

  // The first value of `key`, or "" when absent.
  std::string Get(std::string_view key) const;
  // All values of `key`, in order (empty when absent).
  std::span<const std::string> All(std::string_view key) const;
  bool Has(std::string_view key) const;
  void Set(std::string_view key, std::string_view value);
  void Add(std::string_view key, std::string_view value);
  void Del(std::string_view key);
  bool empty() const { return map_.empty(); }
  const Map& map() const { return map_; }

  // "a=1&b=x+y", keys sorted, each key and value QueryEscape'd.
  std::string Encode() const;

  bool operator==(const Values&) const = default;

 private:
  Map map_;
};

// Parses "a=1&b=2": pairs split at '&', key and value at the first '=', both
// QueryUnescape'd; empty pairs skipped. A pair with ';' or a bad escape is skipped
// and the first such failure is returned ("invalid semicolon separator in query",
// "invalid URL escape \"%zz\"").
Result<Values> ParseQuery(std::string_view query);
// The well-formed pairs only, as a request handler reads its query.
Values ParseQueryLenient(std::string_view query);

// Percent-decoding: QueryUnescape also turns '+' into a space.
Result<std::string> QueryUnescape(std::string_view text);
Result<std::string> PathUnescape(std::string_view text);
// Percent-encoding: QueryEscape for a query key or value (space as '+'), PathEscape
// for one path segment (space as "%20", '/' escaped).
std::string QueryEscape(std::string_view text);
std::string PathEscape(std::string_view text);

// User information before the '@' of an authority, percent-decoded.
struct Userinfo {
  std::string username;
  std::optional<std::string> password;

  // "user:pass", escaped for the authority.
  std::string String() const;
  bool operator==(const Userinfo&) const = default;
};

struct URL {
  std::string scheme;  // lower case
  std::string opaque;  // "mailto:x@y" → "x@y" (not decoded)
  std::optional<Userinfo> user;
  std::string host;          // "host" or "host:port"; "[v6]" and "[v6%zone]:port" bracketed
  std::string path;          // decoded
  std::string raw_path;      // the encoded path when it differs from the default encoding
  bool omit_host = false;    // "file:/x": scheme and path but no "//"
  bool force_query = false;  // a lone '?' at the end
  std::string raw_query;     // after '?', not decoded
  std::string fragment;      // after '#', decoded
  std::string raw_fragment;  // the encoded fragment when it differs from the default

  // The host without port and brackets ("::1" for "[::1]:80").
  std::string Hostname() const;
  // The digits after the host's last ':' ("" when there are none).
  std::string Port() const;
  // raw_query parsed form-style; malformed pairs are dropped.
  Values Query() const;
  std::string EscapedPath() const;
  std::string EscapedFragment() const;
  // "path?query", for a request line.
  std::string RequestURI() const;
  bool IsAbs() const { return !scheme.empty(); }

  // The URL as text.
  std::string String() const;
  // String() with the password replaced by "xxxxx", for messages and logs.
  std::string Redacted() const;

  bool operator==(const URL&) const = default;
};

// Parses an absolute or relative URL. Failures read "parse \"<url>\": <reason>"
// with reasons such as "missing protocol scheme", "invalid port \":x\" after host",
// "invalid URL escape \"%zz\"", "net/url: invalid userinfo", "missing ']' in host",
// "net/url: invalid control character in URL".
Result<URL> ParseURL(std::string_view raw);

}  // namespace trelm::base
