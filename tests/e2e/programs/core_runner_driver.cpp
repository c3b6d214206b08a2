// One Guardian's use of the Core runner, as a process of its own so that each invocation is a
// "new Guardian": `core-runner-driver ACTION EXE CONFIG DNS [key=value ...]` over the default
// state paths, one line per outcome on standard output.
//   start          Start, then wait for the exit the runner delivers (printed once)
//   start-detach   Start and exit, leaving the Core running
//   start-health   Start, then the health gate with probe=ADDR (live) and dead=ADDR (silent),
//                  each with and without dns_inside_tun, then Stop
//   adopt-watch    Existing and Watch: the adopted Core's exit
//   adopt-stop     Existing and Stop
//   adopt-force    Existing and ForceStop
//   orphan-stop    StopOrphanedCore
// Keys: stop_timeout=MS, handoff=PREFIX, probe=ADDR, dead=ADDR.
#include <chrono>
#include <cstdio>
#include <map>
#include <string>

#include "base/context.h"
#include "guardian/process/health.h"
#include "guardian/process/os_operations.h"
#include "guardian/process/runner.h"

namespace {

using namespace std::chrono_literals;
using trelm::guardian::Process;

void Say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

std::string Describe(const trelm::base::Error& err) {
  return err.message() + (trelm::base::Is(err, trelm::guardian::ErrProcessOwnershipUncertain) ? " [uncertain]" : "");
}

void SayExit(const Process& process) {
  auto ctx = trelm::base::Context::Background();
  auto exit = process.Exit->Receive(ctx);
  Say(std::string("exit: ") + (!exit ? "none" : *exit ? "ok" : exit->error().message()));
  auto [again_ctx, cancel] = trelm::base::WithTimeout(ctx, 300ms);
  if (process.Exit->Receive(again_ctx)) Say("exit delivered again");
  cancel();
}

void Health(const Process& core, const std::string& probe, bool dns_inside_tun, std::chrono::seconds limit) {
  trelm::guardian::HealthChecker checker;
  checker.ProbeAddr = probe;
  checker.DNSInsideTUN = dns_inside_tun;
  auto [state, err] = checker.Wait(trelm::base::Context::Background(),
                                   {.PID = core.PID, .Timeout = limit, .AnyVersion = true});
  Say("health probe=" + probe + " dns_inside_tun=" + (dns_inside_tun ? "1" : "0") + ": " +
      (err ? "ok socks=" + state.SocksAddr : err.error().message()));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: core-runner-driver ACTION EXE CONFIG DNS [key=value ...]\n");
    return 2;
  }
  const std::string action = argv[1];
  std::map<std::string, std::string> keys;
  for (int i = 5; i < argc; ++i) {
    const std::string kv = argv[i];
    keys[kv.substr(0, kv.find('='))] = kv.substr(kv.find('=') + 1);
  }
  auto runner = trelm::guardian::NewExecCoreRunner(argv[2], argv[3], argv[4]);
  // The Core's output stays inside the test's private folders.
  runner->Operations = std::make_shared<trelm::guardian::OSProcessOperations>("/var/lib/trelm/trelm.log");
  if (keys.contains("stop_timeout")) runner->StopTimeout = std::chrono::milliseconds(std::stoi(keys["stop_timeout"]));
  auto ctx = trelm::base::Context::Background();

  if (action.starts_with("start")) {
    trelm::guardian::CoreStartOptions options;
    if (keys.contains("handoff")) options.GuardianBypassHandoff = {keys["handoff"]};
    auto started = runner->Start(ctx, options);
    if (!started) {
      Say("start failed: " + Describe(started.error()));
      return 0;
    }
    Say("started pid=" + std::to_string(started->PID) + " generation=" + started->Generation);
    if (action == "start") SayExit(*started);
    if (action == "start-health") {
      Health(*started, keys["probe"], argv[4][0] == '\0', 40s);
      Health(*started, keys["probe"], false, 2s);
      Health(*started, keys["dead"], true, 2s);
      auto stopped = runner->Stop(ctx, *started);
      Say(stopped ? "stopped" : "stop failed: " + Describe(stopped.error()));
    }
    return 0;
  }
  if (action == "orphan-stop") {
    const auto begin = std::chrono::steady_clock::now();
    auto result = runner->StopOrphanedCore(ctx);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
    Say("orphan stopped=" + std::string(result.stopped ? "1" : "0") + " in " + std::to_string(took.count()) +
        "ms: " + (result.error ? "ok" : Describe(result.error.error())));
    return 0;
  }
  auto existing = runner->Existing(ctx);
  if (!existing) {
    Say("existing failed: " + Describe(existing.error()));
    return 0;
  }
  if (existing->PID <= 0) {
    Say("no core");
    return 0;
  }
  if (auto verified = runner->Verify(*existing); !verified) {
    Say("verify failed: " + Describe(verified.error()));
    return 0;
  }
  Say("adopted pid=" + std::to_string(existing->PID) + " generation=" + existing->Generation);
  if (action == "adopt-watch") SayExit(runner->Watch(*existing));
  if (action == "adopt-force") {
    auto forced = runner->ForceStop(ctx, *existing);
    Say(forced ? "force stopped" : "force stop failed: " + Describe(forced.error()));
  }
  if (action == "adopt-stop") {
    const auto begin = std::chrono::steady_clock::now();
    auto stopped = runner->Stop(ctx, *existing);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
    Say(stopped ? "stopped in " + std::to_string(took.count()) + "ms" : "stop failed: " + Describe(stopped.error()));
  }
  return 0;
}
