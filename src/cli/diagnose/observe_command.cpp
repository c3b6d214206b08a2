// `trelm observe`: samples the Core's status at every tick of the window and once at its end.
#include "base/clock.h"
#include "cli/diagnose/observe_report.h"
#include "cli/guardian/status_report.h"
#include "cli/shared/json_output.h"
#include "cli/shared/report_risk.h"

namespace trelm::cli {
namespace {

// The caller gave up before the window ended: what was seen so far, marked as cut short.
observeReport cutShort(const std::vector<stats::Report>& samples, const observeTiming& timing,
                       std::string_view scenario, const base::Error& cause) {
  // The samples are judged as a normal window first, and the lines below then overwrite the
  // verdict. So a window that looked fine still reports OK as false once it was cut short.
  observeReport report = assessObserveWindow(samples, timing.window, scenario);
  report.Error = cause.message();
  report.Hint = "retry trelm observe with a shorter duration";
  report.OK = false;
  // Medium is the floor here: a partial window must not read as low risk, however good its samples
  // look.
  report.Risk = maxRisk(report.Risk, "medium");
  return report;
}

}  // namespace

observeReport collectObserve(const base::Context& ctx, base::Duration window,
                             base::Duration interval, std::string_view scenario,
                             const observeReader& read) {
  const observeTiming timing = observeTimingFor(window, interval);
  // Only the waiting is bound to the window. Reads take the caller's ctx, because the closing read
  // happens after the window's own context has expired.
  auto [windowed, cancel] = base::WithTimeout(ctx, timing.window);
  base::Ticker ticker(ctx.clock(), timing.period);
  auto first = read(ctx);
  if (!first) {
    ticker.Stop();
    cancel();
    return observeErrorReport(timing.window, scenario, first.error());
  }
  std::vector<stats::Report> samples{std::move(*first)};
  // The second test drops a tick that comes due together with the deadline, so that moment is read
  // once, by the closing read below.
  while (ticker.Wait(windowed) && !windowed.Done()) {
    if (auto sample = read(ctx)) samples.push_back(std::move(*sample));
  }
  ticker.Stop();
  cancel();
  // The loop ends on the deadline or on the caller's cancel. Expiry of the window leaves ctx
  // itself undone, so this check tells the two apart.
  if (ctx.Done()) return cutShort(samples, timing, scenario, *ctx.Err());
  if (auto last = read(ctx)) samples.push_back(std::move(*last));
  return assessObserveWindow(samples, timing.window, scenario);
}

base::Status observeAction(Invocation& inv) {
  const std::string socket = statusSocketPath();
  const observeReport report = collectObserve(
      inv.context(), inv.Duration("duration"), inv.Duration("interval"), inv.String("scenario"),
      [&socket](const base::Context& ctx) { return readStatusReport(ctx, socket); });
  if (inv.Bool("json")) return writeJSON(inv.out(), ToJson(report));
  renderObserveText(inv.out(), report);
  return base::Ok();
}

}  // namespace trelm::cli
