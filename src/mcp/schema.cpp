/*
 * Turns a Schema table into the JSON schema to publish, and checks a JSON value against the same
 * kind of table. Both sides recurse through nested records: SchemaJson with PropertyJson, and
 * ValidateObject with ValidateField. The check carries a path for its messages, such as
 * arguments.hops[2].name, and a depth that bounds the walk. The first violation ends the check and
 * is returned unchanged through every level.
 */
#include "mcp/schema.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "base/json_reader.h"

namespace trelm::mcp {
namespace {

using base::json::Array;
using base::json::Object;

// Bounds the walk of a value: a schema nests records only a level or two deep.
constexpr int kMaxSchemaDepth = 8;

Object TypeOnly(std::string_view type) {
  Object o;
  o.Add("type", type);
  return o;
}

// A list's type: an array, or null.
Object ListOf(Object items) {
  Object o;
  o.Add("type", Array{"null", "array"});
  o.Add("items", std::move(items));
  return o;
}

// The two record types dereference field.record, so a field of either type must have it set. The
// description is added last, so for a nested record it follows that record's own
// "additionalProperties".
Object PropertyJson(const Field& field) {
  Object o;
  switch (field.type) {
    case FieldType::kBool: o = TypeOnly("boolean"); break;
    case FieldType::kText: o = TypeOnly("string"); break;
    case FieldType::kInteger: o = TypeOnly("integer"); break;
    case FieldType::kObject: o = TypeOnly("object"); break;
    case FieldType::kTextList: o = ListOf(TypeOnly("string")); break;
    case FieldType::kRecord: o = SchemaJson(*field.record); break;
    case FieldType::kRecordList: o = ListOf(SchemaJson(*field.record)); break;
  }
  if (!field.description.empty()) o.Add("description", field.description);
  return o;
}

// A number written as a float still counts as an integer when it has no fraction: 3.0 equals its
// truncation and passes, 3.5 truncates to 3 and fails. Infinity equals its own truncation, hence
// the separate finite test.
bool IsWholeNumber(const nlohmann::json& value) {
  if (value.is_number_integer()) return true;
  if (!value.is_number_float()) return false;
  const double d = value.get<double>();
  return std::isfinite(d) && std::trunc(d) == d;
}

base::Status Violation(std::string_view path, std::string_view text) {
  return base::Fail(base::Error(fmt::format("invalid params: {}: {}", path, text)));
}

base::Status ValidateObject(const Schema& schema, const nlohmann::json& value,
                            const std::string& path, int depth);

base::Status ValidateField(const Field& field, const nlohmann::json& value,
                           const std::string& path, int depth) {
  const auto wrong = [&](std::string_view want) {
    return Violation(path, fmt::format("want {}, got {}", want, base::json::detail::KindName(value)));
  };
  switch (field.type) {
    case FieldType::kBool:
      return value.is_boolean() ? base::Ok() : wrong("boolean");
    case FieldType::kText:
      return value.is_string() ? base::Ok() : wrong("string");
    case FieldType::kInteger:
      return IsWholeNumber(value) ? base::Ok() : wrong("integer");
    case FieldType::kObject:
      return value.is_object() ? base::Ok() : wrong("object");
    case FieldType::kRecord:
      // The path stays the same because the value is the same; only the depth grows, by one for
      // each record entered.
      return ValidateObject(*field.record, value, path, depth + 1);
    case FieldType::kTextList:
    case FieldType::kRecordList:
      break;
  }
  // Only the two list types get this far, so null is accepted for lists alone. An optional text
  // field may be left out, but sending it as null is a violation.
  if (value.is_null()) return base::Ok();
  if (!value.is_array()) return wrong("array or null");
  for (std::size_t i = 0; i < value.size(); ++i) {
    const std::string item_path = fmt::format("{}[{}]", path, i);
    if (field.type == FieldType::kTextList) {
      if (!value[i].is_string()) return Violation(item_path, "want string");
    } else if (auto st = ValidateObject(*field.record, value[i], item_path, depth + 1); !st) {
      return st;
    }
  }
  return base::Ok();
}

base::Status ValidateObject(const Schema& schema, const nlohmann::json& value,
                            const std::string& path, int depth) {
  // The outermost record has depth 0, so records at depth 8 are still checked and one at depth 9
  // is refused.
  if (depth > kMaxSchemaDepth) return Violation(path, "nested too deep");
  if (!value.is_object()) {
    return Violation(path, fmt::format("want object, got {}", base::json::detail::KindName(value)));
  }
  // Keys that are present are checked before missing ones, so an unknown key is reported even when
  // a required one is absent. nlohmann iterates an object in sorted key order, so among several
  // bad keys the alphabetically first is named.
  for (const auto& [key, item] : value.items()) {
    const Field* found = nullptr;
    for (const Field& field : schema.fields) {
      if (field.key == key) found = &field;
    }
    if (found == nullptr) {
      return Violation(path, fmt::format("unexpected additional property \"{}\"", key));
    }
    if (auto st = ValidateField(*found, item, path + "." + key, depth); !st) return st;
  }
  for (const Field& field : schema.fields) {
    // Only presence matters here: a required list sent as null has already passed ValidateField
    // and is not missing.
    if (!field.optional && !value.contains(field.key)) {
      return Violation(path, fmt::format("missing required property \"{}\"", field.key));
    }
  }
  return base::Ok();
}

}  // namespace

Object SchemaJson(const Schema& schema) {
  Object properties;
  Array required;
  for (const Field& field : schema.fields) {
    properties.Add(field.key, PropertyJson(field));
    if (!field.optional) required.emplace_back(field.key);
  }
  Object o;
  o.Add("type", "object");
  o.Add("properties", std::move(properties));
  if (!required.empty()) o.Add("required", std::move(required));
  o.Add("additionalProperties", false);
  return o;
}

base::Status Validate(const Schema& schema, const nlohmann::json& value) {
  return ValidateObject(schema, value, "arguments", 0);
}

}  // namespace trelm::mcp
