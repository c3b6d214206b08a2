/*
 * Parses, builds and escapes URLs and query strings. ShouldEscape decides which bytes may stand
 * raw in each part, and the decoder, the encoder and the check of stored escaped forms all rely on
 * it. Parsing cuts off the fragment, then the scheme, the query and the authority, and takes what
 * remains as the path. Path and fragment are kept decoded, with the original spelling beside them
 * when default escaping would not reproduce it, so that writing the URL out can restore the text.
 * Query pairs go into Values, either strictly or keeping the good ones.
 */
#include "base/url.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "base/host_port.h"
#include "base/quote.h"

namespace trelm::base {
namespace {

// Which part of a URL a text belongs to; each allows different bytes unescaped.
enum class Part { kPath, kPathSegment, kHost, kZone, kUserPassword, kQueryComponent, kFragment };

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Expects a hex digit; callers check with IsHex first, since other characters would give a
// meaningless number.
uint8_t Unhex(char c) {
  if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
  return static_cast<uint8_t>(c - 'A' + 10);
}

// ASCII letters and digits whatever the locale, so bytes from 0x80 up are not counted.
bool IsAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Works by elimination: letters and digits, then the host's own set, then the marks allowed
// everywhere, then the reserved characters by part. A byte no rule lets through is escaped, which
// includes every non-ASCII byte.
bool ShouldEscape(unsigned char c, Part part) {
  if (IsAlnum(c)) return false;
  if (part == Part::kHost || part == Part::kZone) {
    // Sub-delimiters, ':' and brackets of "[v6]:port", and the few characters a
    // host may hold that would otherwise need escapes a host cannot have.
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+':
      case ',': case ';': case '=': case ':': case '[': case ']': case '<': case '>':
      case '"':
        return false;
      default:
        break;
    }
  }
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?':
    case '@':
      switch (part) {
        case Part::kPath:
          // A whole path keeps its slashes; a raw '?' would begin the query.
          return c == '?';
        case Part::kPathSegment:
          // A single segment must also escape '/', or the text "a/b" would turn into two segments.
          return c == '/' || c == ';' || c == ',' || c == '?';
        case Part::kUserPassword:
          // These would end the user name, the password or the whole authority.
          return c == '@' || c == '/' || c == '?' || c == ':';
        case Part::kQueryComponent:
          // In a query, '&', '=' and '+' have meanings of their own, so the entire group is
          // escaped.
          return true;
        case Part::kFragment:
          return false;
        // Host and zone get here with '/', '?' and '@', the ones their own list above did not
        // accept, and go on to be escaped.
        default:
          break;
      }
      break;
    default:
      break;
  }
  if (part == Part::kFragment) {
    switch (c) {
      // Raw in a fragment but escaped in a path: "a!b" stays as it is here and becomes "a%21b"
      // there.
      case '!': case '(': case ')': case '*':
        return false;
      default:
        break;
    }
  }
  return true;
}

Error EscapeError(std::string_view text) {
  return Error(fmt::format("invalid URL escape {}", Quote(CutForMessage(text))));
}

