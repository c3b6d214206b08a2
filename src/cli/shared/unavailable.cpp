/*
 * Builds an action that does no work and ends with a message and a fixed exit code.
 */
#include "cli/shared/unavailable.h"

namespace trelm::cli {

Action unavailableAction(std::string words) {
  return [words = std::move(words)](Invocation&) -> base::Status {
    return base::Fail(
        ExitCodeError("trelm " + words + " is not available in this build", kUnavailableExitCode));
  };
}

}  // namespace trelm::cli
