/*
 * Builds the values an edit inserts. The scalar factories go through one helper that sets text and
 * writing style, and the collection factories fill only the list that matches their kind.
 */
#include "yaml/value.h"

namespace trelm::yaml {
namespace {

Value Scalar(std::string text, Value::Write write) {
  Value v;
  v.text = std::move(text);
  v.write = write;
  return v;
}

}  // namespace

Value Value::String(std::string text) { return Scalar(std::move(text), Write::kString); }
Value Value::Verbatim(std::string text) { return Scalar(std::move(text), Write::kVerbatim); }
Value Value::SingleQuoted(std::string text) { return Scalar(std::move(text), Write::kSingleQuoted); }
Value Value::DoubleQuoted(std::string text) { return Scalar(std::move(text), Write::kDoubleQuoted); }
// Written verbatim so that the result reads as a boolean; String("true") would ask for quotes to
// keep it a text.
Value Value::Bool(bool v) { return Verbatim(v ? "true" : "false"); }
Value Value::Int(std::int64_t v) { return Verbatim(std::to_string(v)); }
Value Value::Null() { return Verbatim("null"); }

// Entry is complete by now, which the vector of entries needs in order to be copied or destroyed.
Value::Value() = default;
Value::Value(const Value&) = default;
Value::Value(Value&&) noexcept = default;
Value& Value::operator=(const Value&) = default;
Value& Value::operator=(Value&&) noexcept = default;
Value::~Value() = default;

// The typed empty vector selects the overload with items instead of calling this one again.
Value Value::Sequence() { return Sequence(std::vector<Value>{}); }

Value Value::Mapping() { return Mapping(std::vector<Entry>{}); }

Value Value::Mapping(std::vector<Entry> entries, bool flow) {
  Value v;
  v.kind = Kind::kMapping;
  v.entries = std::move(entries);
  v.flow = flow;
  return v;
}

Value Value::Sequence(std::vector<Value> items, bool flow) {
  Value v;
  v.kind = Kind::kSequence;
  v.items = std::move(items);
  v.flow = flow;
  return v;
}

Value Value::Strings(const std::vector<std::string>& texts, bool flow) {
  std::vector<Value> items;
  for (const std::string& text : texts) items.push_back(String(text));
  return Sequence(std::move(items), flow);
}

// A scalar gives false even when its text is empty.
bool Value::IsEmptyCollection() const {
  return (kind == Kind::kMapping && entries.empty()) || (kind == Kind::kSequence && items.empty());
}

}  // namespace trelm::yaml
