// One Boolean key of a property list, in XML form or in the binary form ("bplist00").
#pragma once

#include <span>
#include <cstdint>
#include <string_view>

namespace trelm::appattr {

struct PlistValue {
  bool value = false;
  bool ok = false;  // the key was found with a value of a recognised type

  bool operator==(const PlistValue&) const = default;
};

// Never fails: malformed or foreign data reads as {false, false}. Only the top dictionary
// of a binary plist is searched; the XML form takes the first matching key anywhere.
PlistValue PlistBool(std::span<const std::uint8_t> data, std::string_view key);

}  // namespace trelm::appattr
