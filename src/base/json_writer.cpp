/*
 * Turns a value tree into text in one recursive walk that appends to a single buffer, then, when
 * an indent or prefix is set, lays that compact text out in a second pass over its characters.
 * Keys and string values share one escaping routine, while raw JSON has its own, which leaves the
 * escapes already in it alone. The second pass relies on the first having left no whitespace
 * outside strings. A non-finite float ends the walk, and the partly filled buffer is dropped.
 */
#include "base/json_writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <system_error>
#include <vector>

namespace trelm::base::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendHexEscape(std::string& out, unsigned char c) {
  out += "\\u00";
  out += kHex[c >> 4];
  out += kHex[c & 0xf];
}

// Length of the valid UTF-8 sequence at the start of s, or 0 when it is invalid
// (overlong forms, surrogates and code points above U+10FFFF are invalid).
std::size_t ValidRuneLength(std::string_view s) {
  // Reads byte 0 unconditionally, so s must not be empty. The cast matters where char is signed:
  // 0xc2 would otherwise be negative and miss the ranges below.
  const auto byte = [&s](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char first = byte(0);
  std::size_t size = 0;
  // The range allowed for the second byte, narrowed below for four lead bytes; later bytes take
  // the full 0x80 to 0xbf.
  unsigned char low = 0x80;
  unsigned char high = 0xbf;
  if (first >= 0xc2 && first <= 0xdf) {
    size = 2;
  } else if (first >= 0xe0 && first <= 0xef) {
    size = 3;
    // After 0xe0 a second byte below 0xa0 would be an overlong form; after 0xed one above 0x9f
    // would be a surrogate, as ed a0 80 is U+D800.
    if (first == 0xe0) low = 0xa0;
    if (first == 0xed) high = 0x9f;
  } else if (first >= 0xf0 && first <= 0xf4) {
    size = 4;
    // f0 90 80 80 is U+10000, the first code point that needs four bytes, and f4 8f bf bf is
    // U+10FFFF, the last one.
    if (first == 0xf0) low = 0x90;
    if (first == 0xf4) high = 0x8f;
  } else {
    return 0;
  }
  // The size test must come first, as it keeps byte(1) from reading past a truncated sequence.
  if (s.size() < size || byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < size; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xbf) return 0;
  }
  return size;
}

bool IsLineOrParagraphSeparator(std::string_view rune) {
  return rune == "\u2028" || rune == "\u2029";
}

void AppendString(std::string& out, std::string_view text, bool escape_html) {
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      const bool html = c == '<' || c == '>' || c == '&';
      if (c >= 0x20 && c != '"' && c != '\\' && !(html && escape_html)) {
        out += static_cast<char>(c);
      } else {
        switch (c) {
          case '"': out += "\\\""; break;
          case '\\': out += "\\\\"; break;
          case '\b': out += "\\b"; break;
          case '\f': out += "\\f"; break;
          case '\n': out += "\\n"; break;
          case '\r': out += "\\r"; break;
          case '\t': out += "\\t"; break;
          default: AppendHexEscape(out, c);
        }
      }
      ++i;
      continue;
    }
    const std::size_t size = ValidRuneLength(text.substr(i));
    if (size == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    const std::string_view rune = text.substr(i, size);
    // Escaped whatever escape_html says, unlike in AppendCompact, where the option decides.
    if (IsLineOrParagraphSeparator(rune)) {
      out += rune == "\u2028" ? "\\u2028" : "\\u2029";
    } else {
      out += rune;
    }
    i += size;
  }
  out += '"';
}

