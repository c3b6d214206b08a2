// The parameters of one web-panel call as a builder reads them: raw JSON texts by name, and
// the first parameter that failed to read, so a builder reads everything and then asks once.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace trelm::uibridge {

// A JSON object's members, each as the raw text of its value.
using RawMembers = std::map<std::string, std::string, std::less<>>;

class Params {
 public:
  Params() = default;
  explicit Params(RawMembers values) : values_(std::move(values)) {}

  // The raw value when the name is there and is not JSON null.
  std::optional<std::string_view> present(std::string_view name) const;
  // A required string; the empty text when it fails.
  std::string str(std::string_view name);
  // Not given: nothing, and no failure. Given: as str.
  std::optional<std::string> optStrGiven(std::string_view name);
  // A required true or false; false when it fails.
  bool boolean(std::string_view name);
  // Not given: false. Given: as boolean.
  bool optBool(std::string_view name);
  // Not given: the fallback. Given: a decimal integer of 64 bits, or the fallback on failure.
  std::int64_t optInt(std::string_view name, std::int64_t fallback);
  // Not given: nothing. Given: the object's members, or no members when it is not an object.
  std::optional<RawMembers> optObject(std::string_view name);

  // The refusal naming the first parameter that failed, or Ok.
  base::Status err() const;
  const std::string& bad() const { return bad_; }

 private:
  void fail(std::string_view name);

  RawMembers values_;
  std::string bad_;
};

// The members of a JSON object text, the last of a repeated name winning as a decoder keeps it.
base::Result<RawMembers> ParseMembers(std::string_view object_text);

// The value of a raw JSON string, or nothing when the text is not one.
std::optional<std::string> DecodeString(std::string_view raw);

}  // namespace trelm::uibridge
