// The Guardian's fan-out collector: every 10 s it takes the Core's hourly counts of distinct
// domain names per application or, while the Core cannot answer, counts distinct remote IP
// addresses per application from the socket tables itself, and records them in the store.
// It flushes the store on its way out. A failure repeated tick after tick is logged once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "appattr/audit.h"
#include "appattr/fanout.h"
#include "appattr/fanout_judge.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "guardian/apps/fanout_store.h"

namespace trelm::guardian {

inline constexpr auto appFanoutPollInterval = std::chrono::seconds(10);

// How the local API reads the fan-out summary.
class appFanoutSource {
 public:
  virtual ~appFanoutSource() = default;
  virtual appattr::FanoutSummary summary() = 0;
};

using CoreFanoutFunc = std::function<base::Result<std::vector<appattr::FanoutCount>>()>;
using SocketRemotesFunc = std::function<base::Result<std::vector<appattr::SocketAppRemotes>>()>;

class appFanoutCollector final : public appFanoutSource {
 public:
  appFanoutCollector(std::shared_ptr<appFanoutStore> store, base::Clock& clock, CoreFanoutFunc core,
                     SocketRemotesFunc sockets, std::chrono::nanoseconds interval = appFanoutPollInterval);

  // A tick at once and one at every beat until ctx ends; then stop.
  void Run(const base::Context& ctx);
  // One collection; an exception inside it is contained and logged.
  void tick();
  // Drops the IP tally and writes the store.
  void stop();
  // Logs a failure whose text differs from the last one reported; a success clears it.
  void report(const base::Status& result);
  appattr::FanoutSummary summary() override;

 private:
  base::Status collect();

  const std::shared_ptr<appFanoutStore> store_;
  const std::chrono::nanoseconds interval_;
  base::Clock& now_;
  const CoreFanoutFunc core_;
  const SocketRemotesFunc sockets_;
  std::mutex mu_;  // guards the two below; never held while the store is called
  appattr::FanoutTally ipTally_;
  std::string lastErr_;
};

// The store at "/var/lib/trelm/app-fanout.json" and a collector over the Core's control
// socket and this machine's socket tables, both on the system clock.
std::shared_ptr<appFanoutCollector> newLiveAppFanoutCollector();

}  // namespace trelm::guardian
