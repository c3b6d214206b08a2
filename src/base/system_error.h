// Errors from system calls, worded as the product's messages expect: the lower-case
// errno text ("no such file or directory") and the "op path: cause" form of path errors.
#pragma once

#include <string_view>

#include "base/error.h"

namespace trelm::base {

// The errno value an error carries, found with As<Errno>().
struct Errno {
  int value = 0;
};

// "no such file or directory" for ENOENT, carrying Errno{ENOENT}.
Error ErrnoError(int err);

// "open /etc/x: no such file or directory".
Error PathError(std::string_view op, std::string_view path, int err);

// True when the error chain carries the given errno value.
bool IsErrno(const Error& err, int value);

}  // namespace trelm::base
