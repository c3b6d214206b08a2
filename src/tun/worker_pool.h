// Package-internal: threads for the engine's blocking work (dials, DNS answers). None runs
// before work comes: a thread starts when work is queued and none is free, up to a fixed
// number, and a thread left with nothing to do for the idle limit ends. An idle engine so
// holds no such thread, and a burst's threads give their stacks back once it is over. Takes
// work the way Asio's thread pool does: asio::post(pool, handler).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>

#include "base/move_only_function.h"

namespace trelm::tun {

class WorkerPool : public boost::asio::execution_context {
 public:
  class executor_type {
   public:
    explicit executor_type(WorkerPool& pool) noexcept : pool_(&pool) {}

    WorkerPool& query(boost::asio::execution::context_t) const noexcept { return *pool_; }
    static constexpr boost::asio::execution::blocking_t::never_t query(
        boost::asio::execution::blocking_t) noexcept {
      return {};
    }

    template <typename Function>
    void execute(Function&& work) const {
      pool_->Queue(base::MoveOnlyFunction<void()>(std::forward<Function>(work)));
    }

    friend bool operator==(const executor_type& a, const executor_type& b) noexcept {
      return a.pool_ == b.pool_;
    }
    friend bool operator!=(const executor_type& a, const executor_type& b) noexcept {
      return a.pool_ != b.pool_;
    }

   private:
    WorkerPool* pool_;
  };

  WorkerPool(std::size_t max_threads, std::chrono::milliseconds idle_limit);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  executor_type get_executor() noexcept { return executor_type(*this); }

  // Returns once everything queued has run and every thread has ended; work queued later
  // starts threads again.
  void join();

  // Threads running now, and those of them waiting for work.
  std::size_t threads();
  std::size_t free_threads();

 private:
  using Threads = std::list<std::thread>;

  void Queue(base::MoveOnlyFunction<void()> work);
  void Work(Threads::iterator self);
  void JoinEnded(std::unique_lock<std::mutex>& lock);

  const std::size_t max_threads_;
  const std::chrono::milliseconds idle_limit_;
  std::mutex mutex_;
  std::condition_variable queued_;
  std::condition_variable drained_;
  std::deque<base::MoveOnlyFunction<void()>> queue_;
  Threads running_;
  // Threads that ended on their own, to be joined by the next caller.
  std::vector<std::thread> ended_;
  std::size_t free_ = 0;
  bool joining_ = false;
};

}  // namespace trelm::tun
