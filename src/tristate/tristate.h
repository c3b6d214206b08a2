// A fact that may be impossible to observe: unknown, true or false.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace trelm::tristate {

enum class Tristate : uint8_t { Unknown = 0, True = 1, False = 2 };

Tristate FromBool(bool value);

// "unknown", "true" or "false"; any other value reads as "unknown".
std::string_view String(Tristate value);

// Always a JSON string, never a JSON boolean: "\"false\"".
std::string MarshalJSON(Tristate value);

}  // namespace trelm::tristate
