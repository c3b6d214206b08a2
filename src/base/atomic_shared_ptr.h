// A shared pointer that threads read and replace at once: the holder of an immutable
// snapshot read on the data path. A read copies the pointer under a spin lock held for one
// reference-count increment, so readers never sleep on a mutex; the value a write replaces
// is released after the lock, so no destructor runs under it.
#pragma once

#include <atomic>
#include <memory>
#include <thread>
#include <utility>

namespace trelm::base {

template <typename T>
class AtomicSharedPtr {
 public:
  AtomicSharedPtr() noexcept = default;
  explicit AtomicSharedPtr(std::shared_ptr<T> value) noexcept : value_(std::move(value)) {}
  AtomicSharedPtr(const AtomicSharedPtr&) = delete;
  AtomicSharedPtr& operator=(const AtomicSharedPtr&) = delete;

  std::shared_ptr<T> Load() const noexcept {
    Guard guard(busy_);
    return value_;
  }

  void Store(std::shared_ptr<T> value) noexcept { Exchange(std::move(value)); }

  std::shared_ptr<T> Exchange(std::shared_ptr<T> value) noexcept {
    {
      Guard guard(busy_);
      value_.swap(value);
    }
    return value;
  }

  // Stores `desired` when the value is still `expected` (the same pointer from the same
  // owner); otherwise loads the value into `expected` and returns false.
  bool CompareExchange(std::shared_ptr<T>& expected, std::shared_ptr<T> desired) noexcept {
    std::shared_ptr<T> seen;
    {
      Guard guard(busy_);
      if (value_ == expected && !value_.owner_before(expected) && !expected.owner_before(value_)) {
        value_.swap(desired);
        return true;
      }
      seen = value_;
    }
    expected = std::move(seen);
    return false;
  }

 private:
  class Guard {
   public:
    explicit Guard(std::atomic_flag& busy) noexcept : busy_(busy) {
      while (busy_.test_and_set(std::memory_order_acquire)) {
        // A holder that lost its core keeps the lock for a time slice: let it run.
        while (busy_.test(std::memory_order_relaxed)) std::this_thread::yield();
      }
    }
    ~Guard() { busy_.clear(std::memory_order_release); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    std::atomic_flag& busy_;
  };

  mutable std::atomic_flag busy_;
  std::shared_ptr<T> value_;
};

}  // namespace trelm::base
