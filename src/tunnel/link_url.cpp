/*
 * Provides the groundwork the link parsers share: it parses a link into a URL, reads decimals and
 * ports, and blanks credentials out of links and error messages. parsePasswordLink goes through
 * parseLinkURL, which passes a parse error through redactError before handing it on. SplitLink
 * cuts the raw text without a URL parser, so redaction also works on a link that fails to parse;
 * redactLink and Secrets both build on it.
 */
#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/quote.h"
#include "base/strings.h"
#include "tunnel/link_internal.h"

namespace trelm::tunnel::detail {
namespace {

constexpr std::string_view kRedacted = "xxxxx";

// Matches a part of the name and ignores case, so "obfs-password" counts as well as "Password".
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

struct LinkParts {
  std::string_view before_query;  // scheme, authority and path
  std::string_view query;
  bool has_query = false;
  std::string_view fragment;  // with its "#"
  std::size_t authority = std::string_view::npos;  // just after "//"
  std::size_t userinfo_end = std::string_view::npos;  // at the "@" that ends the user part
};

// The fragment is cut off first, so a "?" after the "#" stays in the fragment and starts no query.
// The parts are views into link and must not outlive its text.
LinkParts SplitLink(std::string_view link) {
  LinkParts parts;
  std::string_view rest = link;
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
    parts.fragment = rest.substr(hash);
    rest = rest.substr(0, hash);
  }
  if (const auto question = rest.find('?'); question != std::string_view::npos) {
    parts.query = rest.substr(question + 1);
    rest = rest.substr(0, question);
    parts.has_query = true;
  }
  parts.before_query = rest;
  if (const auto slashes = rest.find("//"); slashes != std::string_view::npos) {
    const auto start = slashes + 2;
    const auto end = std::min(rest.find('/', start), rest.size());
    // The last "@" before the path ends the user part, so "//a@b@host" gives "a@b" as a whole. The
    // position found is relative to start.
    if (const auto at = rest.substr(start, end - start).rfind('@'); at != std::string_view::npos) {
      parts.authority = start;
      parts.userinfo_end = start + at;
    }
  }
  return parts;
}

// A credential as the link writes it, with the delimiters around it ("//pw@",
// "password=pw"), and the same text redacted.
struct Secret {
  std::string text;
  std::string redacted;
};

// The delimiters belong to the searched text so that a short password such as "a" is not replaced
// inside unrelated words of a message.
std::vector<Secret> Secrets(std::string_view link) {
  const LinkParts parts = SplitLink(link);
  std::vector<Secret> secrets;
  if (parts.userinfo_end != std::string_view::npos) {
    const auto user =
        parts.before_query.substr(parts.authority, parts.userinfo_end - parts.authority);
    secrets.push_back({fmt::format("//{}@", user), fmt::format("//{}@", kRedacted)});
  }
  for (std::string_view pair : base::Split(parts.query, "&")) {
    const auto eq = pair.find('=');
    // A parameter with an empty value holds nothing to hide and is left out.
    if (eq != std::string_view::npos && eq + 1 < pair.size() &&
        IsSecretParameter(pair.substr(0, eq))) {
      secrets.push_back({std::string(pair), fmt::format("{}{}", pair.substr(0, eq + 1), kRedacted)});
    }
  }
  // Longer first, so a credential that holds another is replaced whole.
  std::ranges::sort(secrets, [](const Secret& a, const Secret& b) { return a.text.size() > b.text.size(); });
  return secrets;
}

// The search goes on behind the inserted text, so a replacement that contains the searched text
// cannot loop forever. An empty search text would match everywhere and is turned away.
void ReplaceAll(std::string& message, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  for (auto pos = message.find(from); pos != std::string::npos;
       pos = message.find(from, pos + to.size())) {
    message.replace(pos, from.size(), to);
  }
}

// The text between the quotes of a quoted form.
std::string QuotedInner(std::string_view text) {
  const std::string quoted = base::Quote(text);
  return quoted.substr(1, quoted.size() - 2);
}

}  // namespace

// Takes one optional sign followed by digits only; empty text, a lone sign, spaces and values
// outside 64 bits give nullopt.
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
    // Tests for overflow before the multiplication. At value -922337203685477580 the digit 8 still
    // passes and gives exactly kMin, while for 9 the bound becomes -922337203685477579 and the
    // number is refused.
    if (value < (kMin + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (!negative) {
    // The minimum has no positive counterpart, so 9223372036854775808 without a minus sign is
    // refused.
    if (value == kMin) return std::nullopt;
    value = -value;
  }
  return value;
}

// The range is checked on the 64-bit value, before the cast could cut it. "+443" gives 443; "0"
// and "65536" give nullopt.
std::optional<int> portNumber(std::string_view text) {
  const auto number = parseDecimal(text);
  if (!number || *number < 1 || *number > 65535) return std::nullopt;
  return static_cast<int>(*number);
}

std::string redactLink(std::string_view link) {
  const LinkParts parts = SplitLink(link);
  std::string out;
  if (parts.userinfo_end != std::string_view::npos) {
    out += parts.before_query.substr(0, parts.authority);
    out += kRedacted;
    out += parts.before_query.substr(parts.userinfo_end);
  } else {
    out += parts.before_query;
  }
  if (parts.has_query) {
    out += '?';
    out += RedactQuery(parts.query);
  }
  // The fragment is a display name and is kept as it is.
  out += parts.fragment;
  return out;
}

base::Error redactError(const base::Error& err, std::string_view text) {
  const std::vector<Secret> secrets = Secrets(text);
  if (secrets.empty()) return err;
  // Messages quote the link whole, without its fragment, or in part: each credential
  // is found by its own text wherever it stands.
  std::string message = err.message();
  for (const Secret& secret : secrets) {
    // A message may hold the credential with the escapes that Quote adds or as plain text, so both
    // spellings are searched.
    ReplaceAll(message, QuotedInner(secret.text), QuotedInner(secret.redacted));
    ReplaceAll(message, secret.text, secret.redacted);
  }
  return base::Error(std::move(message));
}

base::Result<base::URL> parseLinkURL(std::string_view link) {
  auto url = base::ParseURL(link);
  if (!url) return base::Fail(redactError(url.error(), link));
  return url;
}

std::string userName(const base::URL& url) { return url.user ? url.user->username : ""; }

// The password, host and port are checked in this order and the first one that fails is reported;
// kind is used only in the messages.
base::Result<passwordLink> parsePasswordLink(std::string_view text, std::string_view kind) {
  auto url = parseLinkURL(text);
  if (!url) return base::Fail(base::Errorf("解析 {} 链接: {}", kind, url.error()));
  passwordLink link;
  // The password stands where a URL has its user name.
  link.Password = userName(*url);
  if (link.Password.empty()) return base::Fail(base::Errorf("{} 链接缺 password", kind));
  link.Host = url->Hostname();
  if (link.Host.empty()) return base::Fail(base::Errorf("{} 链接缺 host", kind));
  const std::string port = url->Port();
  const auto port_number = portNumber(port);
  // An empty port is refused here too, because parseDecimal does not accept empty text.
  if (!port_number) return base::Fail(base::Errorf("{} 链接端口非法: {}", kind, base::Quote(port)));
  link.Port = *port_number;
  link.Query = url->Query();
  link.SNI = link.Query.Get("sni");
  if (link.SNI.empty()) link.SNI = link.Host;
  const std::string insecure = link.Query.Get("insecure");
  // The comparison is exact: "True" or "yes" leaves Insecure false.
  link.Insecure = insecure == "1" || insecure == "true";
  return link;
}

}  // namespace trelm::tunnel::detail
