#include "cli/guardian/guardian_ask.h"

namespace trelm::cli {

base::Status guardianAnswers(const base::Context& ctx, const std::string& socket) {
  const guardianapi::Client client(socket, kGuardianAliveBound);
  auto status = callGuardian<guardianapi::Status>(
      ctx, guardianCall{.socket = socket, .what = "report its status", .bound = kGuardianAliveBound},
      [&](const base::Context& bounded) { return client.GetStatus(bounded); });
  // The Guardian answered, even if with a refusal: it is alive.
  if (!status && base::As<guardianapi::HTTPError>(status.error()) == nullptr) {
    return base::Fail(status.error());
  }
  return base::Ok();
}

}  // namespace trelm::cli
