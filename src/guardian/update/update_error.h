// The failure value of every update path: a stable lower-case code, maybe the failure under it,
// and the start-failure code a new Core reported about itself. Only the code and the
// start-failure code ever leave the Guardian; the cause is for the log.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace trelm::guardian {

// Text "code", detail UpdateError{code}.
base::Error updateError(std::string_view code);
// Text "code: cause", detail UpdateError{code}, the cause kept (base::Is still finds it).
base::Error updateError(std::string_view code, const base::Error& cause);

// The code of an update failure anywhere in the chain; none for any other failure.
std::optional<std::string> updateErrorCode(const base::Error& err);

// The text unchanged when it is empty or a code of up to 128 characters (a lower-case letter,
// then lower-case letters, digits, "_", "." or "-"); "update_failed" for anything else, so a
// free-form failure text never reaches the journal or the status.
std::string safeUpdateCode(std::string_view text);

// The update failure in `err` with its start-failure code set to `start_failure`; `err`
// unchanged when the code is empty or `err` carries no update failure.
base::Error withStartFailure(base::Error err, std::string_view start_failure);

}  // namespace trelm::guardian