// Raw JSON without insignificant whitespace, escaped as the options ask.
void AppendCompact(std::string& out, std::string_view raw, bool escape_html) {
  // The scan tracks only strings and backslashes and checks no syntax; it depends on RawJson::Of
  // having accepted the text.
  bool in_string = false;
  bool escaped = false;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const auto c = static_cast<unsigned char>(raw[i]);
    if (!in_string) {
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
      in_string = c == '"';
      out += static_cast<char>(c);
      continue;
    }
    if (escaped) {
      escaped = false;
    } else if (c == '\\') {
      escaped = true;
    } else if (c == '"') {
      in_string = false;
    } else if (escape_html && (c == '<' || c == '>' || c == '&')) {
      AppendHexEscape(out, c);
      continue;
    } else if (escape_html && IsLineOrParagraphSeparator(raw.substr(i, 3))) {
      // The two separators are e2 80 a8 and e2 80 a9, so the third byte tells them apart. It is in
      // range because the three-byte comparison has just matched.
      out += raw[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      // Skips two bytes; the loop's own increment skips the third.
      i += 2;
      continue;
    }
    out += static_cast<char>(c);
  }
}

// Good for one value: Take moves the buffer out. The options are held by reference and must
// outlive the encoder.
class Encoder {
 public:
  explicit Encoder(const EncodeOptions& options) : options_(options) {}

  Status Write(const Value& value) {
    // The variant's type picks the WriteData overload; arrays and objects call Write again for
    // their elements, so recursion is as deep as the tree.
    return std::visit([this](const auto& data) { return WriteData(data); }, value.data());
  }
  std::string Take() { return std::move(out_); }

 private:
  Status WriteData(std::nullptr_t) { return Append("null"); }
  Status WriteData(bool b) { return Append(b ? "true" : "false"); }
  Status WriteData(std::int64_t n) { return Append(std::to_string(n)); }
  Status WriteData(std::uint64_t n) { return Append(std::to_string(n)); }
  Status WriteData(double d) {
    if (std::isnan(d)) return Fail(Error("json: unsupported value: NaN"));
    if (std::isinf(d)) return Fail(Error(d > 0 ? "json: unsupported value: +Inf"
                                               : "json: unsupported value: -Inf"));
    return Append(FormatFloat(d));
  }
  Status WriteData(const std::string& s) {
    AppendString(out_, s, options_.escape_html);
    return Ok();
  }
  Status WriteData(const RawJson& raw) {
    AppendCompact(out_, raw.text(), options_.escape_html);
    return Ok();
  }
  Status WriteData(const Array& items) {
    out_ += '[';
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i > 0) out_ += ',';
      if (auto written = Write(items[i]); !written) return written;
    }
    out_ += ']';
    return Ok();
  }
  Status WriteData(const Object& object) {
    // Pointers are sorted instead of members, which leaves the const object untouched and copies
    // no values.
    std::vector<const Member*> members;
    members.reserve(object.members().size());
    for (const Member& member : object.members()) members.push_back(&member);
    if (options_.sort_keys || object.order() == Object::Order::kSorted) {
      // std::string compares bytes as unsigned, so "B", "_", "a" and "é" come in that order. Add
      // keeps keys unique, so the unstable sort has no ties to reorder.
      std::ranges::sort(members, {}, &Member::key);
    }
    out_ += '{';
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (i > 0) out_ += ',';
      AppendString(out_, members[i]->key, options_.escape_html);
      out_ += ':';
      if (auto written = Write(members[i]->value); !written) return written;
    }
    out_ += '}';
    return Ok();
  }
  Status Append(std::string_view text) {
    out_ += text;
    return Ok();
  }

  const EncodeOptions& options_;
  std::string out_;
};

void AppendNewline(std::string& out, const EncodeOptions& options, int depth) {
  out += '\n';
  out += options.prefix;
  for (int i = 0; i < depth; ++i) out += options.indent;
}

