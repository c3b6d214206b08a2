// The Guardian's hold on the protecting Core's utun device. Taken before the Core is published
// "protected" or given the barrier's place; let go once nothing can leave without it: the
// barrier proven in after the Core died, the Core stopped by Down (its routes gone with it),
// a new Core's device taken in its place, or protection no longer wanted.
#include "base/log.h"
#include "base/quote.h"
#include "guardian/manager/manager.h"

namespace trelm::guardian {

base::Status Manager::holdCoreDevice(const base::Context& ctx, const Process& process,
                                     const coreapi::RuntimeState& state) {
  auto held = runner_->HoldDevice(ctx, process);
  if (!held) {
    base::Log("guardian_core_device_unavailable pid={} err={}", process.PID, held.error());
    return base::Fail(held.error());
  }
  if (!state.TunName.empty() && (*held)->Name() != state.TunName) {
    base::Error mismatch = base::Errorf("Core PID {} handed over {} but runs {}", process.PID,
                                        base::Quote((*held)->Name()), base::Quote(state.TunName));
    base::Log("guardian_core_device_unavailable pid={} err={}", process.PID, mismatch);
    return base::Fail(std::move(mismatch));
  }
  if (heldDevice_) dropCoreDevice("replaced");
  base::Log("guardian_core_device_held pid={} device={}", process.PID, (*held)->Name());
  heldDevice_ = HeldCoreDevice{.owner = process, .device = std::move(*held)};
  return base::Ok();
}

void Manager::dropCoreDevice(std::string_view why) {
  if (!heldDevice_) return;
  base::Log("guardian_core_device_dropped pid={} device={} reason={}", heldDevice_->owner.PID,
            heldDevice_->device->Name(), why);
  heldDevice_.reset();
}

}  // namespace trelm::guardian
