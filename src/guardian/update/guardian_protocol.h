// The lowest Guardian protocol a package's new version needs, from its
// "trelm-macos-<processor>/guardian-update.json" entry; 1 without one.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace trelm::guardian {

// "guardian_protocol_metadata_invalid" for a second such entry, one that is not a regular file
// of 1 to 4,096 bytes, or one that is not exactly {"guardian_protocol": N>0}; the
// decompressor's and the archive reader's own failures as they are.
base::Result<std::int64_t> requiredGuardianProtocol(std::string_view package, std::string_view processor);

}  // namespace trelm::guardian
