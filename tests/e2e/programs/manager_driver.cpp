// One Guardian's protection manager over the real runner, barrier, DNS takeover and store, as
// a process of its own so that each run is a new Guardian: `manager-driver ACTION EXE CONFIG
// CORE_VERSION`, one line per event on standard output.
//   up           Up, then report every published status change, barrier call and Core start
//                until SIGTERM (the Core keeps running when it ends)
//   restore-dns  give the system DNS back
// Each line begins with the wall-clock time in seconds. Lines: "up ok" / "up failed: ...", "status protection=P phase=PH pid=N last_error=E",
// "barrier install|reassert|release|remove servers=N block_only=B: ok|ERR" (a release line is
// preceded by the status published at that moment), "runner start pid=N".
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "base/context.h"
#include "guardian/barrier/barrier.h"
#include "guardian/dns/dns_manager.h"
#include "guardian/manager/manager.h"
#include "guardian/process/os_operations.h"
#include "guardian/process/runner.h"
#include "manager_options.h"

namespace {

using namespace std::chrono_literals;
namespace guardian = trelm::guardian;
namespace base = trelm::base;

std::mutex say_mu;

void Say(const std::string& line) {
  std::lock_guard lock(say_mu);
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  std::printf("%ld.%06ld %s\n", static_cast<long>(now.tv_sec), now.tv_nsec / 1000, line.c_str());
  std::fflush(stdout);
}

std::string Describe(const trelm::guardianapi::Status& s) {
  return "status protection=" + s.ProtectionState + " phase=" + s.Phase + " pid=" + std::to_string(s.CorePID) +
         " last_error=" + s.LastError + " dns=" + s.DNSState;
}

std::string Outcome(const base::Status& status) { return status ? "ok" : status.error().message(); }

// The real barrier, each call reported; a release also reports the status published just
// before it, which is the barrier-active one while a barrier is handed to a new Core.
class ReportingBarrier final : public guardian::Barrier {
 public:
  explicit ReportingBarrier(std::shared_ptr<guardian::Barrier> real) : real_(std::move(real)) {}
  base::Status Install(const base::Context& ctx, const guardian::BarrierContext& c) override {
    return Report("install", c, real_->Install(ctx, c));
  }
  base::Status ReassertBypass(const base::Context& ctx, const guardian::BarrierContext& c) override {
    return Report("reassert", c, real_->ReassertBypass(ctx, c));
  }
  base::Status Release(const base::Context& ctx, const guardian::BarrierContext& c,
                       const std::vector<std::string>& kept) override {
    if (auto manager = manager_.lock()) Say(Describe(manager->Status()));
    return Report("release", c, real_->Release(ctx, c, kept));
  }
  base::Status Remove(const base::Context& ctx, const guardian::BarrierContext& c) override {
    return Report("remove", c, real_->Remove(ctx, c));
  }
  void RememberServerRoutes(const base::Context& ctx, const guardian::BarrierContext& c) override {
    real_->RememberServerRoutes(ctx, c);
  }
  std::weak_ptr<guardian::Manager> manager_;

 private:
  base::Status Report(const char* what, const guardian::BarrierContext& c, base::Status result) {
    Say(std::string("barrier ") + what + " servers=" + std::to_string(c.ServerBypass.size()) +
        " block_only=" + (c.blockOnly ? "true" : "false") + ": " + Outcome(result));
    return result;
  }
  std::shared_ptr<guardian::Barrier> real_;
};

// The real runner with each start reported.
class ReportingRunner final : public guardian::CoreRunner, public guardian::CoreScanner {
 public:
  explicit ReportingRunner(std::shared_ptr<guardian::ExecCoreRunner> real) : real_(std::move(real)) {}
  std::string Executable() const override { return real_->Executable(); }
  base::Result<guardian::Process> Existing(const base::Context& ctx) override { return real_->Existing(ctx); }
  base::Status ForceStop(const base::Context& ctx, const guardian::Process& p) override {
    return real_->ForceStop(ctx, p);
  }
  base::Status SetExecutable(std::string_view path) override { return real_->SetExecutable(path); }
  base::Result<guardian::Process> Start(const base::Context& ctx, const guardian::CoreStartOptions& o) override {
    auto started = real_->Start(ctx, o);
    Say(started ? "runner start pid=" + std::to_string(started->PID) : "runner start failed: " +
                                                                           started.error().message());
    return started;
  }
  std::string StartFailureCode(const base::Context& ctx, const guardian::Process& p, base::TimePoint since) override {
    return real_->StartFailureCode(ctx, p, since);
  }
  base::Status Stop(const base::Context& ctx, const guardian::Process& p) override { return real_->Stop(ctx, p); }
  base::Status Verify(const guardian::Process& p) override { return real_->Verify(p); }
  guardian::Process Watch(guardian::Process p) override { return real_->Watch(std::move(p)); }
  base::Result<guardian::CoreDeviceHold> HoldDevice(const base::Context& ctx, const guardian::Process& p) override {
    auto held = real_->HoldDevice(ctx, p);
    Say("runner hold device pid=" + std::to_string(p.PID) + ": " + (held ? (*held)->Name() : held.error().message()));
    return held;
  }
  base::Result<std::vector<guardian::Process>> ScanRunning() override { return real_->ScanRunning(); }
  base::Result<std::vector<guardian::Process>> ScanRunningObserved() override {
    return real_->ScanRunningObserved();
  }

 private:
  std::shared_ptr<guardian::ExecCoreRunner> real_;
};

std::atomic<bool> terminated = false;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: manager-driver ACTION EXE CONFIG CORE_VERSION\n");
    return 2;
  }
  const std::string action = argv[1];
  Say("driver pid=" + std::to_string(::getpid()));
  auto ctx = base::Context::Background();
  if (action == "restore-dns") {
    auto restored = guardian::NewPlatformDNSManager("")->Restore(ctx);
    Say("restore-dns " + restored.status.State + ": " + Outcome(restored.result));
    return 0;
  }

  auto exec = guardian::NewExecCoreRunner(argv[2], argv[3], "127.0.0.1:53");
  exec->Operations = std::make_shared<guardian::OSProcessOperations>("/var/lib/trelm/trelm.log");
  auto runner = std::make_shared<ReportingRunner>(exec);
  guardian::ManagerOptions options = RealManagerOptions(runner, argv[4]);
  options.Scanner = runner;
  auto barrier = std::make_shared<ReportingBarrier>(options.Barrier);
  options.Barrier = barrier;
  options.GatewayProvider = std::make_shared<guardian::GatewayProviderFunc>(guardian::DiscoverDefaultGateway);
  auto built = guardian::Manager::NewManager(std::move(options));
  if (!built) {
    Say("new manager failed: " + built.error().message());
    return 1;
  }
  std::shared_ptr<guardian::Manager> manager = *built;
  barrier->manager_ = manager;

  ::signal(SIGTERM, [](int) { terminated = true; });
  auto [up_ctx, cancel] = base::WithTimeout(ctx, 60s);
  auto up = manager->Up(up_ctx, {});
  cancel();
  Say(up ? "up ok" : "up failed: " + up.error().message());
  std::string last;
  while (!terminated) {
    std::string now = Describe(manager->Status());
    if (now != last) Say(now);
    last = now;
    std::this_thread::sleep_for(5ms);
  }
  manager->BeginRecoveryShutdown();
  (void)manager->WaitForRecoveries(ctx);
  return 0;
}