// Two passes: the first checks the whole text, so the second can decode without tests and no
// partly decoded result is returned.
Result<std::string> Unescape(std::string_view s, Part part) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      // Two characters must follow the '%', so "%4" at the end fails. substr stops at the end of
      // the text, and the error shows what there is.
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        return Fail(EscapeError(s.substr(i, 3)));
      }
      std::string_view escape = s.substr(i, 3);
      // A host may escape only non-ASCII bytes, and "%25" in a zone.
      if (part == Part::kHost && Unhex(s[i + 1]) < 8 && escape != "%25") {
        return Fail(EscapeError(escape));
      }
      if (part == Part::kZone) {
        // A zone may escape bytes that could stand there unescaped, and spaces.
        unsigned char v = static_cast<unsigned char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
        // "%41" passes because 'A' could stand in a host anyway, and "%20" by exception; "%2F" is
        // refused.
        if (escape != "%25" && v != ' ' && ShouldEscape(v, Part::kHost)) {
          return Fail(EscapeError(escape));
        }
      }
      i += 3;
      continue;
    }
    // Bytes from 0x80 up may stand raw in a host, although Escape would write them as escapes.
    if ((part == Part::kHost || part == Part::kZone) && c < 0x80 && ShouldEscape(c, part)) {
      return Fail(Error(fmt::format("invalid character {} in host name", Quote(s.substr(i, 1)))));
    }
    ++i;
  }

  std::string out;
  // Decoding never lengthens the text, so this reserve is enough.
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      // "%41" gives 4 << 4 | 1 = 65, which is 'A'. The loop's own step and the 2 added below pass
      // the three characters.
      out += static_cast<char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
      i += 2;
    } else if (s[i] == '+' && part == Part::kQueryComponent) {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

// A space becomes '+' in a query component and "%20" elsewhere, matching what Unescape reads back
// for each part.
std::string Escape(std::string_view s, Part part) {
  static constexpr char kUpperHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (!ShouldEscape(c, part)) {
      out += ch;
    } else if (c == ' ' && part == Part::kQueryComponent) {
      out += '+';
    } else {
      out += '%';
      // `c` is unsigned, so the shift gives an index from 0 to 15 for bytes above 0x7f too: 0xC3
      // is written "%C3".
      out += kUpperHex[c >> 4];
      out += kUpperHex[c & 15];
    }
  }
  return out;
}

// True when `s` is an acceptable escaped form for the part: it may hold
// sub-delimiters, brackets and escapes beyond what Escape() writes.
bool ValidEncoded(std::string_view s, Part part) {
  // A '%' passes without a look at its digits; callers run Unescape next, which checks them.
  for (char ch : s) {
    switch (ch) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+':
      case ',': case ';': case '=': case ':': case '@': case '[': case ']': case '%':
        break;
      default:
        if (ShouldEscape(static_cast<unsigned char>(ch), part)) return false;
    }
  }
  return true;
}

// A ":port" suffix, or nothing.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  // A lone ':' passes, since there is nothing after it to refuse.
  return std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool ContainsControlByte(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    // As a signed char, a byte from 0x80 up would be negative and count as a control byte.
    auto b = static_cast<unsigned char>(c);
    return b < ' ' || b == 0x7f;
  });
}

// Runs on the still escaped text, so '%' is let through for Unescape to judge. '@' is allowed
// because the authority is split at its last one.
bool ValidUserinfo(std::string_view s) {
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (IsAlnum(c)) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&':
      case '\'': case '(': case ')': case '*': case '+': case ',': case ';': case '=':
      case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

// Views into the text given to GetScheme, valid as long as that text is.
struct SchemeSplit {
  std::string_view scheme;
  std::string_view rest;
};

Result<SchemeSplit> GetScheme(std::string_view raw) {
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      // A scheme starts with a letter, so "1a:b" is returned whole with none.
      if (i == 0) return SchemeSplit{{}, raw};
      continue;
    }
    if (c == ':') {
      if (i == 0) return Fail(Error("missing protocol scheme"));
      return SchemeSplit{raw.substr(0, i), raw.substr(i + 1)};
    }
    return SchemeSplit{{}, raw};
  }
  return SchemeSplit{{}, raw};
}

Error InvalidPort(std::string_view colon_port) {
  return Error(fmt::format("invalid port {} after host", Quote(CutForMessage(colon_port))));
}

// Returns the decoded host with its port and brackets still attached; SplitURLHostPort takes them
// apart later.
Result<std::string> ParseHost(std::string_view host) {
  if (host.starts_with('[')) {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return Fail(Error("missing ']' in host"));
    std::string_view colon_port = host.substr(close + 1);
    if (!ValidOptionalPort(colon_port)) return Fail(InvalidPort(colon_port));
    // "%25" starts a zone, which has its own escaping rules.
    size_t zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      // The three pieces have different rules: "[fe80::1%25en0]:80" is decoded as "[fe80::1",
      // "%25en0" and "]:80", giving "[fe80::1%en0]:80".
      auto address = Unescape(host.substr(0, zone), Part::kHost);
      if (!address) return address;
      auto zone_text = Unescape(host.substr(zone, close - zone), Part::kZone);
      if (!zone_text) return zone_text;
      auto tail = Unescape(host.substr(close), Part::kHost);
      if (!tail) return tail;
      return *address + *zone_text + *tail;
    }
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view colon_port = host.substr(colon);
    if (!ValidOptionalPort(colon_port)) return Fail(InvalidPort(colon_port));
  }
  return Unescape(host, Part::kHost);
}

