// The last resort of a process that must exit at once (the Core's exit watchdog, or a stop of
// the transports that did not finish): every proxy-core child still running is killed with its
// process group, and every proxy-core configuration file not yet removed is removed.
#pragma once

#include <chrono>
#include <string>

namespace trelm::tunnel {

// Kills every child started by StartChild that has not been reaped, and removes every file
// registered with Tunnel::CleanupFileOnStop that its tunnel has not removed yet, and returns once
// the killed children have ended: a process that exits right after must not leave one still
// dying. Callable from any thread while other threads still use their tunnels; gives up after a
// second on a registry it cannot take, and after another on children that do not end, rather
// than hang a process that is ending.
void EndAllNow();

namespace detail {

// A live child as EndAllNow reaches it: registered once started, deregistered before it is
// destroyed, so EndAllNow never meets a dead one.
class endableChild {
 public:
  virtual ~endableChild() = default;
  // Kills the child and its group unless it has been reaped. Quick and never blocking.
  virtual void EndNow() = 0;
  // Returns once the killed child has ended (it need not be reaped), or at `deadline`.
  virtual void AwaitEnd(std::chrono::steady_clock::time_point deadline) = 0;
};

void registerChild(endableChild* child);
void unregisterChild(endableChild* child);
// A file may be registered more than once (each registration is removed by one unregister).
void registerFile(const std::string& path);
void unregisterFile(const std::string& path);

}  // namespace detail
}  // namespace trelm::tunnel
