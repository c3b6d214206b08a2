// The store's names: a blob identifier is exactly 32 lower-case hexadecimal digits, a
// listing prefix 8 to 32 of them. Anything else never names a file.
#pragma once

#include <string_view>

namespace trelm::syncstore {

bool ValidID(std::string_view id);
bool ValidPrefix(std::string_view prefix);

}  // namespace trelm::syncstore
