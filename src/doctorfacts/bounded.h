// What every fact collector of the doctor does around a step: give it a child context that
// ends after its own bound, and tell a refused read from any other failure.
#pragma once

#include <cerrno>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/system_error.h"

namespace trelm::doctorfacts {

// `step(child)` with a child of `ctx` that ends after `bound`; its result as it returned it.
template <typename F>
auto Bounded(const base::Context& ctx, base::Duration bound, F&& step) {
  auto [child, cancel] = base::WithTimeout(ctx, bound);
  auto result = step(child);
  cancel();
  return result;
}

// A read refused for want of rights: only sudo helps, which the doctor's hint says.
inline bool PermissionRefused(const base::Error& err) {
  return base::IsErrno(err, EACCES) || base::IsErrno(err, EPERM);
}

}  // namespace trelm::doctorfacts
