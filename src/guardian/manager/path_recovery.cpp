// The protection manager's side of network path recovery: the scheduler it owns and shares
// with the underlay observer and the local API, and the fences its own transitions open.
#include "base/log.h"
#include "guardian/manager/manager.h"

namespace trelm::guardian {

class Manager::PathRecoveryPort final : public PathRecoveryHost {
 public:
  explicit PathRecoveryPort(Manager& m) : m_(m) {}
  guardianapi::Status PublishedStatus() override { return m_.Status(); }
  guardianapi::RecoverySnapshot ExecutePathRecovery(const base::Context& ctx,
                                                   pathRecoveryTransaction& transaction) override {
    return m_.executePathRecovery(ctx, transaction);
  }
  void RecordPathRecoveryIncident(std::string_view signature, std::string_view stage,
                                  std::string_view code) override {
    // With no reporter set the incident is dropped silently. Otherwise the code the scheduler
    // passes goes into ErrorCode, and Code is the same "recovery_failed" for all path recovery
    // incidents.
    if (!m_.reporter_) return;
    m_.reporter_->Record(signature, IncidentFailure{.Stage = std::string(stage),
                                                    .Code = "recovery_failed",
                                                    .ErrorCode = std::string(code)});
  }
  void PathRecoveryChanged() override { m_.announceStatus(); }

 private:
  Manager& m_;
};

// Must run before the forwarding methods below, because they dereference pathRecovery_ without
// checking it. Options without a clock get the manager's own, so the scheduler and the attempts
// take their times from one source.
void Manager::startPathRecovery(PathRecoverySchedulerOptions options) {
  if (!options.Clock) options.Clock = clock_;
  // The port comes first because the scheduler is constructed on a reference to it, and that port
  // in turn refers back to this manager.
  pathRecoveryPort_ = std::make_unique<PathRecoveryPort>(*this);
  pathRecovery_ = std::make_shared<PathRecoveryScheduler>(*pathRecoveryPort_, std::move(options));
}

// Hands out shared ownership of the scheduler, narrowed to the requester interface.
std::shared_ptr<underlay::RecoveryRequester> Manager::PathRecoveries() const { return pathRecovery_; }

guardianapi::RecoverySnapshot Manager::CurrentPathRecovery() { return pathRecovery_->CurrentPathRecovery(); }

base::Result<guardianapi::RecoverySnapshot> Manager::RequestPathRecovery(
    const guardianapi::RecoveryRequest& request) {
  return pathRecovery_->RequestPathRecovery(request);
}

PathRecoveryStatus Manager::CurrentPathRecoveryStatus() { return pathRecovery_->currentPathRecoveryStatus(); }

void Manager::BeginPathRecoveryShutdown() { pathRecovery_->beginPathRecoveryShutdown(); }

base::Status Manager::WaitForPathRecoveries(const base::Context& ctx) {
  return pathRecovery_->waitForPathRecoveries(ctx);
}

void Manager::beginPathRecoveryTransition(pathRecoveryTransition kind) {
  pathRecovery_->beginPathRecoveryTransition(kind);
}

void Manager::endPathRecoveryTransition() { pathRecovery_->endPathRecoveryTransition(); }

bool Manager::pathRecoveryBusy() { return pathRecovery_->pathRecoveryBusy(); }

void Manager::publishCorePathRecovery(std::string_view id, const coreapi::PathRecoverySnapshot& progress) {
  pathRecovery_->publishCorePathRecovery(id, progress);
}

void Manager::retireCompletedPathRecovery() { pathRecovery_->retireCompletedPathRecovery(); }

bool Manager::retireFailedPathRecovery(std::string_view reason) {
  return pathRecovery_->retireFailedPathRecovery(reason);
}

// Retires a failed recovery when the observed state shows protection working after all. All five
// facts must be definite: a field that is not set, such as TunnelHealthy, blocks the retirement
// just as a False would.
void Manager::retireContradictedPathRecovery(const observe::ObservedState& observed) {
  using tristate::Tristate;
  const bool protects = observed.CaptureOK == Tristate::True && observed.BarrierPresent == Tristate::False &&
                        observed.DNSManaged == Tristate::True && observed.CoreSocket == Tristate::True &&
                        observed.TunnelHealthy == Tristate::True;
  if (protects) retireFailedPathRecovery("observed_protected");
}

// Returns what the scheduler reports about the retirement. The reason given here ends up in the
// log line of the retired recovery.
bool Manager::RetireSupersededPathRecovery() { return retireFailedPathRecovery("core_verified"); }

// Opens the transition on construction and ends it on destruction, so an early return or an
// exception inside the fenced scope still ends it. The manager must outlive the fence, which holds
// a reference to it.
Manager::PathRecoveryFence::PathRecoveryFence(Manager& manager, pathRecoveryTransition kind)
    : manager_(manager) {
  manager_.beginPathRecoveryTransition(kind);
}

Manager::PathRecoveryFence::~PathRecoveryFence() { manager_.endPathRecoveryTransition(); }

}  // namespace trelm::guardian