// Splits at the last '@', so "a@b@c" has the host "c". The host is parsed first, and its error is
// the one reported when both halves are bad.
Status ParseAuthority(std::string_view authority, URL& url) {
  size_t at = authority.rfind('@');
  auto host = ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return Fail(host.error());
  url.host = std::move(*host);
  if (at == std::string_view::npos) return Ok();

  std::string_view userinfo = authority.substr(0, at);
  if (!ValidUserinfo(userinfo)) return Fail(Error("net/url: invalid userinfo"));
  Userinfo user;
  // The first colon separates, so a password may hold more of them: "u:p:q" gives "u" and "p:q".
  size_t colon = userinfo.find(':');
  auto name = Unescape(userinfo.substr(0, colon), Part::kUserPassword);
  if (!name) return Fail(name.error());
  user.username = std::move(*name);
  // "u:" sets an empty password and "u" sets none; Userinfo::String writes the two differently.
  if (colon != std::string_view::npos) {
    auto password = Unescape(userinfo.substr(colon + 1), Part::kUserPassword);
    if (!password) return Fail(password.error());
    user.password = std::move(*password);
  }
  url.user = std::move(user);
  return Ok();
}

Status SetPath(std::string_view escaped, URL& url) {
  auto path = Unescape(escaped, Part::kPath);
  if (!path) return Fail(path.error());
  url.path = std::move(*path);
  // The original is kept when default escaping gives another text. "/a%2Fb" decodes to "/a/b",
  // which would be written with a plain slash, so it is kept; "/a%20b" comes back unchanged and
  // needs no copy.
  url.raw_path = Escape(url.path, Part::kPath) == escaped ? "" : std::string(escaped);
  return Ok();
}

Status SetFragment(std::string_view escaped, URL& url) {
  auto fragment = Unescape(escaped, Part::kFragment);
  if (!fragment) return Fail(fragment.error());
  url.fragment = std::move(*fragment);
  url.raw_fragment = Escape(url.fragment, Part::kFragment) == escaped ? "" : std::string(escaped);
  return Ok();
}

Result<URL> ParseWithoutFragment(std::string_view raw) {
  // Done before any splitting, so it covers every part; the fragment has already been removed by
  // ParseURL.
  if (ContainsControlByte(raw)) return Fail(Error("net/url: invalid control character in URL"));
  URL url;
  if (raw == "*") {
    url.path = "*";
    return url;
  }
  auto split = GetScheme(raw);
  if (!split) return Fail(split.error());
  url.scheme = std::string(split->scheme);
  std::transform(url.scheme.begin(), url.scheme.end(), url.scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::string_view rest = split->rest;

  // A single '?' at the very end means a query that is present but empty, which raw_query cannot
  // express, so a flag records it. "a?b?" has two and is split at the first, giving "b?".
  if (rest.ends_with('?') && std::count(rest.begin(), rest.end(), '?') == 1) {
    url.force_query = true;
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    url.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (!rest.starts_with('/')) {
    if (!url.scheme.empty()) {
      // A rootless path after a scheme is opaque.
      url.opaque = std::string(rest);
      // Neither unescaped nor split further: "mailto:a@b" keeps "a@b" as it stands, with no host
      // or path.
      return url;
    }
    // A relative path's first segment cannot hold a colon: it would read as a scheme.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return Fail(Error("first path segment in URL cannot contain colon"));
    }
  }

  if ((!url.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
      // The slash that ends the authority stays on as the start of the path.
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (auto st = ParseAuthority(authority, url); !st) return Fail(st.error());
  } else if (!url.scheme.empty() && rest.starts_with('/')) {
    // Remembers a form such as "file:/x", so that String does not add "//" to it.
    url.omit_host = true;
  }
  if (auto st = SetPath(rest, url); !st) return Fail(st.error());
  return url;
}

// Host and port of "host:port" or "[v6]:port"; the port only when it is digits.
HostPort SplitURLHostPort(std::string_view host_port) {
  std::string_view host = host_port;
  std::string_view port;
  size_t colon = host.rfind(':');
  // The suffix test keeps an IPv6 address whole: in "[::1]" the last colon is followed by "1]", so
  // no port is split off and "::1" remains once the brackets go.
  if (colon != std::string_view::npos && ValidOptionalPort(host.substr(colon))) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.size() >= 2 && host.starts_with('[') && host.ends_with(']')) {
    host = host.substr(1, host.size() - 2);
  }
  return HostPort{std::string(host), std::string(port)};
}

// Parses into `values`; returns the first failure while keeping every good pair.
Status ParseQueryInto(std::string_view query, Values& values) {
  Status result = Ok();
  auto remember = [&](Error err) {
    // Later failures do not replace the first.
    if (result) result = Fail(std::move(err));
  };
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    // The whole pair is dropped, not split at the semicolon, and the loop carries on with the next
    // pair.
    if (pair.find(';') != std::string_view::npos) {
      remember(Error("invalid semicolon separator in query"));
      continue;
    }
    // Doubled or trailing '&' is no error: "a=1&&b=2" gives two pairs.
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    auto key = QueryUnescape(pair.substr(0, eq));
    if (!key) {
      remember(key.error());
      continue;
    }
    // A key without '=' gets an empty value, the same as "a=".
    auto value = QueryUnescape(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    if (!value) {
      remember(value.error());
      continue;
    }
    values.Add(*key, *value);
  }
  return result;
}

}  // namespace

