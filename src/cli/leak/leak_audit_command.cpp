/*
 * Checks the flags once, then takes one of two routes. With a wrapped command the settings go to
 * auditLocalMaintenance; without one the capture runs in this process, which needs an effective
 * user ID of 0. Both routes run under runUntilSignalled and get a context that a signal ends. The
 * direct route adds its own cancel to that context and shares it with a thread watching for the
 * stop file, so that thread must be cancelled and joined before the result is returned.
 */
#include "cli/leak/leak_audit_command.h"

#include <sys/stat.h>
#include <unistd.h>

#include <iostream>
#include <thread>

#include "cli/leak/leak_audit_wrapper.h"
#include "cli/shared/json_output.h"
#include "cli/shared/signal_context.h"
#include "guardianapi/client.h"
#include "leakaudit/settings.h"
#include "leakhelper/darwin_ops.h"
#include "leakhelper/wifi.h"

namespace trelm::cli {
namespace {

constexpr auto kStatusRequestLimit = std::chrono::milliseconds(500);
constexpr auto kStopFilePoll = std::chrono::milliseconds(100);

// The helper's capture of the platform device, without a state folder: the audit leaves
// nothing behind that a later process would have to undo.
class platformCapture final : public leakaudit::auditCapture {
 public:
  platformCapture() : ops_("") {}
  base::Status CaptureStart(const base::Context& ctx, std::string_view iface) override {
    return ops_.CaptureStart(ctx, iface);
  }
  std::pair<std::vector<leakcheck::OutPacket>, bool> CaptureStop() override {
    auto result = ops_.CaptureStop();
    return {std::move(result.packets), result.complete};
  }

 private:
  leakhelper::DarwinOps ops_;
};

base::Status failWith(std::string message) { return base::Fail(base::Error(std::move(message))); }

struct auditSettings {
  std::string operation;
  std::string iface;
  std::vector<base::IPAddr> targets;
  std::chrono::nanoseconds window{};
  std::optional<leakaudit::maintenanceProbeConfig> probe;
};

// Stops at the first failure, in a fixed order: operation, window, targets, interface, probe. A
// bad target is therefore reported before the Wi-Fi lookup is made.
base::Result<auditSettings> validate(Invocation& inv) {
  auditSettings out{.operation = inv.String("operation"), .iface = {}, .targets = {},
                    .window = inv.Duration("duration"), .probe = std::nullopt};
  if (auto ok = leakaudit::checkOperation(out.operation); !ok) return base::Fail(ok.error());
  if (auto ok = leakaudit::checkWindow(out.window); !ok) return base::Fail(ok.error());
  auto targets = leakaudit::parseTargets(inv.StringList("target"));
  if (!targets) return base::Fail(targets.error());
  out.targets = std::move(*targets);
  out.iface = inv.String("interface");
  if (out.iface.empty()) out.iface = leakhelper::SystemWifiDevice(inv.context());
  if (out.iface.empty()) {
    return base::Fail(
        base::Error("Wi-Fi interface was not found; specify the physical interface with --interface"));
  }
  // The last argument tells whether a wrapped command follows. Success may still mean that no
  // probe was asked for, hence the second test on the inner optional.
  auto probe = leakaudit::auditProbeConfig(inv.String("probe-url"), inv.String("probe-ip"),
                                           inv.String("expected-ip"), !inv.Args().empty());
  if (!probe) return base::Fail(probe.error());
  // The probe's receiver joins the targets given by flag. It has to be copied before the next line
  // moves the configuration away.
  if (*probe) out.targets.push_back((*probe)->Receiver);
  out.probe = std::move(*probe);
  return out;
}

base::Status directCapture(Invocation& inv, const auditSettings& settings) {
  return runUntilSignalled(inv.context(), [&](const base::Context& signalled) -> base::Status {
    auto [ctx, stop] = base::WithCancel(signalled);
    std::thread watcher;
    if (const std::string path = inv.String("stop-file"); !path.empty()) {
      // The thread outlives the if statement that owns `path`, so it takes copies of the path, the
      // context and the cancel function.
      watcher = std::thread([ctx = ctx, stop = stop, path] { watchAuditStopFile(ctx, path, stop); });
    }
    platformCapture capture;
    auto report = leakaudit::runUpgradeLeakAudit(ctx, capture, settings.iface, settings.operation,
                                                 settings.window, settings.targets, std::cerr,
                                                 sampleAuditStatus);
    // Cancelling comes before the join: a watcher whose file never appears would otherwise poll on
    // and the join would not return. The join comes before any return because destroying a
    // joinable thread ends the process.
    stop();
    if (watcher.joinable()) watcher.join();
    if (!report) return base::Fail(report.error());
    if (inv.Bool("json")) return writeJSON(inv.out(), leakaudit::ToJson(*report));
    inv.out() << leakaudit::ReportText(*report);
    return base::Ok();
  });
}

}  // namespace

// A failed request becomes a status value, not an error, so a Guardian that is down does not end
// the audit that samples it.
leakaudit::auditStatus sampleAuditStatus(const base::Context& ctx) {
  const guardianapi::Client client(std::string(guardianapi::kGuardianSocketPath),
                                   kStatusRequestLimit);
  auto status = client.GetStatus(ctx);
  if (!status) return {.Phase = "", .Protection = "unavailable", .Version = ""};
  return {.Phase = status->Phase, .Protection = status->ProtectionState,
          .Version = status->RuntimeVersion};
}

void watchAuditStopFile(const base::Context& ctx, const std::string& path,
                        const std::function<void()>& stop) {
  // The wait comes first, so a file that is already there is noticed after one interval. Any lstat
  // failure counts as "not there yet" and polling goes on.
  while (ctx.Wait(kStopFilePoll)) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
      stop();
      return;
    }
  }
}

base::Status leakAuditAction(Invocation& inv) {
  auto settings = validate(inv);
  if (!settings) return base::Fail(settings.error());
  if (!inv.Args().empty()) {
    const maintenanceAudit audit{
        .operation = settings->operation,
        .iface = settings->iface,
        .targets = settings->targets,
        .window = inv.IsSet("duration") ? settings->window : leakaudit::kMaxWindow,
        .probe = settings->probe,
        .json = inv.Bool("json"),
        .command = inv.Args()};
    // An interrupt ends the context instead of the wrapper, so the capture child is still
    // stopped through its stop file rather than left capturing as root.
    return runUntilSignalled(inv.context(), [&](const base::Context& signalled) {
      return auditLocalMaintenance(signalled, audit, inv.out(), std::cerr);
    });
  }
  // Only the direct route needs root; the wrapper above refuses it.
  if (::geteuid() != 0) {
    return failWith("leak-audit needs administrator access to the capture device; run with sudo");
  }
  return directCapture(inv, *settings);
}

}  // namespace trelm::cli
