// Reading the JSON body of a LAN pairing request: one JSON value from the first 4096 bytes,
// unknown keys refused, text fields only.
#pragma once

#include <initializer_list>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace trelm::guardian {

inline constexpr std::size_t kLANBodyLimit = 4096;

// The object's text fields by key (a key the record defines but the body leaves out is
// absent); fails for an unreadable body, a key not in `keys`, or a value that is not text.
base::Result<std::map<std::string, std::string>> DecodeLANBody(
    std::string_view body, std::initializer_list<std::string_view> keys,
    std::size_t limit = kLANBodyLimit);

// Standard base64 as far as it decodes: the bytes of the whole groups before the first fault.
std::string DecodeBase64Prefix(std::string_view text);

}  // namespace trelm::guardian
