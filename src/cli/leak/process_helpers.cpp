/*
 * Waits for one external command and turns both a failed run and an unsuccessful exit into one
 * error.
 */
#include "cli/leak/process_helpers.h"

#include "base/strings.h"
#include "platform/system_command.h"

namespace trelm::cli {

base::Status openBrowserURL(const base::Context& ctx, const std::string& url) {
  auto ran = platform::RunSystemCommand(ctx, "open", {url});
  if (ran && ran->Success()) return base::Ok();
  // Without a run there is no exit status or output, just the run's error.
  const base::Error cause = ran ? ran->Exit().error() : ran.error();
  const std::string output = ran ? std::string(base::TrimSpace(ran->output)) : std::string();
  return base::Fail(base::Errorf("open browser: {}: {}", cause, output));
}

}  // namespace trelm::cli
