/*
 * Keeps one process-wide registry of live children and files behind a timed mutex. EndAllNow holds
 * the lock from the first kill to the last unlink, so a runner being destroyed waits in
 * unregisterChild and its pointer stays valid until then.
 */
#include "tunnel/forced_end.h"

#include <unistd.h>

#include <chrono>
#include <mutex>
#include <set>
#include <vector>

namespace trelm::tunnel {
namespace {

struct liveRegistry {
  std::timed_mutex mu;
  std::set<detail::endableChild*> children;
  std::multiset<std::string> files;
};

// Never destroyed: the exit watchdog may use it while static objects are being destroyed.
liveRegistry& registry() {
  static auto* const live = new liveRegistry();
  return *live;
}

}  // namespace

void EndAllNow() {
  liveRegistry& live = registry();
  std::unique_lock lock(live.mu, std::defer_lock);
  if (!lock.try_lock_for(std::chrono::seconds(1))) return;
  // All are killed before the first is awaited, so they end side by side and share one deadline of
  // a second.
  for (detail::endableChild* child : live.children) child->EndNow();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  for (detail::endableChild* child : live.children) child->AwaitEnd(deadline);
  for (const std::string& path : live.files) ::unlink(path.c_str());
  live.files.clear();
}

namespace detail {

void registerChild(endableChild* child) {
  std::lock_guard lock(registry().mu);
  registry().children.insert(child);
}

void unregisterChild(endableChild* child) {
  std::lock_guard lock(registry().mu);
  registry().children.erase(child);
}

void registerFile(const std::string& path) {
  std::lock_guard lock(registry().mu);
  registry().files.insert(path);
}

void unregisterFile(const std::string& path) {
  std::lock_guard lock(registry().mu);
  auto& files = registry().files;
  // Erasing by iterator removes one registration; erasing by path would drop every equal one.
  if (const auto found = files.find(path); found != files.end()) files.erase(found);
}

}  // namespace detail
}  // namespace trelm::tunnel
