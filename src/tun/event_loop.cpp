/*
 * Owns a thread that runs an io_context; other threads hand it closures through Post, and Run adds
 * a promise to wait for theirs to finish.
 */
#include "tun/event_loop.h"

#include <future>

#include <boost/asio/post.hpp>

#include "base/thread.h"
#include "tun/event_loop_impl.h"

namespace trelm::tun {

EventLoop::EventLoop() : impl_(std::make_unique<Impl>()) {
  impl_->thread = std::thread([this] {
    base::NameThisThread("engine-loop");
    impl_->io.run();
  });
}

EventLoop::~EventLoop() {
  impl_->work.reset();
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

void EventLoop::Post(std::function<void()> fn) {
  boost::asio::post(impl_->io, std::move(fn));
}

void EventLoop::Run(const std::function<void()>& fn) {
  // Waiting on the loop's own thread would deadlock: the posted closure could not start until this
  // call returned.
  if (OnLoopThread()) {
    fn();
    return;
  }
  std::promise<void> done;
  Post([&] {
    fn();
    done.set_value();
  });
  done.get_future().wait();
}

bool EventLoop::OnLoopThread() const {
  return impl_->thread.get_id() == std::this_thread::get_id();
}

}  // namespace trelm::tun
