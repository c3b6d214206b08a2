// A request to stop, shared between whoever asks for it (StopSource) and the work that
// honours it (StopToken). A stop is requested once and never withdrawn.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace trelm::base {

namespace detail {
struct StopState;
}  // namespace detail

class StopToken {
 public:
  // A token no stop can ever reach.
  StopToken() noexcept = default;

  bool StopRequested() const noexcept;
  // False for a token no source stands behind, so no stop can come.
  bool StopPossible() const noexcept;

  // Runs `wake` once when a stop is requested while it is registered: for waits that must
  // end on a stop. A stop requested before the Waker was made runs nothing, so a waiter
  // looks at StopRequested after registering. `wake` runs on the requesting thread and must
  // not block; the registration is gone when the Waker is destroyed, after a `wake` already
  // running has returned.
  class Waker {
   public:
    Waker(const StopToken& token, std::function<void()> wake);
    ~Waker();
    Waker(const Waker&) = delete;
    Waker& operator=(const Waker&) = delete;

   private:
    std::shared_ptr<detail::StopState> state_;
    std::function<void()> wake_;
  };

 private:
  friend class StopSource;
  explicit StopToken(std::shared_ptr<detail::StopState> state) noexcept : state_(std::move(state)) {}

  std::shared_ptr<detail::StopState> state_;
};

class StopSource {
 public:
  StopSource();
  // A source without a stop to request, like a moved-from one; nothing is allocated.
  explicit StopSource(std::nullptr_t) noexcept {}

  // True for the call that made the request, false when it was made before.
  bool RequestStop() noexcept;
  bool StopRequested() const noexcept;
  StopToken Token() const noexcept { return StopToken(state_); }

 private:
  std::shared_ptr<detail::StopState> state_;
};

}  // namespace trelm::base
