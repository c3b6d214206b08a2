#include "guardian/manager/manager.h"

namespace trelm::guardian {

namespace {

base::Error RecoveryUnavailable() {
  return base::Error("network path recovery is not available in this build");
}

}  // namespace

void Manager::SetPathRecovery(std::shared_ptr<underlay::PathRecovery> recovery) {
  std::lock_guard lock(pathRecoveryMu_);
  pathRecovery_ = std::move(recovery);
}

std::shared_ptr<underlay::PathRecovery> Manager::pathRecovery() const {
  std::lock_guard lock(pathRecoveryMu_);
  return pathRecovery_;
}

guardianapi::RecoverySnapshot Manager::CurrentPathRecovery() {
  auto recovery = pathRecovery();
  return recovery ? recovery->Current() : guardianapi::RecoverySnapshot{};
}

base::Result<guardianapi::RecoverySnapshot> Manager::RequestPathRecovery(
    const guardianapi::RecoveryRequest& request) {
  auto recovery = pathRecovery();
  if (!recovery) return base::Fail(RecoveryUnavailable());
  return recovery->RequestPathRecovery(background(), request);
}

PathRecoveryStatus Manager::CurrentPathRecoveryStatus() {
  auto recovery = pathRecovery();
  if (!recovery) return {};
  return recovery->CurrentStatus();
}

void Manager::BeginPathRecoveryShutdown() {
  if (auto recovery = pathRecovery()) recovery->BeginShutdown();
}

base::Status Manager::WaitForPathRecoveries(const base::Context& ctx) {
  auto recovery = pathRecovery();
  if (!recovery) return base::Ok();
  return recovery->Wait(ctx);
}

}  // namespace trelm::guardian
