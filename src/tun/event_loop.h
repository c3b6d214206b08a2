// The one event-loop thread that runs the packet engine: the device pumps, the user-space
// stack and every relay. Work from other threads is posted onto it.
#pragma once

#include <functional>
#include <memory>

namespace trelm::tun {

class EventLoop {
 public:
  // Starts the loop's thread.
  EventLoop();
  // Stops the loop (pending work is dropped) and joins its thread.
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Runs fn on the loop thread, later.
  void Post(std::function<void()> fn);
  // Runs fn on the loop thread and waits for it (runs it at once when called on the loop).
  void Run(const std::function<void()>& fn);
  bool OnLoopThread() const;

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace trelm::tun
