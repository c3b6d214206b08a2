/*
 * Answers each Update call with an error, ignoring both arguments and leaving the manager's state
 * alone; the attached UpdateError detail gives callers the update_unavailable code to test for.
 */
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

}  // namespace trelm::guardian
