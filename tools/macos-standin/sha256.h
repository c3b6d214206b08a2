// SHA-256 for the stand-in's signature file: the stand-in links no crypto library.
#pragma once

#include <string>
#include <string_view>

namespace trelm::standin {

// 64 lower-case hexadecimal digits.
std::string Sha256Hex(std::string_view data);

}  // namespace trelm::standin
