// The words of `trelm explain` for the Core's decision sources and failure kinds.
#pragma once

#include <string>
#include <string_view>

namespace trelm::cli {

// The reader's label of a decision source; an unknown source reads as itself.
std::string SourceLabel(std::string_view source);
// The reader's label of a failure kind; an unknown kind reads as itself.
std::string explainFailureKindLabel(std::string_view kind);
// What a dominant failure kind says about the path.
std::string explainVerdictText(std::string_view kind);

}  // namespace trelm::cli