std::string Values::Get(std::string_view key) const {
  auto it = map_.find(key);
  // A missing key and an empty first value look alike here; Has tells them apart.
  return it == map_.end() || it->second.empty() ? std::string() : it->second.front();
}

std::span<const std::string> Values::All(std::string_view key) const {
  auto it = map_.find(key);
  if (it == map_.end()) return {};
  // The span views the stored vector, so changing or removing that key can leave it dangling.
  return it->second;
}

bool Values::Has(std::string_view key) const { return map_.find(key) != map_.end(); }

void Values::Set(std::string_view key, std::string_view value) {
  // Replaces all earlier values of the key, where Add appends to them.
  map_.insert_or_assign(std::string(key), std::vector<std::string>{std::string(value)});
}

void Values::Add(std::string_view key, std::string_view value) {
  auto it = map_.find(key);
  if (it == map_.end()) it = map_.emplace(std::string(key), std::vector<std::string>{}).first;
  it->second.emplace_back(value);
}

void Values::Del(std::string_view key) {
  if (auto it = map_.find(key); it != map_.end()) map_.erase(it);
}

// Follows the map's order of keys, and within a key the order of adding. The key is repeated for
// each value, as in "a=1&a=2", and a key with no values writes nothing.
std::string Values::Encode() const {
  std::string out;
  for (const auto& [key, values] : map_) {
    std::string escaped_key = QueryEscape(key);
    for (const auto& value : values) {
      if (!out.empty()) out += '&';
      out += escaped_key;
      out += '=';
      out += QueryEscape(value);
    }
  }
  return out;
}

Result<Values> ParseQuery(std::string_view query) {
  Values values;
  // One bad pair fails the whole query; ParseQueryLenient returns the good pairs instead.
  if (auto st = ParseQueryInto(query, values); !st) return Fail(st.error());
  return values;
}

Result<std::string> QueryUnescape(std::string_view text) { return Unescape(text, Part::kQueryComponent); }
// Leaves '+' as it is, where QueryUnescape turns it into a space.
Result<std::string> PathUnescape(std::string_view text) { return Unescape(text, Part::kPathSegment); }
std::string QueryEscape(std::string_view text) { return Escape(text, Part::kQueryComponent); }
std::string PathEscape(std::string_view text) { return Escape(text, Part::kPathSegment); }

std::string Userinfo::String() const {
  // A colon in the user name is written "%3A", so the first raw colon in the result is the
  // separator.
  std::string out = Escape(username, Part::kUserPassword);
  if (password) {
    out += ':';
    out += Escape(*password, Part::kUserPassword);
  }
  return out;
}

