// The one writer of every Guardian state file: a reader in any process sees the old content
// or the new one, never a torn file, and a write reports success only once the rename is
// flushed to disk.
#pragma once

#include <functional>
#include <string_view>

#include "base/error.h"
#include "base/json_value.h"

namespace trelm::guardian {

// Compact JSON into a temporary ".guardian-*" file created exclusively with mode 0600 in the
// target's folder, flushed, closed, renamed over the target; then the folder is flushed and a
// failing flush is the write's error. No error is wrapped.
base::Status WriteJSONAtomically(std::string_view path, const base::json::Value& value);

// Creates the folder and missing parents with mode 0700, then narrows the folder to 0700.
base::Status EnsurePrivateDirectory(std::string_view path);

// The folder of a path ("." when it has none), as the path names it.
std::string ParentDirectory(std::string_view path);

namespace detail {
// The folder flush of WriteJSONAtomically, replaceable so tests can make it fail.
extern std::function<base::Status(std::string_view)> sync_folder;
}  // namespace detail

}  // namespace trelm::guardian
