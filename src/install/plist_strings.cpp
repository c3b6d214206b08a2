/*
 * Pulls the text of string elements out of a property list with a small XML scanner, without
 * building a tree. Tokens moves one position through the text, choosing between markup and
 * character data by whether the next character is an opening angle bracket, and keeps the stack of
 * open elements. The scan ends at the first malformed token, and values found before it are still
 * returned. launchdExecStartCmd uses that flat list to find the string that follows a known
 * executable.
 */
#include "install/plist_strings.h"

#include <optional>

#include "base/utf8.h"
#include "install/guardian_unit.h"

namespace trelm::install {
namespace {

// Deeper nesting than any property list has ends the scan, so hostile input cannot grow the
// stack without bound.
constexpr std::size_t kMaxDepth = 256;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A name is defined by the characters that end it, so any other byte counts, including colons and
// non-ASCII bytes.
bool isNameChar(char c) {
  return !isSpace(c) && c != '<' && c != '>' && c != '/' && c != '=' && c != '?' && c != '!' &&
         c != '"' && c != '\'' && c != '&';
}

// Takes the text between the ampersand and the semicolon. For #x41 the digits 41 give 4 * 16 + 1 =
// 65, the letter A. The x must be lower case, since a capital X is read as a digit and fails.
std::optional<std::string> decodeEntity(std::string_view name) {
  if (name == "amp") return "&";
  if (name == "lt") return "<";
  if (name == "gt") return ">";
  if (name == "quot") return "\"";
  if (name == "apos") return "'";
  if (name.size() < 2 || name[0] != '#') return std::nullopt;
  const bool hex = name[1] == 'x';
  const std::string_view digits = name.substr(hex ? 2 : 1);
  // Eight hex digits reach at most 0xFFFFFFFF, so the sum below cannot overflow 32 bits.
  if (digits.empty() || digits.size() > 8) return std::nullopt;
  char32_t rune = 0;
  for (const char c : digits) {
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (hex && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (hex && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0) return std::nullopt;
    rune = rune * (hex ? 16 : 10) + static_cast<char32_t>(digit);
  }
  // Zero, values past the end of Unicode and surrogate halves are not characters that may be
  // encoded as UTF-8 here.
  if (rune == 0 || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return std::nullopt;
  std::string out;
  base::AppendUtf8(out, rune);
  return out;
}

// A cursor over the text: each read either consumes a whole token or reports failure.
class Tokens {
 public:
  explicit Tokens(std::string_view text) : text_(text) {}

  // The values are moved out, so a Tokens object serves for one call.
  std::vector<std::string> StringValues() {
    while (pos_ < text_.size()) {
      const bool read = text_[pos_] == '<' ? Markup() : CharData();
      if (!read) break;
    }
    return std::move(values_);
  }

 private:
  bool CharData() {
    std::string data;
    while (pos_ < text_.size() && text_[pos_] != '<') {
      if (text_[pos_] != '&') {
        data += text_[pos_++];
        continue;
      }
      const std::size_t end = text_.find(';', pos_);
      if (end == std::string_view::npos) return false;
      auto decoded = decodeEntity(text_.substr(pos_ + 1, end - pos_ - 1));
      // A bad entity drops the whole run of text read so far, not just the entity, and ends the
      // scan.
      if (!decoded) return false;
      data += *decoded;
      pos_ = end + 1;
    }
    Collect(std::move(data));
    return true;
  }

  bool Markup() {
    const std::string_view rest = text_.substr(pos_);
    // The longer prefixes must be tested before the plain declaration prefix, which comments and
    // CDATA sections also start with.
    if (rest.starts_with("<?")) return SkipPast("?>");
    if (rest.starts_with("<!--")) return SkipPast("-->");
    if (rest.starts_with("<![CDATA[")) return CData();
    if (rest.starts_with("<!")) return Directive();
    if (rest.starts_with("</")) return EndElement();
    return StartElement();
  }

  bool SkipPast(std::string_view end) {
    // The search begins two characters in, so the question mark that opens an instruction cannot
    // also serve as the one that closes it.
    const std::size_t found = text_.find(end, pos_ + 2);
    if (found == std::string_view::npos) return false;
    pos_ = found + end.size();
    return true;
  }

  bool CData() {
    // Nine is the length of the CDATA opening. The content is taken as it stands, with no entity
    // decoding, and is collected apart from any text beside it.
    const std::size_t start = pos_ + 9;
    const std::size_t end = text_.find("]]>", start);
    if (end == std::string_view::npos) return false;
    Collect(std::string(text_.substr(start, end - start)));
    pos_ = end + 3;
    return true;
  }

  // <!DOCTYPE ...>: nested angle brackets and quoted texts may hold '>'.
  bool Directive() {
    // With one declaration nested inside, its opening bracket raises depth to 1 and its closing
    // bracket lowers it to 0. The next closing bracket meets depth 0 and ends the directive.
    // Brackets inside quotes are not counted.
    int depth = 0;
    char quote = 0;
    for (pos_ += 2; pos_ < text_.size(); ++pos_) {
      const char c = text_[pos_];
      if (quote != 0) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '<') {
        ++depth;
      } else if (c == '>' && depth-- == 0) {
        ++pos_;
        return true;
      }
    }
    return false;
  }

  std::string_view Name() {
    const std::size_t start = pos_;
    while (pos_ < text_.size() && isNameChar(text_[pos_])) ++pos_;
    return text_.substr(start, pos_ - start);
  }

  void SkipSpace() {
    while (pos_ < text_.size() && isSpace(text_[pos_])) ++pos_;
  }

  bool Expect(char c) {
    if (pos_ >= text_.size() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }

  bool EndElement() {
    pos_ += 2;
    const std::string_view name = Name();
    SkipSpace();
    // The closing name must match the innermost open element, so overlapping or surplus end tags
    // stop the scan.
    if (!Expect('>') || open_.empty() || open_.back() != name) return false;
    open_.pop_back();
    if (name == "string") collecting_ = false;
    return true;
  }

  bool Attribute() {
    if (Name().empty()) return false;
    SkipSpace();
    if (!Expect('=')) return false;
    SkipSpace();
    if (pos_ >= text_.size() || (text_[pos_] != '"' && text_[pos_] != '\'')) return false;
    // The value ends at the same kind of quote that opened it, so the other kind may appear
    // inside. Values are skipped, not kept.
    const std::size_t end = text_.find(text_[pos_], pos_ + 1);
    if (end == std::string_view::npos) return false;
    pos_ = end + 1;
    return true;
  }

  bool StartElement() {
    ++pos_;
    const std::string_view name = Name();
    if (name.empty() || open_.size() >= kMaxDepth) return false;
    while (true) {
      SkipSpace();
      if (pos_ >= text_.size()) return false;
      if (text_[pos_] == '>' || text_[pos_] == '/') break;
      if (!Attribute()) return false;
    }
    const bool empty = text_[pos_] == '/';
    if (empty && !(Expect('/') && Expect('>'))) return false;
    if (!empty) ++pos_;
    // Any start tag resets this flag, so text that follows a child element inside a string is not
    // collected.
    collecting_ = name == "string" && !empty;
    if (!empty) open_.emplace_back(name);
    return true;
  }

  void Collect(std::string data) {
    // Empty strings leave no value, so positions in the result count only the non-empty ones.
    if (collecting_ && !data.empty()) values_.push_back(std::move(data));
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  bool collecting_ = false;
  // These names are views into the scanned text, which must outlive the scan; the returned values
  // are copies.
  std::vector<std::string_view> open_;
  std::vector<std::string> values_;
};

}  // namespace

std::vector<std::string> plistStringValues(std::string_view text) {
  return Tokens(text).StringValues();
}

// Returns the value right after the first match, or an empty string when there is no match or
// nothing follows it. Writing the bound as i + 1 also keeps an empty list from wrapping below
// zero.
std::string launchdExecStartCmd(std::string_view text) {
  const auto values = plistStringValues(text);
  for (std::size_t i = 0; i + 1 < values.size(); ++i) {
    if (values[i] == kLegacyExecutable) return values[i + 1];
  }
  return {};
}

}  // namespace trelm::install
