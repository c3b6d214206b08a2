/*
 * Cuts the top-level members out of a JSON object without re-serialising their values.
 * ObjectMemberSpans first checks the whole text, then a MemberWalker moves one position forward
 * through it and lets FirstValueLength find where each key and value ends. That first check is
 * what allows the walker to skip most checks of its own. The values are views, so the text must
 * outlive them.
 */
#include "base/json_spans.h"

#include <nlohmann/json.hpp>

namespace trelm::base::json {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Walks a text already known to be one valid JSON value.
class MemberWalker {
 public:
  MemberWalker(std::string_view text, std::size_t max_depth) : text_(text), max_depth_(max_depth) {}

  Result<std::vector<MemberSpan>> Walk() {
    SkipSpace();
    if (!Take('{')) return Fail(Error("json: text is not an object"));
    std::vector<MemberSpan> members;
    SkipSpace();
    // The empty object is dealt with here because the loop below expects a key straight away.
    if (Take('}')) return members;
    do {
      auto member = NextMember();
      if (!member) return Fail(member.error());
      members.push_back(std::move(*member));
      SkipSpace();
    } while (Take(','));
    return members;
  }

 private:
  Result<MemberSpan> NextMember() {
    // A key is itself a JSON string, so the value scanner finds its end, escaped quotes included.
    auto key_text = NextValue(max_depth_);
    if (!key_text) return Fail(key_text.error());
    MemberSpan member;
    member.key = DecodeKey(*key_text);
    SkipSpace();
    Take(':');
    auto value = NextValue(max_depth_);
    if (!value) return Fail(value.error());
    member.value = *value;
    return member;
  }

  // A key that is not valid UTF-8 keeps its raw bytes: it names no member anyone looks for.
  static std::string DecodeKey(std::string_view quoted) {
    try {
      return nlohmann::json::parse(quoted).get<std::string>();
    } catch (const nlohmann::json::exception&) {
      return std::string(quoted.substr(1, quoted.size() - 2));
    }
  }

  Result<std::string_view> NextValue(std::size_t depth) {
    SkipSpace();
    // The whole text passed the syntax check with this depth, so no value fails here.
    auto length = FirstValueLength(text_.substr(pos_), depth);
    if (!length) return Fail(length.error());
    const std::string_view value = text_.substr(pos_, *length);
    pos_ += *length;
    return value;
  }

  void SkipSpace() {
    while (pos_ < text_.size() && IsSpace(text_[pos_])) ++pos_;
  }
  bool Take(char c) {
    if (pos_ >= text_.size() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }

  std::string_view text_;
  std::size_t max_depth_;
  std::size_t pos_ = 0;
};

}  // namespace

Result<std::vector<MemberSpan>> ObjectMemberSpans(std::string_view text, std::size_t max_depth) {
  // Broken text reports its syntax error, and text that is valid but no object fails later, in
  // Walk.
  if (auto syntax = CheckSyntax(text, max_depth); !syntax) return Fail(syntax.error());
  return MemberWalker(text, max_depth).Walk();
}

std::string_view LastMemberValue(const std::vector<MemberSpan>& members, std::string_view key) {
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->key == key) return it->value;
  }
  // A JSON value has at least one byte, so an empty view can't be mistaken for a member that was
  // found.
  return {};
}

}  // namespace trelm::base::json
