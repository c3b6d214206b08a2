// The sentences for a Guardian request of the everyday commands that failed: what a person
// reads instead of an HTTP status, in the order a failure is recognised.
#pragma once

#include "base/error.h"

namespace trelm::cli {

inline constexpr std::string_view kGuardianOlderSentence =
    "the running trelm Guardian is older than this command; update trelm first: sudo trelm update";

// The Guardian could not be reached, a servers-route code with a sentence of its own, 403,
// 404, or else the error unchanged.
base::Error settingsRequestError(const base::Error& err);

}  // namespace trelm::cli
