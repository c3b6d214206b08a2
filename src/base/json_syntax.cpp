/*
 * Checks JSON syntax and finds where a value ends, without building a tree. A Scanner feeds the
 * text byte by byte to its current state, a member function held in step_, while a stack records
 * the open containers and what each expects next. Scan stops at the first error, or in first-value
 * mode as soon as the value is complete. CheckSyntax and FirstValueLength each use a new Scanner,
 * because its state isn't reset between texts.
 */
#include "base/json_syntax.h"

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/quote.h"

namespace trelm::base::json {
namespace {

bool IsSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool IsHex(unsigned char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A byte-at-a-time state machine: each state handles one byte and picks the next
// state, so the error names exactly the byte and the context where the text broke.
class Scanner {
 public:
  // kWhole demands that nothing but white space follows the value, and kFirstValue ignores what
  // comes after it.
  enum class Mode { kWhole, kFirstValue };

  Scanner(Mode mode, std::size_t max_depth) : mode_(mode), max_depth_(max_depth) {}

  // The length of the text's first value (the whole text when only white space follows it).
  Result<std::size_t> Scan(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      (this->*step_)(static_cast<unsigned char>(text[i]));
      if (error_) return Fail(Error(*error_));
      // A closing bracket belongs to its value, but a number is known to be over just at the byte
      // after it. So "{}x" ends at index 1 and gives 2, and "12,x" ends at index 2 and gives 2 as
      // well.
      if (mode_ == Mode::kFirstValue && end_top_) return ended_before_byte_ ? i : i + 1;
    }
    if (auto ended = AtEnd(); !ended) return Fail(ended.error());
    return text.size();
  }

 private:
  // Tells EndValue what has just been read: a key, a member's value or an array element.
  enum class Container { kObjectKey, kObjectValue, kArrayValue };
  using Step = void (Scanner::*)(unsigned char);

  Status AtEnd() {
    // The space completes "12" and changes nothing in "[1", which is then reported as unfinished.
    // In "tru" it is a wrong letter, so the error names ' '.
    if (!end_top_) (this->*step_)(' ');  // a number ends at the end of the input
    if (error_) return Fail(Error(*error_));
    if (!end_top_) return Fail(Error("unexpected end of JSON input"));
    return Ok();
  }

  // The byte is quoted as the code point of the same number: 0xc3 reads 'Ã'.
  void Fault(unsigned char c, std::string_view context) {
    // Parking the machine in Failed keeps a first error from being overwritten.
    step_ = &Scanner::Failed;
    error_ = fmt::format("invalid character {} {}", QuoteRune(c), context);
  }
  void Failed(unsigned char) {}

  void Push(unsigned char c, Container container) {
    stack_.push_back(container);
    // The container is pushed before the test, so a limit of 3 admits three open containers and
    // faults on the fourth.
    if (stack_.size() > max_depth_) Fault(c, "exceeded max depth");
  }
  void Pop() {
    stack_.pop_back();
    if (stack_.empty()) {
      step_ = &Scanner::EndTop;
      end_top_ = true;
    } else {
      // The closed container is now a finished value of its parent, which decides what may follow.
      step_ = &Scanner::EndValue;
    }
  }

  void BeginValueOrEmpty(unsigned char c) {
    if (IsSpace(c)) return;
    // An empty array may close here, right after '['. After a comma the state is BeginValue, so
    // "[1,]" is a fault.
    if (c == ']') return EndValue(c);
    BeginValue(c);
  }
  void BeginValue(unsigned char c) {
    if (IsSpace(c)) return;
    switch (c) {
      case '{':
        // The state must be set before Push, because a depth fault there replaces it with Failed.
        step_ = &Scanner::BeginStringOrEmpty;
        return Push(c, Container::kObjectKey);
      case '[':
        step_ = &Scanner::BeginValueOrEmpty;
        return Push(c, Container::kArrayValue);
      case '"': step_ = &Scanner::InString; return;
      case '-': step_ = &Scanner::Negative; return;
      case '0': step_ = &Scanner::Zero; return;
      case 't': step_ = &Scanner::T; return;
      case 'f': step_ = &Scanner::F; return;
      case 'n': step_ = &Scanner::N; return;
      default: break;
    }
    if (c >= '1' && c <= '9') {
      step_ = &Scanner::NonZero;
      return;
    }
    Fault(c, "looking for beginning of value");
  }
  void BeginStringOrEmpty(unsigned char c) {
    if (IsSpace(c)) return;
    if (c == '}') {
      // EndValue accepts '}' after a member's value and not after a key, so the empty object is
      // marked as if a member had just ended.
      stack_.back() = Container::kObjectValue;
      return EndValue(c);
    }
    BeginString(c);
  }
  void BeginString(unsigned char c) {
    if (IsSpace(c)) return;
    if (c == '"') {
      step_ = &Scanner::InString;
      return;
    }
    Fault(c, "looking for beginning of object key string");
  }
  void EndValue(unsigned char c) {
    if (stack_.empty()) {
      // A top-level text, number or literal ends at the byte after it.
      step_ = &Scanner::EndTop;
      end_top_ = true;
      ended_before_byte_ = true;
      // The byte belongs to whatever follows the value, so it isn't judged in this mode.
      if (mode_ == Mode::kFirstValue) return;
      return EndTop(c);
    }
    // Numbers call this function directly from their own states. Without this line a space in "[1
    // 2]" would leave the number state active and the 2 would be taken as another digit.
    step_ = &Scanner::EndValue;
    if (IsSpace(c)) return;
    switch (stack_.back()) {
      case Container::kObjectKey:
        if (c == ':') {
          stack_.back() = Container::kObjectValue;
          step_ = &Scanner::BeginValue;
          return;
        }
        return Fault(c, "after object key");
      case Container::kObjectValue:
        if (c == ',') {
          stack_.back() = Container::kObjectKey;
          step_ = &Scanner::BeginString;
          return;
        }
        if (c == '}') return Pop();
        return Fault(c, "after object key:value pair");
      case Container::kArrayValue:
        if (c == ',') {
          step_ = &Scanner::BeginValue;
          return;
        }
        if (c == ']') return Pop();
        return Fault(c, "after array element");
    }
  }
  void EndTop(unsigned char c) {
    if (!IsSpace(c)) Fault(c, "after top-level value");
  }

  void InString(unsigned char c) {
    if (c == '"') {
      step_ = &Scanner::EndValue;
    } else if (c == '\\') {
      step_ = &Scanner::InStringEscape;
    } else if (c < 0x20) {
      Fault(c, "in string literal");
    }
  }
  void InStringEscape(unsigned char c) {
    switch (c) {
      case 'b': case 'f': case 'n': case 'r': case 't': case '\\': case '/': case '"':
        step_ = &Scanner::InString;
        return;
      case 'u':
        hex_left_ = 4;
        step_ = &Scanner::InStringHex;
        return;
      default:
        Fault(c, "in string escape code");
    }
  }
  void InStringHex(unsigned char c) {
    if (!IsHex(c)) return Fault(c, "in \\u hexadecimal character escape");
    // Four hex digits are enough, and surrogate halves aren't matched up.
    if (--hex_left_ == 0) step_ = &Scanner::InString;
  }

  void Negative(unsigned char c) {
    if (c == '0') {
      step_ = &Scanner::Zero;
    } else if (c >= '1' && c <= '9') {
      step_ = &Scanner::NonZero;
    } else {
      Fault(c, "in numeric literal");
    }
  }
  void NonZero(unsigned char c) {
    if (IsDigit(c)) return;
    // Once the digits stop, a number may go on just as it may after a lone zero: point, exponent
    // or end.
    Zero(c);
  }
  void Zero(unsigned char c) {
    if (c == '.') {
      step_ = &Scanner::Dot;
    } else if (c == 'e' || c == 'E') {
      step_ = &Scanner::Exponent;
    } else {
      // A digit after a leading zero lands here too, so "01" fails as a stray byte after the
      // value.
      EndValue(c);
    }
  }
  void Dot(unsigned char c) {
    // At least one digit must follow the point, so "1." and "1.e5" fail.
    if (!IsDigit(c)) return Fault(c, "after decimal point in numeric literal");
    step_ = &Scanner::Fraction;
  }
  void Fraction(unsigned char c) {
    if (IsDigit(c)) return;
    if (c == 'e' || c == 'E') {
      step_ = &Scanner::Exponent;
      return;
    }
    EndValue(c);
  }
  void Exponent(unsigned char c) {
    if (c == '+' || c == '-') {
      step_ = &Scanner::ExponentSign;
      return;
    }
    // The sign is optional, and without one this same byte must already be the first exponent
    // digit.
    ExponentSign(c);
  }
  void ExponentSign(unsigned char c) {
    if (!IsDigit(c)) return Fault(c, "in exponent of numeric literal");
    step_ = &Scanner::ExponentDigits;
  }
  void ExponentDigits(unsigned char c) {
    if (IsDigit(c)) return;
    EndValue(c);
  }

  // Literals: each state expects one letter of "true", "false" or "null".
  void Literal(unsigned char c, char want, std::string_view context, Step next) {
    if (c != static_cast<unsigned char>(want)) {
      return Fault(c, fmt::format("{} (expecting '{}')", context, want));
    }
    // The last letter leads to EndValue, so "truex" is faulted for the byte after the literal.
    step_ = next;
  }
  // The state names spell the letters read so far, and the first letter was taken by BeginValue.
  void T(unsigned char c) { Literal(c, 'r', "in literal true", &Scanner::Tr); }
  void Tr(unsigned char c) { Literal(c, 'u', "in literal true", &Scanner::Tru); }
  void Tru(unsigned char c) { Literal(c, 'e', "in literal true", &Scanner::EndValue); }
  void F(unsigned char c) { Literal(c, 'a', "in literal false", &Scanner::Fa); }
  void Fa(unsigned char c) { Literal(c, 'l', "in literal false", &Scanner::Fal); }
  void Fal(unsigned char c) { Literal(c, 's', "in literal false", &Scanner::Fals); }
  void Fals(unsigned char c) { Literal(c, 'e', "in literal false", &Scanner::EndValue); }
  void N(unsigned char c) { Literal(c, 'u', "in literal null", &Scanner::Nu); }
  void Nu(unsigned char c) { Literal(c, 'l', "in literal null", &Scanner::Nul); }
  void Nul(unsigned char c) { Literal(c, 'l', "in literal null", &Scanner::EndValue); }

  const Mode mode_;
  const std::size_t max_depth_;
  Step step_ = &Scanner::BeginValue;
  // Empty while a top-level value is being read, which is how EndValue tells a top-level number or
  // string from a nested one.
  std::vector<Container> stack_;
  bool end_top_ = false;
  // Set when the value was ended by the byte after it, so that Scan leaves this byte out of the
  // length.
  bool ended_before_byte_ = false;
  int hex_left_ = 0;
  std::optional<std::string> error_;
};

}  // namespace

Status CheckSyntax(std::string_view text, std::size_t max_depth) {
  auto scanned = Scanner(Scanner::Mode::kWhole, max_depth).Scan(text);
  if (!scanned) return Fail(scanned.error());
  return Ok();
}

Result<std::size_t> FirstValueLength(std::string_view text, std::size_t max_depth) {
  // Leading white space counts towards the length, so callers that want the bare value skip it
  // first.
  return Scanner(Scanner::Mode::kFirstValue, max_depth).Scan(text);
}

}  // namespace trelm::base::json
