/*
 * Reads the record's bytes as a JSON list of texts, turning null into an empty list and passing
 * parse and decode errors on unchanged.
 */
#include "doctorfacts/bypass_record.h"

#include <optional>

#include "base/json_reader.h"

namespace trelm::doctorfacts {

base::Result<std::vector<std::string>> ParseBypassRecord(std::string_view bytes) {
  auto tree = base::json::Parse(bytes);
  if (!tree) return base::Fail(tree.error());
  auto list = base::json::Decode<std::optional<std::vector<std::string>>>(*tree);
  if (!list) return base::Fail(list.error());
  return list->value_or(std::vector<std::string>{});
}

}  // namespace trelm::doctorfacts
