// Polling for end-to-end tests whose ends nothing signals (another process's sockets, a
// kernel table): checks `done` until it holds or `limit` passes. A check often starts a
// process in another namespace, so the pauses grow from 20 ms to 100 ms: a test that waits
// a minute checks about ten times a second instead of fifty, which keeps a busy machine's
// cores for the programs under test, while a quick end is still seen within 20 ms.
#pragma once

#include <algorithm>
#include <chrono>
#include <thread>

namespace trelm::e2e {

template <typename F>
bool WaitUntil(F done, std::chrono::milliseconds limit) {
  using namespace std::chrono_literals;
  const auto until = std::chrono::steady_clock::now() + limit;
  auto pause = 20ms;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause + 20ms, std::chrono::milliseconds(100));
  }
  return true;
}

}  // namespace trelm::e2e
