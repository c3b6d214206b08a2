// Creating folders the way the product's state writers expect.
#pragma once

#include <sys/types.h>

#include <string_view>

#include "base/error.h"

namespace trelm::base {

// Creates path and every missing parent with mode (the umask applies), like "mkdir -p".
// Existing folders are left as they are.
Status MkdirAll(std::string_view path, mode_t mode);

}  // namespace trelm::base
