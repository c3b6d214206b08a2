/*
 * Turns the bytes of an HTTP answer into the numbers of its head, its full length or its body, or
 * into one error. Nothing is kept between calls: completeGuardianResponseLength and
 * guardianHTTPBody both parse the head anew through parseGuardianHTTPHead. The first tells whether
 * the answer has fully arrived, the second takes the body out of the received bytes. The order of
 * the checks decides which error is reported when several things are wrong: size, UTF-8, status
 * line, header lines, transfer coding, content type, length.
 */
#include "core/client/response_head.h"

#include <vector>

#include "base/utf8.h"

namespace trelm::menu {
namespace {

constexpr std::string_view kBlankLine = "\r\n\r\n";

// Empty text passes here; an answer that is only a blank line is refused later, by its status
// line.
bool ValidUtf8(std::string_view text) {
  while (!text.empty()) {
    const auto rune = base::DecodeRune(text);
    if (!rune) return false;
    text.remove_prefix(rune->width);
  }
  return true;
}

// White space as a header value is trimmed of: tabs and the Unicode space separators.
bool IsSpaceRune(char32_t rune) {
  return rune == U'\t' || rune == U' ' || rune == 0xA0 || rune == 0x1680 ||
         (rune >= 0x2000 && rune <= 0x200A) || rune == 0x202F || rune == 0x205F ||
         rune == 0x3000;
}

// The last rune of valid UTF-8 text, found by walking back over continuation bytes.
std::size_t LastRuneStart(std::string_view text) {
  // The text must not be empty, or size() - 1 would wrap around. For "2" followed by U+3000 (bytes
  // 32 E3 80 80) the walk starts at index 3 and stops at index 1, the lead byte E3.
  std::size_t start = text.size() - 1;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  return start;
}

std::string_view TrimSpaces(std::string_view text) {
  // Text of nothing but spaces is used up by this first loop, so the second one has nothing to do
  // and the result is empty.
  while (!text.empty()) {
    const auto rune = base::DecodeRune(text);
    if (!rune || !IsSpaceRune(rune->rune)) break;
    text.remove_prefix(rune->width);
  }
  while (!text.empty()) {
    const std::size_t start = LastRuneStart(text);
    const auto rune = base::DecodeRune(text.substr(start));
    if (!rune || !IsSpaceRune(rune->rune)) break;
    text.remove_suffix(text.size() - start);
  }
  return text;
}

bool IsTokenByte(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// A space is no token byte, so "Content-Length : 2" is refused for its name "Content-Length "
// instead of being trimmed into a match.
bool IsToken(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!IsTokenByte(c)) return false;
  }
  return true;
}

// Changes only A to Z and ignores the locale, so bytes of longer UTF-8 sequences stay as they are.
char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string LowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = LowerAscii(c);
  return out;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

// Gives at least one line: empty text yields a single empty one, so the caller may take front(). A
// lone "\r" or "\n" does not split and stays inside its line.
std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (;;) {
    const std::size_t end = text.find("\r\n");
    lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos) return lines;
    text.remove_prefix(end + 2);
  }
}

// The status line's code: "HTTP/1.0" or "HTTP/1.1", one space, three digits from 100 to 599;
// what follows another space is the reason phrase, ignored.
std::optional<int> StatusCodeOf(std::string_view line) {
  const std::size_t first_space = line.find(' ');
  if (first_space == std::string_view::npos) return std::nullopt;
  const std::string_view version = line.substr(0, first_space);
  if (version != "HTTP/1.0" && version != "HTTP/1.1") return std::nullopt;
  std::string_view code = line.substr(first_space + 1);
  // Without a second space find gives npos and the whole rest is the code. With two spaces after
  // the version the code is empty, and the size check refuses it.
  code = code.substr(0, code.find(' '));
  if (code.size() != 3) return std::nullopt;
  int value = 0;
  for (char c : code) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  // Three digits can still be too low: "099" gives 99.
  if (value < 100 || value > 599) return std::nullopt;
  return value;
}

// Only digits, and no more than the largest body the client takes.
std::optional<std::int64_t> ContentLengthOf(std::string_view value) {
  if (value.empty()) return std::nullopt;
  std::int64_t length = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    length = length * 10 + (c - '0');
    // Checking after each digit keeps the sum small: before the next step it is at most 1,048,576,
    // so times ten plus nine cannot overflow, however many digits follow. Leading zeros are
    // accepted.
    if (length > kGuardianMaxContentLength) return std::nullopt;
  }
  return length;
}

// The first non-empty piece before a ";", trimmed and lower-cased.
std::string MediaTypeOf(std::string_view value) {
  // Empty pieces are skipped, not taken as the type: ";charset=utf-8" gives "charset=utf-8", which
  // then fails the comparison with application/json.
  while (!value.empty()) {
    const std::size_t end = value.find(';');
    const std::string_view piece = value.substr(0, end);
    if (!piece.empty()) return LowerAscii(TrimSpaces(piece));
    if (end == std::string_view::npos) break;
    value.remove_prefix(end + 1);
  }
  return "";
}

