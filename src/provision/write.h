// Replacing a file in the data directory: a space check first, then the shared atomic writer
// (a flushed temporary file in the same folder renamed over the target, the folder flushed),
// so an executable is never found empty or half-written after a crash.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace trelm::provision {

// Free bytes for an unprivileged writer on the file system holding dir; nullopt when that
// cannot be determined.
using FreeSpaceProbe = std::function<std::optional<std::uint64_t>(const std::string& dir)>;

// statvfs: available blocks times the fragment size.
std::optional<std::uint64_t> FreeSpace(const std::string& dir);

namespace detail {

// Writes bytes to target with mode through "<dir>/.tmp-<random>", a flush and a rename. Fails
// before writing anything when the probe reports less free space than the bytes need.
base::Status AtomicWrite(const std::string& target, std::string_view bytes, std::uint32_t mode,
                         const FreeSpaceProbe& free_space);

// "1.5 MB", "2.0 KB", "512 B".
std::string HumanBytes(std::uint64_t count);

// A write error that ran out of space names the data-directory hint; others pass unchanged.
base::Error DescribeWriteError(const std::string& target, base::Error err);

}  // namespace detail
}  // namespace trelm::provision
