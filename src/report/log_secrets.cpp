#include "report/log_secrets.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/strings.h"
#include "report/regex_replace.h"

namespace trelm::report {
namespace {

constexpr std::array<std::string_view, 11> kLinkSchemes{"vless", "vmess", "trojan", "ss",        "ssr",  "hysteria2",
                                                         "hy2",   "tuic",  "trelm",  "trelmlink", "brook"};
// Home folders that belong to no person.
constexpr std::array<std::string_view, 5> kImpersonalHomes{"/", "/var/empty", "/nonexistent", "/var/root", "/root"};

// The patterns are RE2's (linear time, no backtracking).
struct Patterns {
  RE2 link{R"(([A-Za-z][A-Za-z0-9+.-]*)://([^\s"'<>`]*))"};
  // A key word alone or at the end of a longer name (api_key, client_secret, x-auth-token),
  // then "=" or ":" (the name may be quoted), then a quoted or a bare value.
  RE2 keyed{
      R"re((?i)\b([a-z0-9_.-]*(?:token|key|secret|password|passwd|passphrase|pwd|uuid|credentials?|psk))(["']?\s*[:=]\s*)("(?:[^"\\]|\\.)*"?|'[^']*'?|[^\s&"',;)\]}]+))re"};
  // Headers that carry a credential: everything after the name up to a quote or the line's end.
  RE2 header{R"re((?i)\b((?:proxy-)?authorization|set-cookie|cookie)(["']?\s*[:=]\s*)(["']?)(?:(bearer|basic|digest|negotiate|token)\s+)?[^"'\r\n]+)re"};
  RE2 scheme_credential{R"((?i)\b(bearer|basic)\s+([A-Za-z0-9._~+/-]{6,}=*))"};
};

const Patterns& P() {
  static const Patterns patterns;
  return patterns;
}

bool IsLinkScheme(std::string_view scheme) {
  const std::string lower = base::ToLower(scheme);
  return std::ranges::find(kLinkSchemes, lower) != kLinkSchemes.end();
}

// A share link or code keeps only its scheme; another URL loses its user part.
std::string RedactLink(std::span<const std::string_view> g) {
  const std::string_view scheme = g[1], rest = g[2];
  // Nothing before a "<": an already redacted link ("ss://<redacted>") stays as it is.
  if (rest.empty()) return std::string(g[0]);
  if (IsLinkScheme(scheme)) return fmt::format("{}://{}", scheme, kRedacted);
  const std::size_t user_end = rest.substr(0, rest.find_first_of("/?#")).rfind('@');
  if (user_end == std::string_view::npos) return std::string(g[0]);
  return fmt::format("{}://{}{}", scheme, kRedacted, rest.substr(user_end));
}

// The value keeps its quotes, so the line's syntax survives.
std::string RedactKeyed(std::span<const std::string_view> g) {
  const std::string_view value = g[3];
  if (value == kRedacted) return std::string(g[0]);
  const char quote = value.front() == '"' || value.front() == '\'' ? value.front() : '\0';
  if (quote == '\0') return fmt::format("{}{}{}", g[1], g[2], kRedacted);
  if (value.substr(1) == fmt::format("{}{}", kRedacted, quote)) return std::string(g[0]);
  return fmt::format("{}{}{}{}{}", g[1], g[2], quote, kRedacted, quote);
}

std::string RedactHeader(std::span<const std::string_view> g) {
  const std::string scheme = g[4].empty() ? std::string() : std::string(g[4]) + " ";
  return fmt::format("{}{}{}{}{}", g[1], g[2], g[3], scheme, kRedacted);
}

// "bearer tokens", "basic configuration": small letters after a small scheme word are prose,
// not a credential.
std::string RedactSchemeCredential(std::span<const std::string_view> g) {
  const bool prose = g[1].front() >= 'a' && std::ranges::all_of(g[2], [](char c) { return c >= 'a' && c <= 'z'; });
  if (prose) return std::string(g[0]);
  return fmt::format("{} {}", g[1], kRedacted);
}

bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         c == '.';
}

// Every occurrence of `word` that no name character touches on either side.
std::string ReplaceWord(std::string_view text, std::string_view word, std::string_view with) {
  std::string out;
  std::size_t copied = 0;
  for (std::size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
    if (at < copied) continue;
    const std::size_t end = at + word.size();
    if ((at > 0 && IsNameChar(text[at - 1])) || (end < text.size() && IsNameChar(text[end]))) continue;
    out.append(text.substr(copied, at - copied));
    out.append(with);
    copied = end;
  }
  out.append(text.substr(copied));
  return out;
}

// The home folder itself or a path below it: "/Users/alice/x" but not "/Users/alice2".
std::string ReplaceHome(std::string_view text, std::string_view home) {
  std::string out;
  std::size_t copied = 0;
  for (std::size_t at = text.find(home); at != std::string_view::npos; at = text.find(home, at + 1)) {
    if (at < copied) continue;
    const std::size_t end = at + home.size();
    if (end < text.size() && IsNameChar(text[end])) continue;
    out.append(text.substr(copied, at - copied));
    out.append(kHomePlaceholder);
    copied = end;
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace

void LogRedaction::AddSecret(std::string_view literal) {
  const std::string_view text = base::TrimSpace(literal);
  if (text.size() < kMinLiteralSecret || text.size() > kMaxLiteralSecretBytes) return;
  if (secrets_.size() >= kMaxLiteralSecrets || std::ranges::find(secrets_, text) != secrets_.end()) return;
  secrets_.emplace_back(text);
  std::vector<std::string> ordered = secrets_;
  std::ranges::sort(ordered, [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  std::string alternation;
  for (const std::string& secret : ordered) {
    if (!alternation.empty()) alternation.push_back('|');
    alternation += RE2::QuoteMeta(secret);
  }
  RE2::Options options;
  options.set_max_mem(64 << 20);
  // Bytes match bytes: a secret need not be valid UTF-8.
  options.set_encoding(RE2::Options::EncodingLatin1);
  literal_re_ = std::make_shared<const RE2>(alternation, options);
}

void LogRedaction::AddPerson(std::string_view home_arg, std::string_view login_arg) {
  std::string home(base::TrimSpace(home_arg));
  while (home.size() > 1 && home.ends_with('/')) home.pop_back();
  if (home.size() > 1 && home.starts_with('/') && std::ranges::find(kImpersonalHomes, home) == kImpersonalHomes.end() &&
      std::ranges::find(homes_, home) == homes_.end()) {
    homes_.push_back(home);
  }
  const std::string login(base::TrimSpace(login_arg));
  if (login.size() >= 2 && login != "root" && std::ranges::find(logins_, login) == logins_.end()) {
    logins_.push_back(login);
  }
}

std::size_t LogRedaction::SecretCount() const { return secrets_.size(); }

std::string LogRedaction::Literals(std::string_view line) const {
  if (!literal_re_ || !literal_re_->ok()) return std::string(line);
  return ReplaceEach(line, *literal_re_, [](auto) { return std::string(kRedacted); });
}

std::string LogRedaction::People(std::string_view line) const {
  std::string out(line);
  for (const std::string& home : homes_) out = ReplaceHome(out, home);
  for (const std::string& login : logins_) out = ReplaceWord(out, login, kUserPlaceholder);
  return out;
}

std::string LogRedaction::Line(std::string_view line) const {
  if (line.empty()) return {};
  const Patterns& p = P();
  std::string out = ReplaceEach(line, p.link, RedactLink);
  out = Literals(out);
  out = People(out);
  out = ReplaceEach(out, p.header, RedactHeader);
  out = ReplaceEach(out, p.keyed, RedactKeyed);
  return ReplaceEach(out, p.scheme_credential, RedactSchemeCredential);
}

std::string LogRedaction::Text(std::string_view text) const {
  std::string out;
  out.reserve(text.size());
  for (std::string_view rest = text; !rest.empty();) {
    const std::size_t nl = rest.find('\n');
    out += Line(rest.substr(0, nl));
    if (nl == std::string_view::npos) break;
    out.push_back('\n');
    rest.remove_prefix(nl + 1);
  }
  return out;
}

std::string RedactSecrets(std::string_view line) {
  static const LogRedaction plain;
  return plain.Line(line);
}

}  // namespace trelm::report
