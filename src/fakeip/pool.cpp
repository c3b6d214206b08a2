#include "fakeip/pool.h"

#include <array>
#include <limits>
#include <utility>

namespace trelm::fakeip {
namespace {

// An address as a 128-bit number (IPv4 in its mapped form), for distances in the range.
struct Wide {
  std::uint64_t high = 0;
  std::uint64_t low = 0;
};

Wide WideOf(const base::IPAddr& addr) {
  const std::array<uint8_t, 16> bytes = addr.As16();
  Wide wide;
  for (std::size_t i = 0; i < 8; ++i) wide.high = wide.high << 8 | bytes[i];
  for (std::size_t i = 8; i < 16; ++i) wide.low = wide.low << 8 | bytes[i];
  return wide;
}

base::IPAddr AddrOf(Wide wide, bool v4) {
  std::array<uint8_t, 16> bytes{};
  for (std::size_t i = 16; i-- > 8; wide.low >>= 8) bytes[i] = static_cast<uint8_t>(wide.low);
  for (std::size_t i = 8; i-- > 0; wide.high >>= 8) bytes[i] = static_cast<uint8_t>(wide.high);
  if (v4) return base::IPAddr::From4({bytes[12], bytes[13], bytes[14], bytes[15]});
  return base::IPAddr::From16(bytes);
}

// a - b, or nullopt when a < b.
std::optional<Wide> Minus(Wide a, Wide b) {
  if (a.high < b.high || (a.high == b.high && a.low < b.low)) return std::nullopt;
  return Wide{.high = a.high - b.high - (a.low < b.low ? 1 : 0), .low = a.low - b.low};
}

// The range's last address: its own with every host bit set.
Wide LastOf(const base::IPPrefix& prefix) {
  const int host_bits = prefix.Addr().BitLen() - prefix.Bits();
  Wide last = WideOf(prefix.Addr());
  const auto ones = [](int bits) {
    return bits >= 64 ? std::numeric_limits<std::uint64_t>::max() : (std::uint64_t{1} << bits) - 1;
  };
  last.low |= ones(host_bits);
  if (host_bits > 64) last.high |= ones(host_bits - 64);
  return last;
}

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

// How many addresses run from `first` to the range's last; at least one, so that a
// range without room still hands out its first address over and over.
std::uint64_t SizeFrom(const base::IPPrefix& prefix, const base::IPAddr& first) {
  if (!prefix.IsValid() || !first.IsValid()) return 1;
  const std::optional<Wide> span = Minus(LastOf(prefix), WideOf(first));
  if (!span) return 1;
  constexpr std::uint64_t kMost = std::numeric_limits<std::uint64_t>::max();
  if (span->high != 0 || span->low == kMost) return kMost;
  return span->low + 1;
}

}  // namespace

Pool::Pool(base::IPPrefix prefix)
    : prefix_(std::move(prefix)),
      first_(AddOne(prefix_.Addr()).value_or(base::IPAddr())),
      size_(SizeFrom(prefix_, first_)) {}

base::IPAddr Pool::AddressAt(std::uint64_t offset) const {
  if (!first_.IsValid()) return first_;
  Wide wide = WideOf(first_);
  wide.low += offset;
  if (wide.low < offset) ++wide.high;
  return AddrOf(wide, first_.Is4());
}

std::optional<std::uint64_t> Pool::OffsetOf(const base::IPAddr& addr) const {
  if (!first_.IsValid() || !prefix_.Contains(addr)) return std::nullopt;
  const std::optional<Wide> distance = Minus(WideOf(addr), WideOf(first_));
  if (!distance || distance->high != 0) return std::nullopt;
  return distance->low;
}

base::IPAddr Pool::Alloc(std::string_view domain) {
  std::lock_guard lock(mu_);
  if (auto held = offsets_.find(domain); held != offsets_.end()) return AddressAt(held->second);

  const std::uint64_t offset = next_;
  next_ = next_ + 1 == size_ ? 0 : next_ + 1;
  if (offset < holders_.size()) offsets_.erase(*holders_[offset]);
  const std::string* holder = &offsets_.emplace(std::string(domain), offset).first->first;
  if (offset < holders_.size()) {
    holders_[offset] = holder;
  } else {
    holders_.push_back(holder);
  }
  return AddressAt(offset);
}

std::optional<std::string> Pool::Domain(const base::IPAddr& addr) const {
  const std::optional<std::uint64_t> offset = OffsetOf(addr);
  if (!offset) return std::nullopt;
  std::lock_guard lock(mu_);
  if (*offset >= holders_.size()) return std::nullopt;
  return *holders_[*offset];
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
