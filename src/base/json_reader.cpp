/*
 * Turns JSON text into an nlohmann tree or a stream of events, and reads struct-like records out
 * of the tree. Text first passes a size limit and CheckSyntax, so the parser is left to refuse
 * only what that check lets through, such as numbers too large for a double. Fields then looks up
 * keys in an object of the tree and carries a dotted path for its error messages. It holds a
 * pointer, not a copy, so the tree must stay alive and unchanged while it is in use.
 */
#include "base/json_reader.h"

#include <algorithm>
#include <set>

#include "base/json_syntax.h"
#include "base/quote.h"
#include "base/time_text.h"
#include "base/json_writer.h"

namespace trelm::base::json {
namespace {

// Watches the parser's events and remembers the first key an object repeats.
class DuplicateKeyWatch {
 public:
  // keys_ is a stack with one set for each open object, so only a repeat within the same object
  // counts: {"a":{"a":1}} passes and {"a":1,"a":2} records "a". The answer is true throughout,
  // because false would make nlohmann discard the value.
  bool OnEvent(nlohmann::json::parse_event_t event, const nlohmann::json& parsed) {
    using Event = nlohmann::json::parse_event_t;
    if (event == Event::object_start) {
      keys_.emplace_back();
    } else if (event == Event::object_end) {
      keys_.pop_back();
    } else if (event == Event::key && !duplicate_) {
      const auto& key = parsed.get_ref<const std::string&>();
      if (!keys_.back().insert(key).second) duplicate_ = key;
    }
    return true;
  }
  const std::optional<std::string>& duplicate() const { return duplicate_; }

 private:
  std::vector<std::set<std::string>> keys_;
  std::optional<std::string> duplicate_;
};

// nlohmann names the number it could not hold as "... parsing '1e400'".
std::string OverflowingNumber(std::string_view what) {
  // For "... parsing '1e400'" the start moves past the opening quote and the last quote marks the
  // end, giving 1e400. If the opening quote is also the last one, the end lies before the start
  // and the result is empty.
  constexpr std::string_view kMarker = "parsing '";
  std::size_t from = what.find(kMarker);
  if (from == std::string_view::npos) return "";
  from += kMarker.size();
  std::size_t to = what.rfind('\'');
  return to == std::string_view::npos || to < from ? "" : std::string(what.substr(from, to - from));
}

// What the parser refused after the syntax check passed.
Error ParserFailure(const nlohmann::json::exception& failure) {
  if (const auto* parse = dynamic_cast<const nlohmann::json::parse_error*>(&failure)) {
    // The syntax was checked first: what is left are strings nlohmann refuses.
    return Errorf("json: invalid UTF-8 or surrogate escape in string near offset {}",
                  parse->byte);
  }
  if (dynamic_cast<const nlohmann::json::out_of_range*>(&failure)) {
    // A number beyond a double's range: the value cannot be held, so the text is refused.
    return Errorf("json: cannot unmarshal number {} into Go value of type float64",
                  CutForMessage(OverflowingNumber(failure.what())));
  }
  return Errorf("json: {}", failure.what());
}

Status CheckText(std::string_view text, std::size_t max_bytes) {
  // The size is compared first, so an oversized text is refused without being scanned. A text of
  // exactly max_bytes is accepted.
  if (text.size() > max_bytes) {
    return Fail(Errorf("json: text of {} bytes is over the limit of {} bytes", text.size(),
                       max_bytes));
  }
  return CheckSyntax(text);
}

const nlohmann::json& EmptyObject() {
  // Static because Fields keeps a pointer to it; a local object would be gone before the first
  // lookup.
  static const nlohmann::json empty = nlohmann::json::object();
  return empty;
}

}  // namespace

Result<nlohmann::json> Parse(std::string_view text, const ParseOptions& options) {
  if (auto checked = CheckText(text, options.max_bytes); !checked) return Fail(checked.error());
  DuplicateKeyWatch watch;
  // A null callback makes nlohmann parse without filtering, so keys are tracked only when
  // duplicates are to be refused.
  nlohmann::json::parser_callback_t callback = nullptr;
  if (options.refuse_duplicate_keys) {
    callback = [&watch](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
      return watch.OnEvent(event, parsed);
    };
  }
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(text, callback);
  } catch (const nlohmann::json::exception& e) {
    return Fail(ParserFailure(e));
  }
  // Checked only after the parse has finished, so a failure of the parser is reported ahead of a
  // duplicate key.
  if (watch.duplicate()) {
    return Fail(Errorf("json: duplicate key {}", Quote(CutForMessage(*watch.duplicate()))));
  }
  return value;
}

// Keeping the failure is what lets ParseEvents tell a parser error from a reader that stopped by
// itself.
bool EventReader::parse_error(std::size_t, const std::string&,
                              const nlohmann::json::exception& failure) {
  failure_ = ParserFailure(failure);
  return false;
}

Status ParseEvents(std::string_view text, EventReader& reader, std::size_t max_bytes) {
  if (auto checked = CheckText(text, max_bytes); !checked) return checked;
  // A false result with no stored failure means one of the reader's own events ended the parse.
  // That gives Ok here, so the caller has to ask the reader for its reason.
  if (nlohmann::json::sax_parse(text, &reader) || !reader.failure()) return Ok();
  return Fail(*reader.failure());
}

