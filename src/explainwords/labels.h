// The reader's labels of the Core's routing-decision sources.
#pragma once

#include <string>
#include <string_view>

namespace trelm::explainwords {

// The label of a decision source; an unknown source reads as itself.
std::string SourceLabel(std::string_view source);

}  // namespace trelm::explainwords
