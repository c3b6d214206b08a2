/*
 * Drives one capture window from start to finished report. Status samples are added before, during
 * and after the wait, and the packets are summed up only once the capture has stopped. The two
 * progress lines bracket the window, so a reader of the stream knows when recording is on.
 */
#include "leakaudit/run.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/clock.h"

namespace trelm::leakaudit {

base::Result<upgradeLeakAuditReport> runUpgradeLeakAudit(
    const base::Context& ctx, auditCapture& capture, const std::string& iface,
    const std::string& operation, std::chrono::nanoseconds window,
    const std::vector<base::IPAddr>& targets, std::ostream& progress,
    const statusSampler& sample) {
  base::Clock& clock = base::RealClock();
  upgradeLeakAuditReport report;
  report.Interface = iface;
  report.Operation = operation;
  report.Started = clock.Now();
  if (auto started = capture.CaptureStart(ctx, iface); !started) {
    return base::Fail(base::Wrap(started.error(), fmt::format("starting capture on {}", iface)));
  }
  report.addStatus(sample(ctx), true, clock.Now());
  progress << fmt::format(fmt::runtime(kCaptureReadyFormat), iface) << std::flush;

  // Measured on the steady clock, so setting the wall clock cannot stretch or shorten the window.
  const auto deadline = std::chrono::steady_clock::now() + window;
  report.StopReason = "time_limit";
  for (;;) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds::zero()) break;
    const auto step = std::min<std::chrono::nanoseconds>(left, std::chrono::seconds(1));
    if (!ctx.Wait(step)) {
      report.StopReason = "interrupted";
      break;
    }
    // A shorter final step takes no sample, as the closing one follows at once: 2300 ms gives two
    // samples here.
    if (step == std::chrono::seconds(1)) report.addStatus(sample(ctx), false, clock.Now());
  }
  progress << kCaptureStopping << std::flush;
  auto [packets, complete] = capture.CaptureStop();
  report.Finished = clock.Now();
  // ctx may already be cancelled at this point, which must not stop the last sample.
  report.addStatus(sample(base::WithoutCancel(ctx)), true, clock.Now());
  report.summarize(packets, complete, targets);
  return report;
}

}  // namespace trelm::leakaudit
