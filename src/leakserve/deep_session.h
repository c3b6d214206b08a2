// The deep leak test of one leak check: the root helper captures every outbound packet on the
// physical uplink while the canary sends recognisable traffic, first in ordinary use, then
// while the tunnel's server is blocked for 30 s, then while Wi-Fi goes off and on; each
// window is judged. The page starts, stops and polls it through the page server.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "leakcheck/deep.h"
#include "leakhelper/protocol.h"
#include "leakserve/helper.h"

namespace trelm::leakserve {

inline const base::Sentinel ErrDeepBusy{"a deep test is already running"};

inline constexpr int kDeepBurst = 20;
inline constexpr std::chrono::seconds kDeepBaselineFor{30};
inline constexpr std::chrono::seconds kDeepLeadIn{5};
inline constexpr std::chrono::seconds kDeepBlockFor{30};
inline constexpr std::chrono::seconds kDeepBlockGrace{2};
inline constexpr std::chrono::seconds kDeepRecoveryFor{15};
inline constexpr std::chrono::seconds kDeepWifiOff{3};
inline constexpr std::chrono::seconds kDeepRejoinWithin{30};
inline constexpr std::chrono::seconds kDeepHeartbeatLost{15};
inline constexpr std::chrono::seconds kDeepTotal{93};
inline constexpr std::chrono::seconds kDeepLingerCap{600};
inline constexpr std::chrono::seconds kDeepQuitWithin{30};

inline constexpr std::string_view kPfFlushCommand = "sudo pfctl -a com.apple/251.trelm-leaktest -F all";

// The privileged helper as the session uses it; the helper client implements it.
class Helper {
 public:
  virtual ~Helper() = default;
  virtual bool Alive() const = 0;
  virtual base::Result<leakhelper::Response> Do(const base::Context& ctx, leakhelper::Request request) = 0;
  virtual base::Result<leakhelper::RestoreReport> Quit(const base::Context& ctx) = 0;
};

// One round of recognisable traffic, at most a few seconds.
class Canary {
 public:
  virtual ~Canary() = default;
  virtual void Fire(const base::Context& ctx) = 0;
};

// What a canary announced and when its handshakes completed; copies.
class CanaryMarker {
 public:
  virtual ~CanaryMarker() = default;
  virtual leakcheck::CanaryMarks Marks() const = 0;
  virtual std::vector<base::Clock::TimePoint> Reached() const = 0;
};

struct CanaryPair {
  std::shared_ptr<Canary> canary;
  std::shared_ptr<CanaryMarker> marker;
};

struct Uplink {
  std::string Device;
  std::string Identity;  // "192.168.1.0/24|192.168.1.1"; compared for equality only
};

struct DeepDeps {
  // ErrNotAuthorized, possibly wrapped, when the user declined or did not answer the prompt.
  std::function<base::Result<std::shared_ptr<Helper>>(const base::Context&, const leakcheck::Lang&)> Launch;
  std::function<CanaryPair()> NewCanary;  // once per capture window
  std::function<base::Result<Uplink>(const base::Context&)> Network;
  std::function<std::string(const base::Context&)> WifiDevice;  // empty without one
  leakcheck::TunnelOwner Carrier = leakcheck::TunnelOwner::OwnerUnknown;
  std::function<base::Clock::TimePoint()> Clock;
  // Returns early with the context's error when it ends.
  std::function<base::Status(const base::Context&, std::chrono::nanoseconds)> Sleep;
};

struct DeepState {
  std::string Phase;  // "idle", "authorizing", "running", "done", "not_authorized"
  std::string Step;   // the step's text, only while running
  double Progress = 0;
  std::vector<leakcheck::DeepFinding> Findings;
  std::optional<leakcheck::DeepClosing> Closing;
  std::optional<leakhelper::RestoreReport> Restore;
};

// {"phase":..[,"step"],"progress":..[,"findings"][,"closing"][,"restore"]}
std::string DeepStateJSON(const DeepState& state);

class DeepSession {
 public:
  explicit DeepSession(DeepDeps deps);
  // Stops a run and waits for it; the helper is left to Shutdown.
  ~DeepSession();
  DeepSession(const DeepSession&) = delete;
  DeepSession& operator=(const DeepSession&) = delete;

  void Touch();
  base::Clock::TimePoint LastTouch() const;

  // ErrDeepBusy while authorizing or running; otherwise starts a run on a thread of its own.
  base::Status Start(const leakcheck::Lang& lang);
  // Cancels the running test, if any; the run sets the phase.
  void Stop();
  // Stop, wait for the run to end, then have a live helper quit and restore.
  void Shutdown();
  DeepState State(const leakcheck::Lang& lang) const;

 private:
  friend class DeepRun;

  // The run's only way to change the session.
  void Set(const std::function<void(DeepSession&)>& change);
  // The run's last change: after it the run's thread only returns.
  void Settle(const std::function<void(DeepSession&)>& change);

  DeepDeps deps_;
  mutable std::mutex mu_;
  std::string phase_ = "idle";
  std::string step_;
  base::Clock::TimePoint startedAt_{};
  std::vector<leakcheck::DeepFinding> findings_;
  std::optional<leakcheck::DeepClosing> closing_;
  std::optional<leakhelper::RestoreReport> restore_;
  std::shared_ptr<Helper> helper_;
  base::CancelFunc cancel_;
  base::Clock::TimePoint lastTouch_{};
  bool running_ = false;  // a run's thread has not finished
  std::condition_variable done_;
  std::thread thread_;
};

}  // namespace trelm::leakserve
