// The one writer of the fleet files that hold no keys: whole JSON files replaced atomically,
// in a folder only root may enter.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "base/json_value.h"

namespace trelm::fleetfile {

// Writes `value` as JSON indented by two spaces, with a final newline, to `path`: missing
// folders are created with mode 0700 (existing ones keep theirs), then a temporary file
// ".<name>.tmp-<random>" beside the target is written, given `mode` exactly (whatever the
// umask), flushed and renamed over the target, and the folder is flushed. Until the rename a
// failure removes the temporary file, so the target is the old file or the whole new one; a
// failure to flush the folder is returned although the new file is in place.
base::Status WriteJSONAtomic(std::string_view path, const base::json::Value& value, std::uint32_t mode);

}  // namespace trelm::fleetfile
