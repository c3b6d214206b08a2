/*
 * Finds the type of a YAML scalar's text, parses the text into C++ values, and spells strings so
 * that they read back unchanged. Reading goes from ResolvedTag to ResolvePlain, which calls the
 * number parsers themselves to test for integers and floats. Writing goes from ScalarText to
 * NeedsQuotes, which asks ResolvePlain again, so a change in what parses as a number also changes
 * what gets quoted. A text that does not fit a parser gives an empty optional.
 */
#include "yaml/scalar.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

namespace trelm::yaml {
namespace {

constexpr std::string_view kCorePrefix = "tag:yaml.org,2002:";

bool OneOf(std::string_view text, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), text) != words.end();
}

// Drops underscores wherever they stand: "1_0.2_5" becomes "10.25". Callers must keep the result
// alive while they view into it.
std::string WithoutUnderscores(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c != '_') out += c;
  }
  return out;
}

// Digits of the given base only, at least one.
std::optional<std::uint64_t> ParseDigits(std::string_view digits, int base) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return std::nullopt;
    if (d >= base) return std::nullopt;
    // Tests before multiplying, so value cannot wrap. In base 10 with value 1844674407370955161, a
    // digit 5 gives exactly that limit and passes, reaching 18446744073709551615; a digit 6 gives
    // a limit one lower and fails.
    if (value > (std::numeric_limits<std::uint64_t>::max() - d) / base) return std::nullopt;
    value = value * base + d;
  }
  return value;
}

// Unsigned magnitude of an integer text without its sign.
std::optional<std::uint64_t> ParseMagnitude(std::string_view text) {
  if (text.starts_with("0x") || text.starts_with("0X")) return ParseDigits(text.substr(2), 16);
  if (text.starts_with("0o") || text.starts_with("0O")) return ParseDigits(text.substr(2), 8);
  if (text.starts_with("0b") || text.starts_with("0B")) return ParseDigits(text.substr(2), 2);
  // A lone "0" falls through to decimal, as cutting its zero would leave no digits. "017" is octal
  // 15, while "08" fails because 8 is no octal digit.
  if (text.size() > 1 && text[0] == '0') return ParseDigits(text.substr(1), 8);
  return ParseDigits(text, 10);
}

bool IsOldBool(std::string_view text) {
  return OneOf(text, {"y", "Y", "yes", "Yes", "YES", "on", "On", "ON", "n", "N", "no", "No", "NO",
                      "off", "Off", "OFF"});
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::size_t SkipDigits(std::string_view text, std::size_t at) {
  while (at < text.size() && IsDigit(text[at])) ++at;
  return at;
}

// [-+]? (.digits | digits (. digits?)?) ([eE] [-+]? digits)?, scanned in one pass.
bool IsDecimalFloat(std::string_view text) {
  std::size_t at = 0;
  if (at < text.size() && (text[at] == '-' || text[at] == '+')) ++at;
  if (at < text.size() && text[at] == '.') {
    std::size_t digits = SkipDigits(text, at + 1);
    if (digits == at + 1) return false;
    at = digits;
  } else {
    std::size_t digits = SkipDigits(text, at);
    if (digits == at) return false;
    at = digits;
    if (at < text.size() && text[at] == '.') at = SkipDigits(text, at + 1);
  }
  if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
    ++at;
    if (at < text.size() && (text[at] == '-' || text[at] == '+')) ++at;
    std::size_t digits = SkipDigits(text, at);
    if (digits == at) return false;
    at = digits;
  }
  // Left-over text fails the match: "1.5." stops at offset 3 of 4.
  return at == text.size();
}

bool HasControl(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && c != '\t') || u == 0x7f;
  });
}

}  // namespace

std::string ShortTag(std::string_view tag) {
  if (tag.starts_with(kCorePrefix)) return "!!" + std::string(tag.substr(kCorePrefix.size()));
  return std::string(tag);
}

std::optional<bool> ParseBool(std::string_view text) {
  if (OneOf(text, {"true", "True", "TRUE", "y", "Y", "yes", "Yes", "YES", "on", "On", "ON"})) {
    return true;
  }
  if (OneOf(text, {"false", "False", "FALSE", "n", "N", "no", "No", "NO", "off", "Off", "OFF"})) {
    return false;
  }
  return std::nullopt;
}

