/*
 * Renders a phrase as English text, compares phrases and writes them as JSON. Rendering walks the
 * key once from left to right, and nested phrases render themselves through their argument, so the
 * recursion follows the nesting. Inserted text goes straight to the output and is not scanned
 * again, which is why braces inside an argument stay literal.
 */
#include "doctor/phrase.h"

#include <optional>

namespace trelm::doctor {
namespace {

// A decimal index with an optional sign, as written between two braces; nothing when it is
// not one (empty, a word, too many digits to be any argument's index).
std::optional<long long> ReadIndex(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // Eighteen digits stay below the limit of a 64-bit signed number, so the sum below cannot
  // overflow; the sign is already removed and does not count.
  if (text.empty() || text.size() > 18) return std::nullopt;
  long long value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return negative ? -value : value;
}

}  // namespace

std::string Phrase::String() const {
  if (Args.empty()) return Key;
  std::string out;
  std::string_view rest = Key;
  while (!rest.empty()) {
    const std::size_t open = rest.find('{');
    if (open == std::string_view::npos) break;
    const std::size_t close = rest.find('}', open + 1);
    if (close == std::string_view::npos) break;
    const auto index = ReadIndex(rest.substr(open + 1, close - open - 1));
    if (index && *index >= 0 && static_cast<unsigned long long>(*index) < Args.size()) {
      out += rest.substr(0, open);
      out += Args[static_cast<std::size_t>(*index)].String();
    } else {
      // Copies through the closing brace: in "{{0}" the first "{" pairs with the "}", "{0" is no
      // index, and the whole text stays.
      out += rest.substr(0, close + 1);
    }
    rest.remove_prefix(close + 1);
  }
  out += rest;
  return out;
}

bool Phrase::operator==(const Phrase& other) const { return Key == other.Key && Args == other.Args; }

bool PhraseArg::operator==(const PhraseArg& other) const {
  // A text and a nested phrase differ even when they render alike.
  if ((Nested == nullptr) != (other.Nested == nullptr)) return false;
  return Nested ? *Nested == *other.Nested : Text == other.Text;
}

Phrase Raw(std::string_view text) {
  if (text.empty()) return {};
  // Passing the text as an argument, not as the key, keeps its own braces from being read as
  // placeholders.
  return Say("{0}", text);
}

base::json::Object ToJson(const Phrase& phrase) {
  base::json::Array args;
  for (const PhraseArg& arg : phrase.Args) {
    if (arg.Nested) {
      args.emplace_back(ToJson(*arg.Nested));
    } else {
      args.emplace_back(arg.Text);
    }
  }
  base::json::Object object;
  object.Add("key", phrase.Key);
  object.AddOmitEmpty("args", base::json::Value(std::move(args)));
  return object;
}

}  // namespace trelm::doctor
