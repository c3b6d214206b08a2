/*
 * Guards a hash set with a reader-writer lock: inserts take it exclusively, lookups share it, and
 * duplicates change nothing.
 */
#include "splitdns/set.h"

#include <mutex>

namespace trelm::splitdns {

void Set::Add(const base::IPAddr& addr) {
  std::unique_lock lock(mu_);
  m_.insert(addr);
}

bool Set::Contains(const base::IPAddr& addr) const {
  std::shared_lock lock(mu_);
  return m_.contains(addr);
}

std::shared_ptr<Set> NewSet() { return std::make_shared<Set>(); }

}  // namespace trelm::splitdns
