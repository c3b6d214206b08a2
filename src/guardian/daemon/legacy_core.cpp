#include "guardian/daemon/legacy_core.h"

#include "install/legacy_unit.h"

namespace trelm::guardian {
namespace {

class SystemLegacyCore final : public LegacyCoreLifecycle {
 public:
  base::Result<bool> Present(const base::Context&) override {
    // Asked without the caller's deadline: a migration that ran out of time must still learn
    // whether the old service is there.
    auto loaded = install::LegacyCoreLoadedContext(base::Context::Background());
    if (!loaded) return base::Fail(loaded.error());
    return *loaded || install::LegacyCoreInstalled();
  }
  base::Status Stop(const base::Context& ctx) override { return install::BootoutLegacyCoreUnit(ctx); }
  base::Status Remove() override { return install::RemoveLegacyCoreUnit(); }
};

}  // namespace

std::shared_ptr<LegacyCoreLifecycle> SystemLegacyCoreLifecycle() { return std::make_shared<SystemLegacyCore>(); }

}  // namespace trelm::guardian
