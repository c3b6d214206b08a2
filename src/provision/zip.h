// Taking one executable out of a release archive.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace trelm::provision::detail {

// The whole content of the first entry of the zip archive whose last path element is name.
// Failures: "读 zip: <cause>" for an archive that cannot be read, "zip 内未找到 <name>".
base::Result<std::string> ExtractZipEntry(std::string_view archive, std::string_view name);

}  // namespace trelm::provision::detail
