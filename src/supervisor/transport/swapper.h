// One transport slot ("main" or "udp") and how its proxy core is replaced while the Core
// runs: a candidate is built, started and proven healthy while the old one keeps serving, and
// only then published to the dialer; the old child stops last, so there is no gap.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/atomic_shared_ptr.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "dialer/dialer.h"
#include "supervisor/lifecycle/options.h"
#include "supervisor/transport/failover.h"
#include "supervisor/transport/generation.h"
#include "supervisor/transport/mutator.h"
#include "supervisor/transport/transport_start.h"
#include "tunnel/tunnel.h"

namespace trelm::supervisor::detail {

inline constexpr std::string_view kMainSlot = "main";
inline constexpr std::string_view kUDPSlot = "udp";

// The fixed HTTP proxy that follows the main transport's private HTTP listener.
class auxiliaryProxy {
 public:
  virtual ~auxiliaryProxy() = default;
  virtual void SetTarget(const std::string& http_addr) = 0;
};

// What publishing a prepared candidate left to do.
struct transportSlotCommit {
  std::shared_ptr<tunnel::Tunnel> retired;  // the slot's previous tunnel, stopped last
  std::shared_ptr<const dialer::Transport> transport;
  std::function<void()> afterPublication;  // may be empty
};

using transportCandidate = std::shared_ptr<tunnel::Tunnel>;

// One slot as the transport set sees it.
struct transportSetSlot {
  std::string name;
  std::function<std::string()> link;
  std::function<base::Result<transportCandidate>(const base::Context&, const std::string& link,
                                                 const std::string& recovery_id)>
      prepare;
  // Publishes the candidate in the slot (not yet to the dialer: the set does that).
  std::function<transportSlotCommit(const transportCandidate&, const std::string& link)> commit;
  std::function<void(const transportCandidate&)> abort;
  std::function<void()> stop;
};

struct transportSwapperOptions {
  // Shared by both slots and the set; the swapper makes its own when null.
  std::shared_ptr<transportGeneration> generation;
  std::shared_ptr<liveTunnel> lt;
  dialer::Dialer* d = nullptr;
  TunnelBuildFn build;
  std::shared_ptr<auxiliaryProxy> auxiliary;  // the main slot's, when configured
  base::Duration healthTimeout = std::chrono::seconds(20);
  base::Context ctx = base::Context::Background();
  bool udp = false;
  std::string link;  // the link the slot runs at first
};

class transportSwapper final : public linkSwapper {
 public:
  explicit transportSwapper(transportSwapperOptions options);

  std::string currentLink() const override;
  // Under the generation lock: prepares a candidate for link ("swap-N-<slot>") and commits
  // it. On failure nothing was published and the old transport keeps running.
  base::Status swapTo(const std::string& link) override;

  // Builds, starts and waits for a candidate; stops it again on any failure.
  base::Result<transportCandidate> prepare(const base::Context& ctx, const std::string& link,
                                           const std::string& recovery_id);
  // Puts a prepared candidate into the slot and makes its dialer transport.
  transportSlotCommit activate(const transportCandidate& candidate, const std::string& link);
  // Activates, publishes to the dialer, moves the auxiliary proxy, stops the old tunnel.
  void commit(const transportCandidate& candidate, const std::string& link);
  void abort(const transportCandidate& candidate);
  // Stops the slot's current tunnel; only through the set's stop, under the lock.
  void stopLocked();

  std::string_view name() const { return options_.udp ? kUDPSlot : kMainSlot; }
  bool Healthy() const { return options_.lt->Healthy(); }
  std::shared_ptr<transportGeneration> generation();
  transportSetSlot slot();

  // The "transport-failover" worker's body over this (main) slot.
  void runFailover(const base::Context& ctx, std::vector<std::string> transports,
                   failoverTiming timing, base::Clock& clock);

 private:
  transportSwapperOptions options_;
  std::once_flag generation_once_;
  std::mutex prepared_mu_;  // guards prepared_
  std::map<const tunnel::Tunnel*, std::shared_ptr<const dialer::Transport>> prepared_;
  std::atomic<std::uint64_t> sequence_{0};
  base::AtomicSharedPtr<const std::string> curLink_;
};

// The failover loop's view of the main slot.
class swapperFailoverHost final : public failoverHost {
 public:
  explicit swapperFailoverHost(transportSwapper& swapper) : swapper_(swapper) {}
  std::string CurrentLink() const override { return swapper_.currentLink(); }
  bool Healthy() const override { return swapper_.Healthy(); }
  base::Status SwapTo(const std::string& link) override { return swapper_.swapTo(link); }

 private:
  transportSwapper& swapper_;
};

}  // namespace trelm::supervisor::detail
