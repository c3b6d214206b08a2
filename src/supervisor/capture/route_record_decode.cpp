/*
 * Parses a record's JSON into delete argument lists, all or nothing: one bad entry or a parse
 * error empties the whole result.
 */
#include "supervisor/capture/route_record.h"

#include <nlohmann/json.hpp>

namespace trelm::supervisor::detail {
namespace {

// Only deletes ever become commands: "-n" "delete" and then the destination's arguments.
bool IsDelete(const routeDeleteArgs& args) {
  // At least one argument must follow the two fixed words: -n delete default passes with three,
  // while seven arguments fail.
  return args.size() >= 3 && args.size() <= 6 && args[0] == "-n" && args[1] == "delete";
}

}  // namespace

std::vector<routeDeleteArgs> decodeRouteRecord(std::string_view data) {
  try {
    const auto doc = nlohmann::json::parse(data);
    // Valid JSON may still be null or an object.
    if (!doc.is_array()) return {};
    std::vector<routeDeleteArgs> out;
    for (const auto& entry : doc) {
      if (!entry.is_array()) return {};
      routeDeleteArgs args;
      for (const auto& arg : entry) {
        if (!arg.is_string()) return {};
        args.push_back(arg.get<std::string>());
      }
      if (!IsDelete(args)) return {};
      out.push_back(std::move(args));
    }
    return out;
  } catch (const nlohmann::json::exception&) {
    return {};
  }
}

}  // namespace trelm::supervisor::detail