std::string URL::Hostname() const { return SplitURLHostPort(host).host; }
std::string URL::Port() const { return SplitURLHostPort(host).port; }

Values ParseQueryLenient(std::string_view query) {
  Values values;
  (void)ParseQueryInto(query, values);
  return values;
}

Values URL::Query() const { return ParseQueryLenient(raw_query); }

std::string URL::EscapedPath() const {
  // raw_path is a hint, used while it still decodes to `path`. If `path` was changed after
  // parsing, the stale spelling is ignored and the path is escaped afresh.
  if (!raw_path.empty() && ValidEncoded(raw_path, Part::kPath)) {
    auto decoded = Unescape(raw_path, Part::kPath);
    if (decoded && *decoded == path) return raw_path;
  }
  // Matches the special case in parsing; Escape would write "%2A".
  if (path == "*") return "*";
  return Escape(path, Part::kPath);
}

std::string URL::EscapedFragment() const {
  // The same check as for the path, so an edited fragment is not written in its old spelling.
  if (!raw_fragment.empty() && ValidEncoded(raw_fragment, Part::kFragment)) {
    auto decoded = Unescape(raw_fragment, Part::kFragment);
    if (decoded && *decoded == fragment) return raw_fragment;
  }
  return Escape(fragment, Part::kFragment);
}

std::string URL::RequestURI() const {
  std::string out = opaque;
  if (out.empty()) {
    out = EscapedPath();
    if (out.empty()) out = "/";
  } else if (out.starts_with("//")) {
    // An opaque part that starts with "//" would read as a host without its scheme in front.
    out = scheme + ":" + out;
  }
  if (force_query || !raw_query.empty()) out += "?" + raw_query;
  return out;
}

std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!opaque.empty()) {
    out += opaque;
  } else {
    // An authority is considered when there is a scheme, host or user, except where omit_host
    // records that the text had none and neither host nor user has been set since.
    if ((!scheme.empty() || !host.empty() || user) && !(omit_host && host.empty() && !user)) {
      if (!host.empty() || !path.empty() || user) out += "//";
      if (user) out += user->String() + "@";
      out += Escape(host, Part::kHost);
    }
    std::string escaped_path = EscapedPath();
    // Keeps a relative path from running into the host: "h" and "a" become "//h/a".
    if (!escaped_path.empty() && escaped_path[0] != '/' && !host.empty()) out += '/';
    // Nothing has been written yet, so the path opens the text; "a:b" is written "./a:b".
    if (out.empty()) {
      // "a:b" alone would read as a scheme.
      std::string_view first = std::string_view(escaped_path).substr(0, escaped_path.find('/'));
      if (first.find(':') != std::string_view::npos) out += "./";
    }
    out += escaped_path;
  }
  if (force_query || !raw_query.empty()) out += "?" + raw_query;
  if (!fragment.empty()) out += "#" + EscapedFragment();
  return out;
}

std::string URL::Redacted() const {
  if (!user || !user->password) return String();
  // Works on a copy, so the URL itself keeps its password. The user name remains visible in the
  // result.
  URL copy = *this;
  copy.user->password = "xxxxx";
  return copy.String();
}

Result<URL> ParseURL(std::string_view raw) {
  // The fragment goes first because it may hold '?', '/' or ':', which would otherwise mislead the
  // later splits.
  size_t hash = raw.find('#');
  std::string_view without_fragment = raw.substr(0, hash);
  auto url = ParseWithoutFragment(without_fragment);
  if (!url) return Fail(Errorf("parse {}: {}", Quote(CutForMessage(without_fragment)), url.error()));
  // A '#' with nothing after it is dropped and is not written back.
  if (hash == std::string_view::npos || hash + 1 == raw.size()) return url;
  if (auto st = SetFragment(raw.substr(hash + 1), *url); !st) {
    // The message shows the full text here, because the failing part is the fragment that the
    // earlier message leaves out.
    return Fail(Errorf("parse {}: {}", Quote(CutForMessage(raw)), st.error()));
  }
  return url;
}

}  // namespace trelm::base