std::optional<std::int64_t> ParseInt(std::string_view text) {
  std::string plain = WithoutUnderscores(text);
  std::string_view body = plain;
  bool negative = false;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  auto magnitude = ParseMagnitude(body);
  if (!magnitude) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    // The negative range reaches one further than the positive. For "-9223372036854775808" the
    // magnitude is kMax + 1, and 0 minus it wraps in unsigned arithmetic to the bits of the
    // smallest int64_t.
    if (*magnitude > kMax + 1) return std::nullopt;
    return static_cast<std::int64_t>(0 - *magnitude);
  }
  if (*magnitude > kMax) return std::nullopt;
  return static_cast<std::int64_t>(*magnitude);
}

// Strips only a plus. A minus stays in the text and fails as a non-digit, so "-1" gives no value.
std::optional<std::uint64_t> ParseUint(std::string_view text) {
  std::string plain = WithoutUnderscores(text);
  std::string_view body = plain;
  if (!body.empty() && body[0] == '+') body.remove_prefix(1);
  return ParseMagnitude(body);
}

std::optional<double> ParseFloat(std::string_view text) {
  if (OneOf(text, {".nan", ".NaN", ".NAN"})) return std::numeric_limits<double>::quiet_NaN();
  if (OneOf(text, {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF"})) {
    return std::numeric_limits<double>::infinity();
  }
  if (OneOf(text, {"-.inf", "-.Inf", "-.INF"})) return -std::numeric_limits<double>::infinity();
  std::string plain = WithoutUnderscores(text);
  // strtod alone would also take leading spaces, hex, "inf" and "nan", so the text must match the
  // decimal grammar first.
  if (!IsDecimalFloat(plain)) return std::nullopt;
  // strtod sets errno on a range error but does not reset it, so an older ERANGE would reject a
  // good number. "1e400" sets it and gives no value.
  errno = 0;
  char* end = nullptr;
  double value = std::strtod(plain.c_str(), &end);
  if (end != plain.c_str() + plain.size() || errno == ERANGE) return std::nullopt;
  return value;
}

std::string_view ResolvePlain(std::string_view text) {
  if (OneOf(text, {"", "~", "null", "Null", "NULL"})) return kNullTag;
  if (OneOf(text, {"true", "True", "TRUE", "false", "False", "FALSE"})) return kBoolTag;
  // ParseUint adds the values above the int64_t maximum. Integers go before floats because "123"
  // also fits the float grammar.
  if (ParseInt(text) || ParseUint(text)) return kIntTag;
  if (ParseFloat(text)) return kFloatTag;
  return kStrTag;
}

std::string ResolvedTag(const Node& node) {
  const Node& n = node.Resolved();
  if (!n.tag.empty()) return ShortTag(n.tag);
  switch (n.kind) {
    case Kind::kMapping: return std::string(kMapTag);
    case Kind::kSequence: return std::string(kSeqTag);
    case Kind::kNull: return std::string(kNullTag);
    default: break;
  }
  if (n.scalar_style != ScalarStyle::kPlain) return std::string(kStrTag);
  return std::string(ResolvePlain(n.value));
}

bool NeedsQuotes(std::string_view text, bool in_flow) {
  // Emptiness is tested first, since front() and back() need a character, here and further down.
  if (text.empty() || IsBlank(text.front()) || IsBlank(text.back())) return true;
  // "yes" resolves to a string, yet ParseBool reads it as true, so the old words are quoted as
  // well.
  if (ResolvePlain(text) != kStrTag || IsOldBool(text)) return true;
  if (text.find_first_of("\n\r") != std::string_view::npos || HasControl(text)) return true;
  if (std::string_view("-?:,[]{}#&*!|>'\"%@`").find(text.front()) != std::string_view::npos) {
    return true;
  }
  if (text.starts_with("---") || text.starts_with("...")) return true;
  if (text.find(": ") != std::string_view::npos || text.find(" #") != std::string_view::npos ||
      text.find(":\t") != std::string_view::npos || text.find("\t#") != std::string_view::npos ||
      text.back() == ':') {
    return true;
  }
  return in_flow && text.find_first_of(",[]{}") != std::string_view::npos;
}

std::string SingleQuote(std::string_view text) {
  // Single quotes can escape nothing but the quote itself, so line breaks and control characters
  // need the escapes of DoubleQuote.
  if (text.find_first_of("\n\r") != std::string_view::npos || HasControl(text)) {
    return DoubleQuote(text);
  }
  std::string out = "'";
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

std::string DoubleQuote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (u < 0x20 || u == 0x7f) out += fmt::format("\\x{:02x}", u);
        else out += c;
    }
  }
  return out + "\"";
}

std::string ScalarText(std::string_view text, bool in_flow) {
  if (!NeedsQuotes(text, in_flow)) return std::string(text);
  return SingleQuote(text);
}

}  // namespace trelm::yaml
