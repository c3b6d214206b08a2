// Package-internal: the Asio side of EventLoop, for the package's .cpp files only.
#pragma once

#include <utility>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>

#include "tun/event_loop.h"

namespace trelm::tun {

struct EventLoop::Impl {
  boost::asio::io_context io{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{
      io.get_executor()};
  std::thread thread;
};

inline boost::asio::io_context& IoContext(EventLoop& loop) { return loop.impl().io; }

}  // namespace trelm::tun
