// The underlay observer: it notices when the physical network beneath the tunnel changes (a
// new gateway, another network, a new address on the interface of the default route), names
// the network's state by its generation, and asks for a path recovery whenever the generation
// differs from the one it last reported. It starts from the network as it finds it and
// reports only changes that happen while it runs.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/thread.h"
#include "guardian/underlay/schedule.h"
#include "guardianapi/requests.h"
#include "guardianapi/status.h"

namespace trelm::guardian::underlay {

inline constexpr std::string_view kReasonUnderlayChanged = "underlay_changed";

// Change notices from one reader to the observer. At most one notice is pending: a burst of
// changes leaves one. The reader closes the stream when it stops delivering; the stream owns
// the reader's thread and joins it when it goes.
class EventStream {
 public:
  enum class Taken { kNothing, kNotice, kClosed };

  ~EventStream();

  // Both run `waker` (outside the stream's lock) so that a waiting observer looks again.
  void Offer();
  void Close();
  // A pending notice first, then the end once the stream is closed.
  Taken Take();

  void SetWaker(std::function<void()> waker);
  void Adopt(base::Thread reader);

 private:
  std::mutex mu_;  // guards pending_, closed_ and waker_
  bool pending_ = false;
  bool closed_ = false;
  std::function<void()> waker_;
  base::Thread reader_;
};

class NetworkEventSource {
 public:
  virtual ~NetworkEventSource() = default;
  // A stream that the source closes once its reading fails or ctx ends.
  virtual base::Result<std::shared_ptr<EventStream>> Events(const base::Context& ctx) = 0;
};

class UnderlayGenerationSource {
 public:
  virtual ~UnderlayGenerationSource() = default;
  virtual base::Result<std::string> Current(const base::Context& ctx) = 0;
};

class RecoveryRequester {
 public:
  virtual ~RecoveryRequester() = default;
  virtual base::Result<guardianapi::RecoverySnapshot> RequestPathRecovery(
      const base::Context& ctx, const guardianapi::RecoveryRequest& request) = 0;
};

class UnderlayObserver {
 public:
  UnderlayObserver(std::shared_ptr<NetworkEventSource> events,
                   std::shared_ptr<UnderlayGenerationSource> generations,
                   std::shared_ptr<RecoveryRequester> recoveries, ObserverTimings timings = {});

  // Observes until ctx ends, on ctx's clock; returns at once when a collaborator is missing.
  // Returns only after the open stream's reader has closed it.
  void Run(const base::Context& ctx);

 private:
  class Session;

  const std::shared_ptr<NetworkEventSource> events_;
  const std::shared_ptr<UnderlayGenerationSource> generations_;
  const std::shared_ptr<RecoveryRequester> recoveries_;
  const ObserverTimings timings_;
};

}  // namespace trelm::guardian::underlay