// Looks at the top level only; keys of nested objects are not checked. nlohmann::json keeps keys
// sorted, so with {"z":1,"b":2} and neither allowed, the error names b.
Status RefuseUnknownKeys(const nlohmann::json& object,
                         std::initializer_list<std::string_view> allowed) {
  if (!object.is_object()) return Ok();
  for (const auto& [key, value] : object.items()) {
    if (std::ranges::find(allowed, key) == allowed.end()) {
      return Fail(Errorf("json: unknown field {}", Quote(CutForMessage(key))));
    }
  }
  return Ok();
}

namespace detail {

std::string KindName(const nlohmann::json& value) {
  if (value.is_boolean()) return "bool";
  if (value.is_number()) return "number";
  if (value.is_string()) return "string";
  if (value.is_array()) return "array";
  if (value.is_object()) return "object";
  return "null";
}

std::string FormatNumber(const nlohmann::json& number) {
  // Unsigned goes first because is_number_integer() is true for unsigned values too, and
  // 18446744073709551615 read as int64 would print as -1.
  if (number.is_number_unsigned()) return std::to_string(number.get<std::uint64_t>());
  if (number.is_number_integer()) return std::to_string(number.get<std::int64_t>());
  return FormatFloat(number.get<double>());
}

Error FieldError(const Mismatch& mismatch, std::string_view path) {
  return Errorf("json: cannot unmarshal {} into Go struct field {} of type {}", mismatch.found,
                path, mismatch.type);
}

}  // namespace detail

Result<Fields> Fields::Of(const nlohmann::json& value, std::string path) {
  // Null borrows the shared empty object, so every later lookup misses and fields keep their zero
  // values.
  if (value.is_null()) return Fields(EmptyObject(), std::move(path));
  if (!value.is_object()) {
    return Fail(Errorf("json: cannot unmarshal {} into Go value of type {}",
                       detail::KindName(value), path));
  }
  return Fields(value, std::move(path));
}

Status Fields::RefuseUnknown(std::initializer_list<std::string_view> allowed) const {
  return RefuseUnknownKeys(*object_, allowed);
}

bool Fields::Has(std::string_view key) const { return Find(key) != nullptr; }

// Folding null into "not found" here is what makes Has, Get, Object and Objects treat a null field
// as a missing one.
const nlohmann::json* Fields::Find(std::string_view key) const {
  const auto it = object_->find(key);
  if (it == object_->end() || it->is_null()) return nullptr;
  return &*it;
}

Result<Fields> Fields::Object(std::string_view key, std::string_view type) const {
  const nlohmann::json* value = Find(key);
  if (value == nullptr) return Fields(EmptyObject(), FieldPath(key));
  if (!value->is_object()) {
    return Fail(detail::FieldError({detail::KindName(*value), std::string(type)}, FieldPath(key)));
  }
  return Fields(*value, FieldPath(key));
}

Status Fields::ReadTime(std::string_view key, TimePoint& out) const {
  // Starts from the current value of out, so when the field is missing, null or empty the
  // assignment below writes the same time back.
  ZonedTime zoned{out};
  if (auto read = ReadTime(key, zoned); !read) return read;
  out = zoned.time;
  return Ok();
}

Status Fields::ReadTime(std::string_view key, ZonedTime& out) const {
  std::string text;
  if (auto read = Read(key, text); !read) return read;
  // Read leaves the text empty for a missing or null field, so this one test covers those cases
  // and "" alike.
  if (text.empty()) return Ok();
  auto parsed = ParseRFC3339(text);
  if (!parsed) return Fail(parsed.error());
  out = *parsed;
  return Ok();
}

// Items share the path of the array, without an index, so an error inside any of them names the
// same field. A null item becomes an empty record rather than being skipped, which keeps the count
// and positions.
Result<std::vector<Fields>> Fields::Objects(std::string_view key, std::string_view type) const {
  std::vector<Fields> items;
  const nlohmann::json* value = Find(key);
  if (value == nullptr) return items;
  if (!value->is_array()) {
    return Fail(detail::FieldError({detail::KindName(*value), fmt::format("[]{}", type)},
                                   FieldPath(key)));
  }
  for (const auto& item : *value) {
    if (item.is_null()) {
      items.push_back(Fields(EmptyObject(), FieldPath(key)));
    } else if (!item.is_object()) {
      return Fail(detail::FieldError({detail::KindName(item), std::string(type)}, FieldPath(key)));
    } else {
      items.push_back(Fields(item, FieldPath(key)));
    }
  }
  return items;
}

Result<Fields> ParseFields(std::string_view text, std::string type, nlohmann::json& tree) {
  auto parsed = Parse(text);
  if (!parsed) return Fail(parsed.error());
  // The document moves into the caller's tree before Fields is made, since Fields points at it and
  // parsed ends with this function.
  tree = std::move(*parsed);
  return Fields::Of(tree, std::move(type));
}

// The list is built before the call, so every read has already run, even those after a failed one;
// only the first failure is returned.
Status FirstFailure(std::initializer_list<Status> reads) {
  for (const auto& read : reads) {
    if (!read) return read;
  }
  return Ok();
}

}  // namespace trelm::base::json
