// The words of `trelm explain` for the Core's failure kinds.
#pragma once

#include <string>
#include <string_view>

namespace trelm::cli {

// The reader's label of a failure kind; an unknown kind reads as itself.
std::string explainFailureKindLabel(std::string_view kind);
// What a dominant failure kind says about the path.
std::string explainVerdictText(std::string_view kind);

}  // namespace trelm::cli
