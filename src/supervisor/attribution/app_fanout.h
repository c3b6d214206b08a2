// The Core's fan-out tracker: every new connection is queued with its destination, resolved
// to its application shortly afterwards through the port-owner source, and counted in the
// hourly tally of distinct destinations per application.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "appattr/fanout.h"
#include "appattr/identity.h"
#include "appattr/traffic.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/thread.h"
#include "supervisor/attribution/app_source.h"

namespace trelm::supervisor {

inline constexpr auto kAppFanoutResolveInterval = std::chrono::milliseconds(250);
inline constexpr auto kAppFanoutPendingTTL = std::chrono::seconds(2);
inline constexpr std::size_t kAppFanoutPendingMax = 8192;

class AppFanout {
 public:
  // A tick of 0 or less never starts the resolver (connections then only queue).
  AppFanout(std::shared_ptr<const AppSource> src, appattr::BundleFlagReader bundle_flags,
            base::Clock& clock, std::chrono::nanoseconds interval = kAppFanoutResolveInterval);
  ~AppFanout();
  AppFanout(const AppFanout&) = delete;
  AppFanout& operator=(const AppFanout&) = delete;

  // Queues one connection; an empty destination is ignored, a full queue drops it.
  void Note(appattr::PortKey key, std::string_view dest);
  // The tally's counts at the current time.
  std::vector<appattr::FanoutCount> Counts();

 private:
  struct Pending {
    appattr::PortKey key;
    std::string dest;
    base::TimePoint at;
  };
  void Run();
  // One resolution step; false when the queue was empty and the task is to end.
  bool ResolveOnce();
  bool BackgroundOf(const std::string& exec_path);

  const std::shared_ptr<const AppSource> src_;
  const appattr::BundleFlagReader bundle_flags_;
  base::Clock& clock_;
  const std::chrono::nanoseconds interval_;
  const base::CancelableContext life_;

  std::mutex mu_;  // guards the fields below
  std::vector<Pending> pending_;
  bool running_ = false;
  appattr::FanoutTally tally_;
  base::Thread resolver_;

  // Touched by the resolver task only.
  std::map<std::string, bool> background_;
};

}  // namespace trelm::supervisor
