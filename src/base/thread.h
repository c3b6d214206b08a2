// A thread that is joined when its handle goes, after being asked to stop: its function
// may take a StopToken as first argument to learn of the request. A thread given a name shows
// it in ps, top and profiles, so the process's threads can be told apart.
#pragma once

#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

#include "base/stop.h"

namespace trelm::base {

// What a thread's job is called; the kernel keeps its first 15 characters.
struct ThreadName {
  std::string_view text;
};

// Names the calling thread as ThreadName does, for threads not started as a base::Thread.
void NameThisThread(std::string_view name);

class Thread {
 public:
  Thread() noexcept = default;

  template <typename F, typename... Args>
    requires(!std::is_same_v<std::remove_cvref_t<F>, Thread> && !std::is_same_v<std::remove_cvref_t<F>, ThreadName>)
  explicit Thread(F&& fn, Args&&... args) : stop_() {
    if constexpr (std::is_invocable_v<std::decay_t<F>, StopToken, std::decay_t<Args>...>) {
      thread_ = std::thread(std::forward<F>(fn), stop_.Token(), std::forward<Args>(args)...);
    } else {
      thread_ = std::thread(std::forward<F>(fn), std::forward<Args>(args)...);
    }
  }

  template <typename F, typename... Args>
  Thread(ThreadName name, F&& fn, Args&&... args) : Thread(std::forward<F>(fn), std::forward<Args>(args)...) {
    SetName(name);
  }

  Thread(Thread&&) noexcept = default;
  Thread& operator=(Thread&& other) noexcept {
    if (this != &other) {
      StopAndJoin();
      stop_ = std::move(other.stop_);
      thread_ = std::move(other.thread_);
    }
    return *this;
  }
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  ~Thread() { StopAndJoin(); }

  bool Joinable() const noexcept { return thread_.joinable(); }
  void Join() { thread_.join(); }
  void Detach() { thread_.detach(); }
  std::thread::id GetId() const noexcept { return thread_.get_id(); }
  // For signalling the thread itself (pthread_kill).
  std::thread::native_handle_type NativeHandle() { return thread_.native_handle(); }

  bool RequestStop() noexcept { return stop_.RequestStop(); }
  StopToken Token() const noexcept { return stop_.Token(); }

 private:
  void SetName(ThreadName name);
  void StopAndJoin() {
    if (!thread_.joinable()) return;
    stop_.RequestStop();
    thread_.join();
  }

  StopSource stop_{nullptr};
  std::thread thread_;
};

}  // namespace trelm::base