// Compact JSON laid out one element per line; empty objects and arrays stay "{}"
// and "[]".
std::string Indent(std::string_view compact, const EncodeOptions& options) {
  std::string out;
  bool in_string = false;
  bool escaped = false;
  // Set by an opening bracket and resolved by the next character: a closing bracket means the
  // container is empty and stays on one line, anything else starts the first indented line.
  bool need_indent = false;
  int depth = 0;
  for (char c : compact) {
    if (in_string) {
      out += c;
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (need_indent && c != '}' && c != ']') {
      need_indent = false;
      // Depth grows here and not at the bracket, so an empty container never changes it. In
      // {"a":[]} it becomes 1 at the first quote, [] leaves it there, and the final } brings it
      // back to 0.
      AppendNewline(out, options, ++depth);
    }
    switch (c) {
      case '{':
      case '[':
        need_indent = true;
        out += c;
        break;
      case ',':
        out += c;
        AppendNewline(out, options, depth);
        break;
      case ':':
        out += ": ";
        break;
      case '}':
      case ']':
        if (need_indent) {
          need_indent = false;
        } else {
          AppendNewline(out, options, --depth);
        }
        out += c;
        break;
      default:
        // Digits, literals and opening quotes arrive here; a quote switches to copying, so
        // brackets and commas inside strings cause no line breaks.
        in_string = c == '"';
        out += c;
    }
  }
  return out;
}

}  // namespace

// Requires a finite d, which WriteData ensures before calling. The digits come from the shortest
// scientific form, and the plain form only moves the decimal point.
std::string FormatFloat(double d) {
  const double magnitude = std::fabs(d);
  // Zero is excluded so that it takes the plain path as 0 or -0.
  const bool exponent_form = magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21);
  // The longest shortest form of a double, such as -1.7976931348623157e+308, has 24 characters.
  char buffer[64];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, d,
                                       std::chars_format::scientific);
  std::string scientific(buffer, end);
  const std::size_t e = scientific.find('e');
  if (exponent_form) {
    // The encoder drops the leading zero of a one-digit negative exponent: 1e-7.
    if (scientific.size() - e == 4 && scientific[e + 1] == '-' && scientific[e + 2] == '0') {
      // to_chars writes at least two exponent digits, so 1e-07 becomes 1e-7, while 1e-10 fails the
      // test for '0' and stays.
      scientific.erase(e + 2, 1);
    }
    return scientific;
  }
  // Shortest digits and the place of the decimal point, laid out without exponent.
  std::string out;
  std::string digits;
  for (std::size_t i = 0; i < e; ++i) {
    if (scientific[i] == '-') {
      out += '-';
    } else if (scientific[i] != '.') {
      digits += scientific[i];
    }
  }
  // The number of digits before the decimal point, zero or negative for values below 1:
  // 1.23456789e+05 gives 6, hence 123456.789.
  const int point = std::stoi(scientific.substr(e + 1)) + 1;
  const int count = static_cast<int>(digits.size());
  if (point > 0) {
    out.append(digits, 0, static_cast<std::size_t>(std::min(count, point)));
    // Pads when the digits run out before the point: 1e20 has one digit and point 21, so 20 zeros
    // follow.
    out.append(static_cast<std::size_t>(std::max(0, point - count)), '0');
  } else {
    out += '0';
  }
  if (count > point) {
    out += '.';
    // Negative positions are the zeros after the point: 1.234e-06 has point -5, so five zeros come
    // before 1234, giving 0.000001234.
    for (int j = point; j < count; ++j) out += j < 0 ? '0' : digits[static_cast<std::size_t>(j)];
  }
  return out;
}

std::string QuoteString(std::string_view text, bool escape_html) {
  std::string out;
  AppendString(out, text, escape_html);
  return out;
}

Result<std::string> Encode(const Value& value, const EncodeOptions& options) {
  Encoder encoder(options);
  if (auto written = encoder.Write(value); !written) return Fail(written.error());
  std::string out = encoder.Take();
  // A prefix alone is enough to break lines. The first line gets no prefix, since one is written
  // only after a line break.
  if (!options.indent.empty() || !options.prefix.empty()) out = Indent(out, options);
  // Added after the layout, so no prefix or indent follows the final line feed.
  if (options.trailing_newline) out += '\n';
  return out;
}

}  // namespace trelm::base::json
