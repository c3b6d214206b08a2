// The fake-address pool: one address of a private range per domain the DNS
// responder answers, and the way back from such an address to its domain.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.h"
#include "base/ip_addr.h"

namespace trelm::fakeip {

// Addresses are handed out round robin over the range without the prefix's own
// address; when the range is used up the oldest allocation is taken over. Entries
// never time out. Domain texts are kept exactly as given.
class Pool {
 public:
  explicit Pool(base::IPPrefix prefix);
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // The domain's address: its current one, or the next address of the range (which
  // another domain may lose).
  base::IPAddr Alloc(std::string_view domain);
  // The domain that currently holds `addr`.
  std::optional<std::string> Domain(const base::IPAddr& addr) const;
  // Whether `addr` lies in the range (the prefix's own address included).
  bool Contains(const base::IPAddr& addr) const { return prefix_.Contains(addr); }
  // The range as parsed (not masked).
  const base::IPPrefix& Prefix() const { return prefix_; }

 private:
  base::IPAddr First() const;

  mutable std::mutex mu_;
  const base::IPPrefix prefix_;
  base::IPAddr next_;
  std::unordered_map<std::string, base::IPAddr> d2ip_;
  std::unordered_map<base::IPAddr, std::string> ip2d_;
};

// A pool over the range text (for example "198.18.0.0/15"). Errors read
// "fakeip cidr: <cause>": a text that is not a prefix, or a range in which no
// address follows the prefix's own address.
base::Result<std::shared_ptr<Pool>> New(std::string_view range);

}  // namespace trelm::fakeip
