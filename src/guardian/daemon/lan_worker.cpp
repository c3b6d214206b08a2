/*
 * Assembles the LAN API from the saved configuration and callbacks into the Manager cell, then
 * wraps its loop as a worker. The status callback looks the controller up again at each call,
 * while the presence of the up/down switch is settled once, at build time.
 */
#include "guardian/daemon/lan_worker.h"

#include "guardian/api/options.h"
#include "guardian/daemon/core_runtime.h"
#include "guardian/daemon/manager_wiring.h"
#include "guardian/lan/lan_api_for.h"
#include "guardian/pairing/lan_routes.h"
#include "guardian/process/runner.h"

namespace trelm::guardian {
namespace {

// The Manager as the LAN API's protection switch; a change from the LAN has no local peer.
class ManagerSwitch : public lan::LanController {
 public:
  explicit ManagerSwitch(std::shared_ptr<const ManagerCell> cell) : cell_(std::move(cell)) {}
  // Controller() is used unchecked here, so a switch may exist only over a filled cell; the
  // `controlled` test in LanAPIWorker sees to that.
  base::Status Down(const base::Context& ctx) override { return Controller()->Down(ctx, {}); }
  base::Status Up(const base::Context& ctx) override { return Controller()->Up(ctx, {}); }

 private:
  std::shared_ptr<guardian::Controller> Controller() const { return cell_->ProtectionController(); }
  std::shared_ptr<const ManagerCell> cell_;
};

}  // namespace

DaemonWorker LanAPIWorker(const WorkerParams& params) {
  auto cell = params.manager;
  const bool controlled = cell && cell->ProtectionController();
  auto api = lan::LanAPIFor(
      LoadGuardianConfigOrDefault(params.config_path),
      {.config_path = params.config_path,
       .version = params.version,
       .status = [cell] {
         auto controller = cell ? cell->ProtectionController() : nullptr;
         return controller ? controller->Status() : guardianapi::Status{};
       },
       .core = [](const base::Context& ctx) { return FetchCoreRuntime(ctx, std::string(kDefaultControlSocket)); },
       .controller = controlled ? std::make_shared<ManagerSwitch>(cell) : nullptr,
       .edit_lock = *params.config_edits,
       .allow_next_manager_to_coexist =
           [slot = params.router_pairing] {
             if (slot) slot->AllowNextManagerToCoexist();
           }});
  // An empty run makes RunningWorkers start no thread, and the pairing slot stays as it was.
  if (!api) return {.name = "lan_api", .run = {}};
  // This must happen before LocalAPIOptionsFor reads the slot, because that function calls Get
  // once and leaves console pairing out when it yields null.
  if (params.router_pairing) params.router_pairing->Set(AttachPairing(*api, params.config_path));
  return {.name = "lan_api", .run = [api](const base::Context& ctx) { api->Run(ctx); }};
}

}  // namespace trelm::guardian
