#include "guardian/contract/errors.h"
#include "guardian/manager/manager.h"

namespace trelm::guardian {

namespace {

constexpr std::string_view kUpdateUnavailableCode = "update_unavailable";

}  // namespace

base::Result<guardianapi::UpdateResult> Manager::Update(const base::Context&,
                                                        const guardianapi::UpdateRequest&) {
  base::Error err("update hand-over is not available in this build");
  err.WithDetail(UpdateError{.Code = std::string(kUpdateUnavailableCode), .CoreStartFailure = ""});
  return base::Fail(std::move(err));
}

guardianapi::RecoverySnapshot Manager::CurrentPathRecovery() { return {}; }

base::Result<guardianapi::RecoverySnapshot> Manager::RequestPathRecovery(const guardianapi::RecoveryRequest&) {
  return base::Fail(base::Error("network path recovery is not available in this build"));
}

}  // namespace trelm::guardian