// What the header lines have told so far. contentType is a view into the response bytes, so it is
// valid only as long as they are.
struct HeaderFacts {
  std::optional<std::string_view> contentType;
  std::optional<std::int64_t> contentLength;
  bool transferEncoding = false;
};

// One header line into `facts`; false when the line or the value is refused.
bool TakeHeader(std::string_view line, HeaderFacts& facts) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  const std::string_view name = line.substr(0, colon);
  if (!IsToken(name)) return false;
  const std::string_view value = TrimSpaces(line.substr(colon + 1));
  if (EqualsIgnoringCase(name, "Content-Type")) {
    // A second Content-Type is refused even when it is the same, while a repeated Content-Length
    // passes if both give the same number.
    if (facts.contentType) return false;
    facts.contentType = value;
  } else if (EqualsIgnoringCase(name, "Content-Length")) {
    const auto length = ContentLengthOf(value);
    if (!length || (facts.contentLength && *facts.contentLength != *length)) return false;
    facts.contentLength = length;
  } else if (EqualsIgnoringCase(name, "Transfer-Encoding")) {
    if (facts.transferEncoding) return false;
    // The value is not looked at: even "identity" counts as a transfer coding.
    facts.transferEncoding = true;
  }
  // Headers of other names are ignored, but only after their line has passed the colon and token
  // checks above.
  return true;
}

}  // namespace

GuardianResult<GuardianHTTPHead> parseGuardianHTTPHead(std::string_view response) {
  const std::size_t blank = response.find(kBlankLine);
  if (blank == std::string_view::npos) {
    // With no blank line in sight, the size tells an unfinished head from one that can no longer
    // fit the limit.
    return GuardianFailure(response.size() >= kGuardianMaxHeadBytes
                               ? GuardianClientError::responseTooLarge()
                               : GuardianClientError::invalidResponse());
  }
  const std::size_t header_length = blank + kBlankLine.size();
  if (header_length > kGuardianMaxHeadBytes) {
    return GuardianFailure(GuardianClientError::responseTooLarge());
  }
  // The blank line is left out, since SplitLines would make empty lines of it and TakeHeader
  // refuses an empty line.
  const std::string_view text = response.substr(0, blank);
  if (!ValidUtf8(text)) return GuardianFailure(GuardianClientError::invalidResponse());
  const std::vector<std::string_view> lines = SplitLines(text);
  const auto status_code = StatusCodeOf(lines.front());
  if (!status_code) return GuardianFailure(GuardianClientError::invalidResponse());

  HeaderFacts facts;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (!TakeHeader(lines[i], facts)) return GuardianFailure(GuardianClientError::invalidResponse());
  }
  // Comes before the content type check, so a chunked answer without a Content-Type is an invalid
  // response, not a content type error.
  if (facts.transferEncoding) return GuardianFailure(GuardianClientError::invalidResponse());
  if (!facts.contentType || MediaTypeOf(*facts.contentType) != "application/json") {
    return GuardianFailure(GuardianClientError::contentType());
  }
  // A missing length is reported only after the content type has passed; a malformed one has
  // already ended the loop above.
  if (!facts.contentLength) return GuardianFailure(GuardianClientError::invalidResponse());
  return GuardianHTTPHead{.statusCode = *status_code,
                          .contentLength = *facts.contentLength,
                          .headerLength = header_length};
}

GuardianResult<std::optional<std::size_t>> completeGuardianResponseLength(
    std::string_view response) {
  // parseGuardianHTTPHead treats a missing blank line as an error, while here it just means more
  // bytes are needed, so it is asked only once the blank line is there.
  if (response.find(kBlankLine) == std::string_view::npos) return std::optional<std::size_t>{};
  auto head = parseGuardianHTTPHead(response);
  if (!head) return GuardianFailure(head.error());
  // The length lies between 0 and 1,048,576, so the cast keeps its value and the sum cannot
  // overflow.
  const std::size_t complete = head->headerLength + static_cast<std::size_t>(head->contentLength);
  if (response.size() < complete) return std::optional<std::size_t>{};
  return std::optional<std::size_t>{complete};
}

GuardianResult<std::string> guardianHTTPBody(std::string_view response, int expected_status) {
  auto head = parseGuardianHTTPHead(response);
  if (!head) return GuardianFailure(head.error());
  const std::string_view body = response.substr(head->headerLength);
  if (head->statusCode == expected_status) {
    // Both a short body and extra bytes are refused: with a length of 2, neither "{" nor "{} "
    // passes.
    if (body.size() != static_cast<std::size_t>(head->contentLength)) {
      return GuardianFailure(GuardianClientError::invalidResponse());
    }
    return std::string(body);
  }
  // The length goes along with the body, and a mismatch does not hide the status here: the error
  // still carries it, only without a code.
  return GuardianFailure(
      GuardianClientError::status(head->statusCode, guardianFailureCode(body, head->contentLength)));
}

}  // namespace trelm::menu
