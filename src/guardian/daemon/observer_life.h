// The life of the network observer: it runs exactly while protection is desired on and the
// daemon is not shutting down. A run that returns by itself while protection is still desired
// on is started again after a pause that doubles from 100 ms to 5 s, so an observer that keeps
// failing at once does not spin.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/thread.h"
#include "guardian/daemon/done_signal.h"

namespace trelm::guardian {

// Watches the network beneath the tunnel until the context ends.
class NetworkObserver {
 public:
  virtual ~NetworkObserver() = default;
  virtual void Run(const base::Context& ctx) = 0;
};

inline constexpr std::chrono::milliseconds kObserverRestartFirst{100};
inline constexpr std::chrono::seconds kObserverRestartMax{5};

// The pause before the next start after `pause`: doubled, at most 5 s.
std::chrono::nanoseconds NextObserverRestart(std::chrono::nanoseconds pause);

class ObserverLife {
 public:
  // Runs derive from root (the daemon's run context).
  ObserverLife(base::Context root, std::shared_ptr<NetworkObserver> observer);
  ~ObserverLife();
  ObserverLife(const ObserverLife&) = delete;
  ObserverLife& operator=(const ObserverLife&) = delete;

  // "on" starts the observer unless it runs; anything else stops it and waits within ctx for
  // the run to end (ctx's error when it does not in time). After BeginShutdown: stops only.
  base::Status SyncDesired(const base::Context& ctx, std::string_view desired);
  // No run is started from now on; the current one is cancelled.
  void BeginShutdown();
  // Waits within ctx until no run is left.
  base::Status Wait(const base::Context& ctx);

  // Starts so far, for tests.
  int Starts() const;

 private:
  struct Run {
    base::CancelFunc cancel;
    DoneSignal done;
  };
  void StartLocked();
  void RunWhileWanted(const base::Context& ctx);
  void Loop(base::Context ctx, DoneSignal done);

  const base::Context root_;
  const std::shared_ptr<NetworkObserver> observer_;
  mutable std::mutex mu_;  // guards every field below
  bool accepting_ = true;
  bool target_on_ = false;
  std::optional<Run> current_;
  base::Thread thread_;
  int starts_ = 0;
};

}  // namespace trelm::guardian
