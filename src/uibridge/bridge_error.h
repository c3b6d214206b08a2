// The one refusal of the web-panel table: a parameter that is missing, mistyped or out of
// bounds, named in the message.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace trelm::uibridge {

inline constexpr std::string_view kBadParams = "bad_params";

struct BridgeError {
  std::string code;
  std::string message;

  // "bad_params: lines"
  std::string text() const { return code + ": " + message; }
  bool operator==(const BridgeError&) const = default;
};

// The error a builder returns: its text is BridgeError::text(), its detail the record.
base::Error BadParams(std::string_view message);

}  // namespace trelm::uibridge
