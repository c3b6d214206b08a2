// The schema of a tool's input or output record: one property per field, each of a plain
// type with its description, required unless optional, no other property allowed, a list
// also null. The same table gives the JSON schema the tool list publishes and the check of
// a call's arguments.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/json_value.h"

namespace trelm::mcp {

struct Schema;

enum class FieldType {
  kBool,
  kText,
  kInteger,
  kTextList,
  kObject,      // any JSON object
  kRecord,      // the nested record `record`
  kRecordList,  // a list of the nested record `record`
};

struct Field {
  std::string key;
  FieldType type = FieldType::kText;
  std::string description;  // empty: none published
  bool optional = false;
  const Schema* record = nullptr;
};

struct Schema {
  std::vector<Field> fields;
};

// {"type":"object","properties":{...},"required":[...],"additionalProperties":false}, the
// properties in field order, "required" left out when nothing is.
base::json::Object SchemaJson(const Schema& schema);

// Ok when `value` fits; otherwise the first violation, naming its key
// ("missing required property \"target\"", "unexpected property \"x\"", ...).
base::Status Validate(const Schema& schema, const nlohmann::json& value);

}  // namespace trelm::mcp
