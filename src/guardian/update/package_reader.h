// The staged update package as the Guardian proves it before installing anything from it: a
// file only root could have put in the transaction's staging folder, the file it opened, and
// the bytes the request names by digest.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "guardian/store/store.h"
#include "guardianapi/requests.h"

namespace trelm::guardian {

inline constexpr std::size_t maxUpdatePackageBytes = 134'217'728;

// The package bytes, or an update failure: "update_package_path_invalid" (outside the
// transaction's folder, not private and Guardian-owned, reached through a link, swapped),
// "update_package_read_failed" (opening or reading, over the bound) or
// "update_package_digest_mismatch".
base::Result<std::string> readVerifiedUpdatePackage(const guardianapi::UpdateRequest& request, const Paths& paths);

// Every component of `relative` below `root`, and the root itself, private, Guardian-owned and
// no link; all but the last a folder.
base::Status rejectUpdatePathSymlinks(std::string_view root, std::string_view relative);

namespace detail {
// Called after the path checks and before the package is opened, so tests can swap it there.
extern std::function<void()> before_package_open;
}  // namespace detail

}  // namespace trelm::guardian
