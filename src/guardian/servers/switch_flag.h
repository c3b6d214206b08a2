// The one mark of a server change in flight. Every path that changes the server (the servers
// route, the LAN API, the fleet member, the tunnel watch) tries to take it and refuses or skips
// at once when another holds it; nobody ever waits for it.
//
// Taking it gives a token, not a lock: the LAN API takes it on the thread that handles the
// request and hands it back once the reply is written, on whichever thread wrote it.
#pragma once

#include <atomic>
#include <utility>

namespace trelm::guardian {

class SwitchInFlight;

// The flag while held; handed back when released or destroyed, from any thread. Moves, never
// copies, so exactly one token stands for a held flag.
class SwitchToken {
 public:
  SwitchToken() = default;
  SwitchToken(SwitchToken&& other) noexcept : flag_(std::exchange(other.flag_, nullptr)) {}
  SwitchToken& operator=(SwitchToken&& other) noexcept {
    if (this != &other) {
      Release();
      flag_ = std::exchange(other.flag_, nullptr);
    }
    return *this;
  }
  SwitchToken(const SwitchToken&) = delete;
  SwitchToken& operator=(const SwitchToken&) = delete;
  ~SwitchToken() { Release(); }

  bool held() const { return flag_ != nullptr; }
  // Hands the flag back; nothing when not held.
  void Release();

 private:
  friend class SwitchInFlight;
  explicit SwitchToken(std::atomic<bool>* flag) : flag_(flag) {}

  std::atomic<bool>* flag_ = nullptr;
};

class SwitchInFlight {
 public:
  SwitchInFlight() = default;
  SwitchInFlight(const SwitchInFlight&) = delete;
  SwitchInFlight& operator=(const SwitchInFlight&) = delete;

  // A held token when the flag was free; an empty one when another holds it.
  [[nodiscard]] SwitchToken TryTake() {
    bool expected = false;
    if (!held_.compare_exchange_strong(expected, true, std::memory_order_acquire)) return SwitchToken();
    return SwitchToken(&held_);
  }

 private:
  std::atomic<bool> held_{false};
};

inline void SwitchToken::Release() {
  if (flag_ != nullptr) std::exchange(flag_, nullptr)->store(false, std::memory_order_release);
}

// The process's flag, shared by every holder.
SwitchInFlight& ProcessSwitchInFlight();

}  // namespace trelm::guardian
