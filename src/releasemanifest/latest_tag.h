// The release site's "latest.txt": one release tag naming the folder of the newest release.
// The tag becomes part of every address read next, so only a plain version word passes.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace trelm::releasemanifest {

// "v", a digit, then at most 62 of letters, digits, ".", "+" and "-", and no "..": a word
// that can only ever name one folder under the release base.
bool ValidTag(std::string_view tag);

// The trimmed text when it is a valid tag; else "the download site's latest file does not
// name a release (%q)" with the text cut to 80 bytes and "…".
base::Result<std::string> ParseLatestTag(std::string_view bytes);

}  // namespace trelm::releasemanifest
