/*
 * Runs one collection per beat and passes its status to report, so a failed tick ends in the log
 * and the loop goes on. Counts from the Core and counts made here go to separate series of the
 * store, so the two measures never mix. Readers of the summary reach only the store, which has its
 * own lock; mu_ covers just the tally and the last error text.
 */
#include "guardian/apps/fanout_collector.h"

#include <exception>

#include "base/log.h"
#include "coreapi/client.h"
#include "sockaudit/sockaudit.h"

namespace trelm::guardian {

appFanoutCollector::appFanoutCollector(std::shared_ptr<appFanoutStore> store, base::Clock& clock,
                                       CoreFanoutFunc core, SocketRemotesFunc sockets,
                                       std::chrono::nanoseconds interval)
    : store_(std::move(store)),
      interval_(interval),
      now_(clock),
      core_(std::move(core)),
      sockets_(std::move(sockets)) {}

void appFanoutCollector::Run(const base::Context& ctx) {
  base::Ticker ticker(now_, interval_);
  tick();
  while (ticker.Wait(ctx)) tick();
  ticker.Stop();
  stop();
}

void appFanoutCollector::tick() {
  try {
    report(collect());
  } catch (const std::exception& e) {
    // Exceptions bypass lastErr_, so one that recurs is logged at every tick.
    base::Log("guardian_app_fanout_panicked recovered={}", e.what());
  } catch (...) {
    base::Log("guardian_app_fanout_panicked recovered=unknown exception");
  }
}

// The Core's domain counts, or else the IP tally over the socket tables' remotes; the Core's
// own error is not reported when the socket audit answers or fails in its place.
base::Status appFanoutCollector::collect() {
  // One time serves the whole collection, so a slow call that crosses the hour cannot split its
  // counts between two hours.
  const auto now = now_.Now();
  {
    std::lock_guard lock(mu_);
    (void)ipTally_.Counts(now);  // rolls the tally to this hour
  }
  base::Status recorded = base::Ok();
  if (auto counts = core_()) {
    recorded = store_->record(appattr::kFanoutModeDomain, *counts);
  } else {
    auto remotes = sockets_();
    // Returning here also skips maybeFlush; changes not yet written wait for a later tick.
    if (!remotes) return base::Fail(remotes.error());
    std::vector<appattr::FanoutCount> ip_counts;
    {
      std::lock_guard lock(mu_);
      for (const appattr::SocketAppRemotes& app : *remotes) {
        for (const base::IPAddr& remote : app.Remotes) {
          // The app's name serves as both key and display name. An address seen again within the
          // hour does not raise the count.
          ipTally_.Observe(now, app.App, app.App, app.Background, remote.String());
        }
      }
      ip_counts = ipTally_.Counts(now);
    }
    recorded = store_->record(appattr::kFanoutModeIP, ip_counts);
  }
  if (!recorded) return recorded;
  return store_->maybeFlush();
}

void appFanoutCollector::stop() {
  {
    std::lock_guard lock(mu_);
    ipTally_.Reset();
  }
  // A flush that fails with the same text as the last tick is not logged again.
  report(store_->flush());
}

void appFanoutCollector::report(const base::Status& result) {
  std::lock_guard lock(mu_);
  if (result) {
    lastErr_.clear();
    return;
  }
  const std::string text = result.error().message();
  // Only the latest text is remembered: failures A, B, A give three lines, while A, A, B give two.
  if (text == lastErr_) return;
  lastErr_ = text;
  base::Log("guardian_app_fanout_failed err={}", text);
}

appattr::FanoutSummary appFanoutCollector::summary() { return store_->summary(); }

std::shared_ptr<appFanoutCollector> newLiveAppFanoutCollector() {
  auto store = std::make_shared<appFanoutStore>(std::string(defaultAppFanoutPath), base::RealClock());
  return std::make_shared<appFanoutCollector>(
      std::move(store), base::RealClock(),
      [] { return coreapi::FetchAppFanout(std::string(coreapi::kCoreSocketPath)); },
      sockaudit::CollectRemotes);
}

}  // namespace trelm::guardian
