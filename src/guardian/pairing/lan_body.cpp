#include "guardian/pairing/lan_body.h"

#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/json_reader.h"

namespace trelm::guardian {

base::Result<std::map<std::string, std::string>> DecodeLANBody(
    std::string_view body, std::initializer_list<std::string_view> keys, std::size_t limit) {
  const std::string_view window = body.substr(0, std::min(body.size(), limit));
  // Only the first value is read; whatever follows it is not looked at.
  nlohmann::json value;
  nlohmann::detail::json_sax_dom_parser<nlohmann::json> sax(value, false);
  if (!nlohmann::json::sax_parse(window, &sax, nlohmann::json::input_format_t::json, false) ||
      sax.is_errored()) {
    return base::Fail(base::Error("malformed request body"));
  }
  if (!value.is_object()) return base::Fail(base::Error("request body is not an object"));
  if (auto refused = base::json::RefuseUnknownKeys(value, keys); !refused) {
    return std::unexpected(refused.error());
  }
  std::map<std::string, std::string> fields;
  for (const auto& [key, item] : value.items()) {
    if (item.is_null()) continue;
    if (!item.is_string()) return base::Fail(base::Errorf("field {} is not text", key));
    fields[key] = item.get<std::string>();
  }
  return fields;
}

std::string DecodeBase64Prefix(std::string_view text) {
  if (auto whole = base::kBase64Std.Decode(text)) return *whole;
  // Shrink to the whole groups of four that decode; the first fault ends the value.
  for (std::size_t n = text.size() / 4 * 4; n > 0; n -= 4) {
    if (auto part = base::kBase64Std.Decode(text.substr(0, n))) return *part;
  }
  return {};
}

}  // namespace trelm::guardian
