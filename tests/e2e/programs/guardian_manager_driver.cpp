// One Guardian's protection manager over the real Core runner, barrier, DNS takeover and state
// store, as a process of its own so that each invocation is a new Guardian:
// `guardian-manager-driver ACTION EXE CONFIG GATEWAY SERVER`, one line per outcome.
//   up        Up, then the published state
//   down      Down, then the published state
//   recover   the startup recovery with its retries (at most 60 s), then the published state
//   off-kill  Up; then the desired state "off" stored by another process and the Core killed:
//             after the exit and one reconcile round, the Cores still running
//   recover-down  the startup recovery with its retries; after 3 s a Down beside it, then the
//                 recovery's end and the published state
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "base/context.h"
#include "cli/tree.h"
#include "guardian/manager/manager.h"
#include "guardian/process/scan.h"
#include "guardian/reconcile/reconciler.h"
#include "guardian/store/store.h"
#include "manager_options.h"
#include "supervisor/capture/platform_darwin.h"

namespace {

using namespace std::chrono_literals;
namespace guardian = trelm::guardian;
namespace base = trelm::base;

void Say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

void SayStatus(guardian::Manager& manager) {
  const auto status = manager.Status();
  Say("state protection=" + status.ProtectionState + " desired=" + status.Desired + " phase=" + status.Phase +
      " last_error=" + status.LastError + " core_pid=" + std::to_string(status.CorePID));
}

void SayResult(const std::string& action, const base::Status& result) {
  Say(action + ": " + (result ? std::string("ok") : result.error().message()));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: guardian-manager-driver ACTION EXE CONFIG GATEWAY SERVER\n");
    return 2;
  }
  const std::string action = argv[1];
  const std::string server = std::string(argv[5]) + "/32";
  guardian::ManagerOptions options = RealManagerOptions(guardian::NewExecCoreRunner(argv[2], argv[3], "127.0.0.1:53"),
                                                        std::string(trelm::cli::kVersion));
  options.BarrierContext.Gateway = argv[4];
  options.BarrierContext.ServerBypass = {server};
  // As the Guardian wires it: a Core's leftover routes go once its stop is confirmed.
  options.ClearCoreResidue = [] { trelm::supervisor::RemoveHijackResidue(); };
  options.ConfiguredServerBypass = [server](const base::Context&) {
    return std::optional<std::vector<std::string>>(std::vector<std::string>{server});
  };
  auto built = guardian::Manager::NewManager(std::move(options));
  if (!built) {
    Say("manager: " + built.error().message());
    return 1;
  }
  guardian::Manager& manager = **built;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 60s);
  if (action == "up") {
    SayResult("up", manager.Up(ctx, {}));
  } else if (action == "down") {
    SayResult("down", manager.Down(ctx, {}));
  } else if (action == "recover") {
    manager.BeginStartupRecovery();
    SayResult("recover", manager.RunStartupRecoveryWithRetries(ctx));
  } else if (action == "off-kill") {
    SayResult("up", manager.Up(ctx, {}));
    const std::int64_t pid = manager.Status().CorePID;
    SayResult("store off", guardian::Store(guardian::DefaultPaths()).SaveDesired("off"));
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    std::this_thread::sleep_for(2s);
    auto port = manager.ReconcilePortForLoop();
    guardian::reconcile::WakeSignal wake;
    guardian::reconcile::Reconciler reconciler(*port, wake);
    trelm::observe::ObservedState gone;
    gone.CoreSocket = trelm::tristate::Tristate::False;
    auto executed = reconciler.ExecuteReconcileAction(ctx, reconciler.ReconcileOnce(ctx, gone));
    Say("reconcile executed=" + (executed ? executed->Action : std::string("none")));
    std::this_thread::sleep_for(1s);
    auto cores = guardian::ScanRunningCores("off_kill");
    Say("cores running=" + (cores ? std::to_string(cores->size()) : cores.error().message()));
  } else if (action == "recover-down") {
    manager.BeginStartupRecovery();
    base::Status recovered;
    std::thread recovery([&] { recovered = manager.RunStartupRecoveryWithRetries(ctx); });
    std::this_thread::sleep_for(3s);
    SayStatus(manager);
    SayResult("down", manager.Down(ctx, {}));
    recovery.join();
    SayResult("recover", recovered);
  } else {
    Say("unknown action " + action);
    return 2;
  }
  cancel();
  SayStatus(manager);
  return 0;
}
