// Polling for end-to-end tests whose ends nothing signals (another process's sockets, a
// kernel table): checks `done` every 20 ms until it holds or `limit` passes.
#pragma once

#include <chrono>
#include <thread>

namespace trelm::e2e {

template <typename F>
bool WaitUntil(F done, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace trelm::e2e
