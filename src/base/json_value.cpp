/*
 * Builds the value tree that an encoder walks later: objects gather members in a flat vector,
 * encoded text enters through a syntax check, and a parsed nlohmann tree is converted node by
 * node. Nothing is sorted here; an object only carries its order as a flag, so members stay in the
 * order added.
 */
#include "base/json_value.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/json_syntax.h"

namespace trelm::base::json {

Object::Object() = default;
Object::Object(Order order) : order_(order) {}
Object::Object(const Object&) = default;
Object::Object(Object&&) noexcept = default;
Object& Object::operator=(const Object&) = default;
Object& Object::operator=(Object&&) noexcept = default;
Object::~Object() = default;

Object& Object::Add(std::string key, Value value) {
  // A linear search per call keeps keys unique, at a cost that grows with the square of the number
  // of members.
  auto same_key = [&key](const Member& m) { return m.key == key; };
  if (auto it = std::ranges::find_if(members_, same_key); it != members_.end()) {
    it->value = std::move(value);
  } else {
    members_.push_back(Member{std::move(key), std::move(value)});
  }
  return *this;
}

Object& Object::AddOmitEmpty(std::string key, Value value) {
  if (value.IsEmpty()) return *this;
  return Add(std::move(key), std::move(value));
}

Object Map() { return Object(Object::Order::kSorted); }

Result<RawJson> RawJson::Of(std::string_view text) {
  if (auto checked = CheckSyntax(text); !checked) return Fail(Wrap(checked.error(), "raw JSON"));
  return RawJson(std::string(text));
}

bool Value::IsEmpty() const {
  struct Visitor {
    bool operator()(std::nullptr_t) const { return true; }
    bool operator()(bool b) const { return !b; }
    bool operator()(std::int64_t n) const { return n == 0; }
    bool operator()(std::uint64_t n) const { return n == 0; }
    // Negative zero compares equal to 0 and counts as empty; NaN does not, so it stays and makes
    // encoding fail.
    bool operator()(double d) const { return d == 0; }
    bool operator()(const std::string& s) const { return s.empty(); }
    bool operator()(const Array& a) const { return a.empty(); }
    bool operator()(const Object& o) const {
      return o.order() == Object::Order::kSorted && o.empty();
    }
    // Even the raw texts null and {} are kept by AddOmitEmpty, since the text is not looked into.
    bool operator()(const RawJson&) const { return false; }
  };
  return std::visit(Visitor{}, data_);
}

Value NullIfEmpty(Array items) {
  if (items.empty()) return Value();
  return Value(std::move(items));
}

Value NullIfEmpty(Object object) {
  if (object.empty()) return Value();
  return Value(std::move(object));
}

Value FromNlohmann(const nlohmann::json& tree) {
  using Type = nlohmann::json::value_t;
  switch (tree.type()) {
    case Type::boolean: return Value(tree.get<bool>());
    case Type::number_integer: return Value(tree.get<std::int64_t>());
    // Kept apart from the signed case so that 18446744073709551615 does not wrap to -1.
    case Type::number_unsigned: return Value(tree.get<std::uint64_t>());
    case Type::number_float: return Value(tree.get<double>());
    case Type::string: return Value(tree.get_ref<const std::string&>());
    case Type::array: {
      Array items;
      items.reserve(tree.size());
      for (const auto& item : tree) items.push_back(FromNlohmann(item));
      return Value(std::move(items));
    }
    case Type::object: {
      Object object = Map();
      for (const auto& [key, item] : tree.items()) object.Add(key, FromNlohmann(item));
      return Value(std::move(object));
    }
    // The bytes become an array of numbers: 0x01 0xff is written as [1,255].
    case Type::binary: return Value(ArrayOf(tree.get_binary()));
    case Type::null:
    case Type::discarded: break;
  }
  return Value();
}

}  // namespace trelm::base::json
