/*
 * Supplies the untemplated half of the strict reader. ParseDocument yields the tree, Of accepts
 * only an object, and the field templates in the header then use Find to locate a key and a
 * ReadValue overload to convert it. Wrong types and ranges go through Mismatch, so messages share
 * one form with the path in front.
 */
#include "core/client/strict_object.h"

#include <fmt/format.h>

#include <limits>

#include "base/json_reader.h"

namespace trelm::menu::detail {
namespace {

// Numbers are shown with their value because a number may be refused for its range or fraction;
// for text only the kind is named, not the content.
std::string KindOf(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return "a truth value";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: return "number " + value.dump();
    case nlohmann::json::value_t::number_float: return "number " + value.dump();
    case nlohmann::json::value_t::string: return "text";
    case nlohmann::json::value_t::array: return "a list";
    case nlohmann::json::value_t::object: return "an object";
    default: return "another value";
  }
}

}  // namespace

base::Status StrictObject::Mismatch(std::string_view path, std::string_view wanted,
                                    const nlohmann::json& found) {
  // An empty path means the root, giving for example "document: want an object, found a list".
  return base::Fail(base::Error(fmt::format("{}: want {}, found {}",
                                            path.empty() ? "document" : path, wanted,
                                            KindOf(found))));
}

std::string StrictObject::ItemPath(std::string_view list, std::size_t index) {
  return fmt::format("{}[{}]", list, index);
}

base::Status ReadValue(const nlohmann::json& value, bool& out, std::string_view path) {
  if (!value.is_boolean()) return StrictObject::Mismatch(path, "a truth value", value);
  out = value.get<bool>();
  return base::Ok();
}

base::Status ReadValue(const nlohmann::json& value, std::int64_t& out, std::string_view path) {
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    // The parser stores non-negative integers as unsigned, so the range is checked before the
    // cast: 9223372036854775808 would otherwise turn negative.
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return StrictObject::Mismatch(path, "a signed 64-bit integer", value);
    }
    out = static_cast<std::int64_t>(n);
    return base::Ok();
  }
  if (!value.is_number_integer()) return StrictObject::Mismatch(path, "an integer", value);
  out = value.get<std::int64_t>();
  return base::Ok();
}

base::Status ReadValue(const nlohmann::json& value, std::uint64_t& out, std::string_view path) {
  if (value.is_number_unsigned()) {
    out = value.get<std::uint64_t>();
    return base::Ok();
  }
  // Covers a non-negative number stored as signed, as in a tree built in code; -1 falls through to
  // the refusal.
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    out = static_cast<std::uint64_t>(value.get<std::int64_t>());
    return base::Ok();
  }
  return StrictObject::Mismatch(path, "an unsigned integer", value);
}

base::Status ReadValue(const nlohmann::json& value, std::string& out, std::string_view path) {
  if (!value.is_string()) return StrictObject::Mismatch(path, "text", value);
  out = value.get_ref<const std::string&>();
  return base::Ok();
}

base::Result<StrictObject> StrictObject::Of(const nlohmann::json& value, std::string path) {
  if (!value.is_object()) {
    auto mismatch = Mismatch(path, "an object", value);
    return base::Fail(mismatch.error());
  }
  // Keeps a pointer to the value, not a copy, so the tree must outlive the reader object.
  return StrictObject(value, std::move(path));
}

const nlohmann::json* StrictObject::Find(std::string_view key) const {
  const auto found = object_->find(key);
  if (found == object_->end() || found->is_null()) return nullptr;
  return &*found;
}

std::string StrictObject::PathOf(std::string_view key) const {
  return path_.empty() ? std::string(key) : fmt::format("{}.{}", path_, key);
}

// The list is built before the call, so later reads still run after one has failed; only the
// earliest failure is returned.
base::Status FirstFailure(std::initializer_list<base::Status> reads) {
  for (const auto& read : reads) {
    if (!read) return read;
  }
  return base::Ok();
}

base::Result<nlohmann::json> ParseDocument(std::string_view body) { return base::json::Parse(body); }

}  // namespace trelm::menu::detail
