#include "fakeip/pool.h"

#include <array>
#include <cstdint>
#include <utility>

namespace trelm::fakeip {
namespace {

// The address one above `addr`, or nullopt past the family's largest address.
std::optional<base::IPAddr> AddOne(const base::IPAddr& addr) {
  if (addr.Is4()) {
    std::array<uint8_t, 4> bytes = addr.As4();
    for (auto it = bytes.rbegin(); it != bytes.rend(); ++it) {
      if (++*it != 0) return base::IPAddr::From4(bytes);
    }
    return std::nullopt;
  }
  std::array<uint8_t, 16> bytes = addr.As16();
  for (auto it = bytes.rbegin(); it != bytes.rend(); ++it) {
    if (++*it != 0) return base::IPAddr::From16(bytes);
  }
  return std::nullopt;
}

}  // namespace

Pool::Pool(base::IPPrefix prefix) : prefix_(std::move(prefix)), next_(First()) {}

base::IPAddr Pool::First() const { return AddOne(prefix_.Addr()).value_or(base::IPAddr()); }

base::IPAddr Pool::Alloc(std::string_view domain) {
  std::lock_guard lock(mu_);
  std::string key(domain);
  if (auto held = d2ip_.find(key); held != d2ip_.end()) return held->second;

  base::IPAddr addr = next_;
  std::optional<base::IPAddr> advanced = AddOne(next_);
  next_ = advanced && prefix_.Contains(*advanced) ? *advanced : First();

  if (auto previous = ip2d_.find(addr); previous != ip2d_.end()) {
    d2ip_.erase(previous->second);
    previous->second = key;
  } else {
    ip2d_.emplace(addr, key);
  }
  d2ip_.emplace(std::move(key), addr);
  return addr;
}

std::optional<std::string> Pool::Domain(const base::IPAddr& addr) const {
  std::lock_guard lock(mu_);
  auto found = ip2d_.find(addr);
  if (found == ip2d_.end()) return std::nullopt;
  return found->second;
}

base::Result<std::shared_ptr<Pool>> New(std::string_view range) {
  auto prefix = base::ParsePrefix(range);
  if (!prefix) return base::Fail(base::Errorf("fakeip cidr: {}", prefix.error()));
  // A range whose own address is its last one has nothing to hand out; allocating
  // anyway would give every domain an address outside the range.
  std::optional<base::IPAddr> first = AddOne(prefix->Addr());
  if (!first || !prefix->Contains(*first)) {
    return base::Fail(base::Errorf("fakeip cidr: no address to hand out after {} in {}", prefix->Addr().String(),
                                   prefix->String()));
  }
  return std::make_shared<Pool>(*prefix);
}

}  // namespace trelm::fakeip
