#include "report/log_secrets.h"

#include <array>

#include "base/strings.h"

namespace trelm::report {
namespace {

constexpr std::array<std::string_view, 11> kLinkSchemes{"vless",  "vmess", "trojan",    "ss",        "ssr",   "hysteria2",
                                                         "hy2",    "tuic",  "trelm",     "trelmlink", "brook"};
constexpr std::array<std::string_view, 4> kPasswordKeys{"password", "passwd", "passphrase", "pwd"};

bool IsSchemeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}

// Where a link or a value ends: white space, a quote, a bracket or a comma.
bool EndsToken(char c) {
  return base::IsSpace(c) || c == '"' || c == '\'' || c == '`' || c == '<' || c == '>' || c == ')' || c == ']' ||
         c == '}' || c == ',';
}

std::size_t TokenEnd(std::string_view text, std::size_t from) {
  while (from < text.size() && !EndsToken(text[from])) ++from;
  return from;
}

bool IsLinkScheme(std::string_view scheme) {
  const std::string lower = base::ToLower(scheme);
  for (std::string_view known : kLinkSchemes) {
    if (lower == known) return true;
  }
  return false;
}

// Cuts links to "<scheme>://[redacted]" and the user part of other URLs.
std::string RedactURLs(std::string_view line) {
  std::string out;
  std::size_t copied = 0;
  for (std::size_t at = line.find("://"); at != std::string_view::npos; at = line.find("://", at + 3)) {
    std::size_t start = at;
    while (start > copied && IsSchemeChar(line[start - 1])) --start;
    if (start == at) continue;
    // Already redacted (the Guardian's route hands out redacted lines): left as it is.
    if (line.substr(at + 3).starts_with(kRedacted)) continue;
    const std::size_t end = TokenEnd(line, at + 3);
    out.append(line.substr(copied, at + 3 - copied));
    const std::string_view rest = line.substr(at + 3, end - at - 3);
    if (IsLinkScheme(line.substr(start, at - start))) {
      out += kRedacted;
    } else if (const std::size_t user_end = rest.substr(0, rest.find_first_of("/?#")).rfind('@');
               user_end != std::string_view::npos) {
      out += kRedacted;
      out.append(rest.substr(user_end));
    } else {
      out.append(rest);
    }
    copied = end;
    at = end - 3;  // the next search starts where this URL ended
  }
  out.append(line.substr(copied));
  return out;
}

// Replaces the value after "password=", "password: ", "\"password\":\"...\"" and the like.
std::string RedactPasswords(std::string_view line) {
  const std::string lower = base::ToLower(line);
  std::string out;
  std::size_t copied = 0;
  std::size_t at = 0;
  while (at < line.size()) {
    std::size_t found = std::string::npos;
    std::size_t key_length = 0;
    for (std::string_view key : kPasswordKeys) {
      const std::size_t hit = lower.find(key, at);
      if (hit < found) {
        found = hit;
        key_length = key.size();
      }
    }
    if (found == std::string::npos) break;
    std::size_t value = found + key_length;
    if (value < line.size() && (line[value] == '"' || line[value] == '\'')) ++value;
    while (value < line.size() && line[value] == ' ') ++value;
    if (value >= line.size() || (line[value] != '=' && line[value] != ':')) {
      at = found + key_length;
      continue;
    }
    ++value;
    while (value < line.size() && line[value] == ' ') ++value;
    if (value < line.size() && (line[value] == '"' || line[value] == '\'')) ++value;
    if (line.substr(value).starts_with(kRedacted)) {
      at = value + kRedacted.size();
      continue;
    }
    const std::size_t end = TokenEnd(line, value);
    if (end > value) {
      out.append(line.substr(copied, value - copied));
      out += kRedacted;
      copied = end;
    }
    at = std::max(end, value);
  }
  out.append(line.substr(copied));
  return out;
}

}  // namespace

std::string RedactSecrets(std::string_view line) { return RedactPasswords(RedactURLs(line)); }

}  // namespace trelm::report
