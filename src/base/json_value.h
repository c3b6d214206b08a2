// A JSON value to be written: null, bool, integers, floats, strings, arrays, objects
// whose fields keep their order (like a struct's) or are written sorted (like a
// map's), and pre-encoded JSON inserted as it is.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace trelm::base::json {

class Value;
struct Member;
using Array = std::vector<Value>;

class Object {
 public:
  enum class Order {
    kInsertion,  // fields in the order added, as a struct's fields are written
    kSorted,     // keys in byte order, as a map's keys are written
  };

  // Out of line: Member is still incomplete here.
  Object();
  explicit Object(Order order);
  Object(const Object&);
  Object(Object&&) noexcept;
  Object& operator=(const Object&);
  Object& operator=(Object&&) noexcept;
  ~Object();

  // Sets key; a key already present keeps its place and takes the new value.
  Object& Add(std::string key, Value value);
  // Sets key unless value is empty (false, 0, "", null, an empty array, an empty
  // sorted object); an insertion-ordered object stands for a struct and is never
  // empty.
  Object& AddOmitEmpty(std::string key, Value value);

  Order order() const { return order_; }
  const std::vector<Member>& members() const { return members_; }
  bool empty() const { return members_.empty(); }

 private:
  Order order_ = Order::kInsertion;
  std::vector<Member> members_;
};

// An object written with its keys in byte order.
Object Map();

// JSON text already encoded, checked when made; it is written compacted.
class RawJson {
 public:
  static Result<RawJson> Of(std::string_view text);
  const std::string& text() const { return text_; }

 private:
  explicit RawJson(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

class Value {
 public:
  using Data = std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double,
                            std::string, Array, Object, RawJson>;

  Value() : data_(nullptr) {}
  Value(std::nullptr_t) : data_(nullptr) {}
  Value(bool b) : data_(b) {}
  template <std::signed_integral T>
    requires(!std::same_as<T, bool>)
  Value(T n) : data_(static_cast<std::int64_t>(n)) {}
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  Value(T n) : data_(static_cast<std::uint64_t>(n)) {}
  Value(double d) : data_(d) {}
  Value(std::string s) : data_(std::move(s)) {}
  Value(std::string_view s) : data_(std::string(s)) {}
  Value(const char* s) : data_(std::string(s)) {}
  Value(Array a) : data_(std::move(a)) {}
  Value(Object o) : data_(std::move(o)) {}
  Value(RawJson raw) : data_(std::move(raw)) {}
  // Any other pointer would silently become a bool.
  template <typename T>
  Value(T*) = delete;

  const Data& data() const { return data_; }
  bool IsNull() const { return std::holds_alternative<std::nullptr_t>(data_); }
  // The empty values that an omit-empty field leaves out.
  bool IsEmpty() const;

 private:
  Data data_;
};

struct Member {
  std::string key;
  Value value;
};

// null for an empty list, as a list that was never filled is written; [] is
// written only for a Value made from an Array directly.
Value NullIfEmpty(Array items);
// null for an empty map, {} otherwise.
Value NullIfEmpty(Object object);

// An array of the items, each converted to a Value.
template <typename T>
Array ArrayOf(const std::vector<T>& items) {
  return Array(items.begin(), items.end());
}

// An array of the items, each converted by `to_value`.
template <typename T, typename ToValue>
Array ArrayOf(const std::vector<T>& items, ToValue to_value) {
  Array out;
  out.reserve(items.size());
  for (const auto& item : items) out.emplace_back(to_value(item));
  return out;
}

// A loose tree read by nlohmann::json; its objects become sorted objects, its
// integers stay exact.
Value FromNlohmann(const nlohmann::json& tree);

}  // namespace trelm::base::json
