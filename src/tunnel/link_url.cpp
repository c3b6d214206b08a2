#include <algorithm>
#include <utility>

#include "base/quote.h"
#include "base/strings.h"
#include "tunnel/link_internal.h"

namespace trelm::tunnel::detail {
namespace {

constexpr std::string_view kRedacted = "xxxxx";

bool IsSecretParameter(std::string_view name) {
  return base::ToLower(name).find("password") != std::string::npos;
}

// Replaces the value of every password parameter in "a=1&b=2".
std::string RedactQuery(std::string_view query) {
  std::string out;
  const auto pairs = base::Split(query, "&");
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const std::string_view pair = pairs[i];
    if (i > 0) out += '&';
    const auto eq = pair.find('=');
    if (eq != std::string_view::npos && IsSecretParameter(pair.substr(0, eq))) {
      out += pair.substr(0, eq + 1);
      out += kRedacted;
    } else {
      out += pair;
    }
  }
  return out;
}

}  // namespace

std::optional<std::int64_t> parseDecimal(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  // Accumulate as a negative number so that the minimum fits.
  constexpr std::int64_t kMin = INT64_MIN;
  std::int64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    if (value < (kMin + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (!negative) {
    if (value == kMin) return std::nullopt;
    value = -value;
  }
  return value;
}

std::optional<int> portNumber(std::string_view text) {
  const auto number = parseDecimal(text);
  if (!number || *number < 1 || *number > 65535) return std::nullopt;
  return static_cast<int>(*number);
}

std::string redactLink(std::string_view link) {
  std::string_view rest = link;
  std::string out;
  // The fragment is a display name and is kept as it is.
  std::string_view fragment;
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
    fragment = rest.substr(hash);
    rest = rest.substr(0, hash);
  }
  std::string_view query;
  bool has_query = false;
  if (const auto question = rest.find('?'); question != std::string_view::npos) {
    query = rest.substr(question + 1);
    rest = rest.substr(0, question);
    has_query = true;
  }
  if (const auto authority = rest.find("//"); authority != std::string_view::npos) {
    const auto start = authority + 2;
    const auto end = std::min(rest.find('/', start), rest.size());
    const auto at = rest.substr(start, end - start).rfind('@');
    if (at != std::string_view::npos) {
      out += rest.substr(0, start);
      out += kRedacted;
      rest = rest.substr(start + at);
    }
  }
  out += rest;
  if (has_query) {
    out += '?';
    out += RedactQuery(query);
  }
  out += fragment;
  return out;
}

base::Error redactError(const base::Error& err, std::string_view text) {
  const std::string redacted = redactLink(text);
  if (redacted == text) return err;
  std::string message = err.message();
  for (const auto& [from, to] : {std::pair{base::Quote(text), base::Quote(redacted)},
                                 std::pair{std::string(text), redacted}}) {
    for (auto pos = message.find(from); pos != std::string::npos;
         pos = message.find(from, pos + to.size())) {
      message.replace(pos, from.size(), to);
    }
  }
  return base::Error(std::move(message));
}

base::Result<base::URL> parseLinkURL(std::string_view link) {
  auto url = base::ParseURL(link);
  if (!url) return base::Fail(redactError(url.error(), link));
  return url;
}

std::string userName(const base::URL& url) { return url.user ? url.user->username : ""; }

base::Result<passwordLink> parsePasswordLink(std::string_view text, std::string_view kind) {
  auto url = parseLinkURL(text);
  if (!url) return base::Fail(base::Errorf("解析 {} 链接: {}", kind, url.error()));
  passwordLink link;
  link.Password = userName(*url);
  if (link.Password.empty()) return base::Fail(base::Errorf("{} 链接缺 password", kind));
  link.Host = url->Hostname();
  if (link.Host.empty()) return base::Fail(base::Errorf("{} 链接缺 host", kind));
  const std::string port = url->Port();
  const auto port_number = portNumber(port);
  if (!port_number) return base::Fail(base::Errorf("{} 链接端口非法: {}", kind, base::Quote(port)));
  link.Port = *port_number;
  link.Query = url->Query();
  link.SNI = link.Query.Get("sni");
  if (link.SNI.empty()) link.SNI = link.Host;
  const std::string insecure = link.Query.Get("insecure");
  link.Insecure = insecure == "1" || insecure == "true";
  return link;
}

}  // namespace trelm::tunnel::detail
