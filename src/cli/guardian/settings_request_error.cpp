#include "cli/guardian/settings_request_error.h"

#include "guardianapi/client.h"

namespace trelm::cli {

base::Error settingsRequestError(const base::Error& err) {
  if (base::As<guardianapi::UnavailableError>(err) != nullptr) {
    return base::Error(
        "the trelm Guardian is not answering, and trelm's settings are changed through it. If "
        "trelm is not set up on this machine yet: sudo trelm setup '<link>'; otherwise see sudo "
        "trelm logs");
  }
  const auto* http = base::As<guardianapi::HTTPError>(err);
  if (http == nullptr) return err;
  if (auto sentence = guardianapi::ServerCodeSentence(http->Code)) {
    return base::Error(std::string(*sentence));
  }
  if (http->Status == 403) {
    return base::Error(
        "only the person who set up trelm on this machine, or an administrator, can change this");
  }
  if (http->Status == 404) return base::Error(std::string(kGuardianOlderSentence));
  return err;
}

}  // namespace trelm::cli
