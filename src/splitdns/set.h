// The split-DNS set: real addresses the DNS responder answered itself (split-DNS
// servers, static hosts, fake-address filter), so that flows to them without a name
// go direct. It only grows during a run.
#pragma once

#include <memory>
#include <shared_mutex>
#include <unordered_set>

#include "base/ip_addr.h"

namespace trelm::splitdns {

// Members are compared exactly: 192.0.2.1 and ::ffff:192.0.2.1 are different.
// Lookups share a read lock and never wait for each other.
class Set {
 public:
  Set() = default;
  Set(const Set&) = delete;
  Set& operator=(const Set&) = delete;

  void Add(const base::IPAddr& addr);
  bool Contains(const base::IPAddr& addr) const;

 private:
  mutable std::shared_mutex mu_;
  std::unordered_set<base::IPAddr> m_;
};

std::shared_ptr<Set> NewSet();

}  // namespace trelm::splitdns
