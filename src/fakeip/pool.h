// The fake-address pool: one address of a private range per domain the DNS
// responder answers, and the way back from such an address to its domain.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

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
  // Looked up by a view of the name, so asking for a domain already held builds no string.
  struct DomainHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view domain) const { return std::hash<std::string_view>{}(domain); }
  };
  // Addresses are numbered by their distance from the first one handed out.
  using Offsets = std::unordered_map<std::string, std::uint64_t, DomainHash, std::equal_to<>>;

  base::IPAddr AddressAt(std::uint64_t offset) const;
  std::optional<std::uint64_t> OffsetOf(const base::IPAddr& addr) const;

  mutable std::mutex mu_;  // guards next_, offsets_ and holders_
  const base::IPPrefix prefix_;
  const base::IPAddr first_;
  // Addresses from the first to the range's last (a range too large to be used up counts
  // as 2^64 - 1).
  const std::uint64_t size_;
  std::uint64_t next_ = 0;
  Offsets offsets_;
  // By offset, the domain holding each address handed out so far (its key in offsets_,
  // which stays put while the entry lives): the way back costs no second table.
  std::vector<const std::string*> holders_;
};

// A pool over the range text (for example "198.18.0.0/15"). Errors read
// "fakeip cidr: <cause>": a text that is not a prefix, or a range in which no
// address follows the prefix's own address.
base::Result<std::shared_ptr<Pool>> New(std::string_view range);

}  // namespace trelm::fakeip
