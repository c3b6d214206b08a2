// New content for an edit: a scalar, mapping or sequence that the editor renders as YAML
// text at the place it is spliced in.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace trelm::yaml {

struct Entry;

struct Value {
  enum class Kind { kScalar, kMapping, kSequence };
  // How a scalar is written.
  enum class Write {
    kString,        // a text: plain when YAML reads it back as the same text, else quoted
    kVerbatim,      // exactly these bytes, plain (numbers, booleans, null)
    kSingleQuoted,  // '...' (double quotes when the text holds a line break or control character)
    kDoubleQuoted,  // "..." with escapes
  };

  // Out of line: Entry is still incomplete here.
  Value();
  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;
  ~Value();

  Kind kind = Kind::kScalar;
  Write write = Write::kString;
  std::string text;            // scalars
  std::vector<Entry> entries;  // mappings
  std::vector<Value> items;    // sequences
  bool flow = false;           // collections: written as "[a, b]" / "{k: v}"

  static Value String(std::string text);
  static Value Verbatim(std::string text);
  static Value SingleQuoted(std::string text);
  static Value DoubleQuoted(std::string text);
  static Value Bool(bool v);
  static Value Int(std::int64_t v);
  static Value Null();
  static Value Mapping();  // an empty block mapping
  static Value Mapping(std::vector<Entry> entries, bool flow = false);
  static Value Sequence();  // an empty block sequence
  static Value Sequence(std::vector<Value> items, bool flow = false);
  // A sequence of String scalars.
  static Value Strings(const std::vector<std::string>& texts, bool flow = false);

  bool IsEmptyCollection() const;
};

struct Entry {
  std::string key;
  Value value;
};

}  // namespace trelm::yaml
