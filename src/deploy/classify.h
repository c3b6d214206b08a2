// A deployment failure reduced to the short code the menu shows its advice by.
#pragma once

#include <string>
#include <string_view>

namespace trelm::deploy {

// The code of the first row whose texts occur in the lower-cased text; "install_failed" when
// none does.
std::string Classify(std::string_view failure);

}  // namespace trelm::deploy
