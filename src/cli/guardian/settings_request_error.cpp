/*
 * Rewords a Guardian's HTTP error answer as a sentence for a person, testing the error code before
 * the status, so a code with its own sentence wins over a bare 403 or 404.
 */
#include "cli/guardian/settings_request_error.h"

#include "guardianapi/client.h"

namespace trelm::cli {

base::Error settingsRequestError(const base::Error& err) {
  const auto* http = base::As<guardianapi::HTTPError>(err);
  if (http == nullptr) return err;
  if (http->Code == "servers_switch_busy") return base::Error(std::string(kGuardianBusySentence));
  if (auto sentence = guardianapi::ServerCodeSentence(http->Code)) {
    return base::Error(std::string(*sentence));
  }
  if (http->Status == 403) return base::Error(std::string(kGuardianRefusedSentence));
  if (http->Status == 404) return base::Error(std::string(kGuardianOlderSentence));
  return err;
}

}  // namespace trelm::cli
