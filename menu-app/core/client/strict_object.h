// Reading one JSON object by the rules of the Guardian's replies: a required key must be
// present, not null and of its type; an optional key that is missing or null is absent (or
// takes its default); a value of the wrong type anywhere is a failure that names where it was.
// Unknown keys are not looked at. Included by the readers' sources only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace trelm::menu::detail {

// One JSON value into a field's type; a wrong kind, a fraction, or a number outside the
// type's range is refused.
base::Status ReadValue(const nlohmann::json& value, bool& out, std::string_view path);
base::Status ReadValue(const nlohmann::json& value, std::int64_t& out, std::string_view path);
base::Status ReadValue(const nlohmann::json& value, std::uint64_t& out, std::string_view path);
base::Status ReadValue(const nlohmann::json& value, std::string& out, std::string_view path);

template <typename T>
base::Status ReadValue(const nlohmann::json& value, std::vector<T>& out, std::string_view path);

class StrictObject {
 public:
  // `value` must be an object.
  static base::Result<StrictObject> Of(const nlohmann::json& value, std::string path);

  template <typename T>
  base::Status required(std::string_view key, T& out) const {
    const nlohmann::json* value = Find(key);
    if (!value) return base::Fail(base::Error(PathOf(key) + ": required"));
    return ReadValue(*value, out, PathOf(key));
  }

  template <typename T>
  base::Status optional(std::string_view key, std::optional<T>& out) const {
    out.reset();
    const nlohmann::json* value = Find(key);
    if (!value) return base::Ok();
    T read{};
    if (auto status = ReadValue(*value, read, PathOf(key)); !status) return status;
    out = std::move(read);
    return base::Ok();
  }

  // `out` keeps the default it holds when the key is missing or null.
  template <typename T>
  base::Status defaulted(std::string_view key, T& out) const {
    const nlohmann::json* value = Find(key);
    if (!value) return base::Ok();
    return ReadValue(*value, out, PathOf(key));
  }

  // A nested object read by `read`, absent when missing or null.
  template <typename R, typename ReadRecord>
  base::Status optionalRecord(std::string_view key, std::optional<R>& out, ReadRecord read) const {
    out.reset();
    const nlohmann::json* value = Find(key);
    if (!value) return base::Ok();
    auto object = Of(*value, PathOf(key));
    if (!object) return base::Fail(object.error());
    auto record = read(*object);
    if (!record) return base::Fail(record.error());
    out = std::move(*record);
    return base::Ok();
  }

  // A list of objects, each read by `read`; empty when missing or null.
  template <typename R, typename ReadRecord>
  base::Status recordList(std::string_view key, std::vector<R>& out, ReadRecord read) const {
    out.clear();
    const nlohmann::json* value = Find(key);
    if (!value) return base::Ok();
    if (!value->is_array()) return Mismatch(PathOf(key), "a list", *value);
    out.reserve(value->size());
    for (std::size_t i = 0; i < value->size(); ++i) {
      auto object = Of((*value)[i], ItemPath(PathOf(key), i));
      if (!object) return base::Fail(object.error());
      auto record = read(*object);
      if (!record) return base::Fail(record.error());
      out.push_back(std::move(*record));
    }
    return base::Ok();
  }

  const std::string& path() const { return path_; }

  static base::Status Mismatch(std::string_view path, std::string_view wanted,
                               const nlohmann::json& found);
  static std::string ItemPath(std::string_view list, std::size_t index);

 private:
  StrictObject(const nlohmann::json& object, std::string path)
      : object_(&object), path_(std::move(path)) {}
  // The value of `key`, or null when it is missing or JSON null.
  const nlohmann::json* Find(std::string_view key) const;
  std::string PathOf(std::string_view key) const;

  const nlohmann::json* object_;
  std::string path_;
};

template <typename T>
base::Status ReadValue(const nlohmann::json& value, std::vector<T>& out, std::string_view path) {
  if (!value.is_array()) return StrictObject::Mismatch(path, "a list", value);
  std::vector<T> items(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (auto status = ReadValue(value[i], items[i], StrictObject::ItemPath(path, i)); !status) {
      return status;
    }
  }
  out = std::move(items);
  return base::Ok();
}

// The first failure among the reads of a record's fields, in field order.
base::Status FirstFailure(std::initializer_list<base::Status> reads);

// `body` as one JSON object (nothing after it, nesting bounded) for `read`.
template <typename R, typename ReadRecord>
base::Result<R> ReadDocument(std::string_view body, ReadRecord read);

base::Result<nlohmann::json> ParseDocument(std::string_view body);

template <typename R, typename ReadRecord>
base::Result<R> ReadDocument(std::string_view body, ReadRecord read) {
  auto tree = ParseDocument(body);
  if (!tree) return base::Fail(tree.error());
  auto object = StrictObject::Of(*tree, "");
  if (!object) return base::Fail(object.error());
  return read(*object);
}

}  // namespace trelm::menu::detail
