#include "hostnet/bind_decision.h"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "base/defer.h"
#include "base/host_port.h"
#include "base/ip_addr.h"
#include "base/system_error.h"

namespace trelm::hostnet {
namespace {

constexpr std::string_view kSharedAddressBlock = "100.64.0.0/10";
constexpr std::array<std::string_view, 10> kNoBindBlocks = {
    "10.0.0.0/8",     "172.16.0.0/12", "192.168.0.0/16", "169.254.0.0/16", kSharedAddressBlock,
    "127.0.0.0/8",    "::1/128",       "fe80::/10",      "fc00::/7",       "ff00::/8",
};

// The inputs are constants, so a parse failure is a programming error. Stopping beats running on
// with a block missing, which would bind addresses meant to be excluded.
base::IPPrefix BuiltInPrefix(std::string_view text) {
  auto prefix = base::ParsePrefix(text);
  if (!prefix) {
    std::fprintf(stderr, "trelm: could not parse a built-in private CIDR: %s\n",
                 prefix.error().message().c_str());
    std::abort();
  }
  return *prefix;
}

// Built on first use and only once, even with several threads, then read without a lock because it
// never changes.
const std::vector<base::IPPrefix>& NoBindSet() {
  static const std::vector<base::IPPrefix> set = [] {
    std::vector<base::IPPrefix> prefixes;
    for (std::string_view block : kNoBindBlocks) prefixes.push_back(BuiltInPrefix(block));
    return prefixes;
  }();
  return set;
}

const base::IPPrefix& SharedAddressPrefix() {
  static const base::IPPrefix prefix = BuiltInPrefix(kSharedAddressBlock);
  return prefix;
}

// The IP address of "host:port" or of a bare host, mapped IPv4 unmapped, zone dropped.
std::optional<base::IPAddr> DestinationAddress(std::string_view address) {
  // A bare host has no port to split off, so the whole text stays as the fallback.
  std::string host(address);
  if (auto split = base::SplitHostPort(address)) host = split->host;
  auto ip = base::ParseAddr(host);
  if (!ip) return std::nullopt;
  return ip->Unmap().WithZone("");
}

int MaskBits(const sockaddr* mask) {
  if (mask == nullptr) return -1;
  const auto* bytes = mask->sa_family == AF_INET
                          ? reinterpret_cast<const unsigned char*>(
                                &reinterpret_cast<const sockaddr_in*>(mask)->sin_addr)
                          : reinterpret_cast<const unsigned char*>(
                                &reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
  const int length = mask->sa_family == AF_INET ? 4 : 16;
  int bits = 0;
  for (int i = 0; i < length; ++i) bits += __builtin_popcount(bytes[i]);
  return bits;
}

// The bytes are already in network order and are copied unchanged. Other families, such as
// link-layer entries, give no address.
std::optional<base::IPAddr> AddressOf(const sockaddr* address) {
  if (address->sa_family == AF_INET) {
    std::array<std::uint8_t, 4> bytes{};
    std::memcpy(bytes.data(), &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, 4);
    return base::IPAddr::From4(bytes);
  }
  if (address->sa_family == AF_INET6) {
    std::array<std::uint8_t, 16> bytes{};
    std::memcpy(bytes.data(), &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, 16);
    return base::IPAddr::From16(bytes);
  }
  return std::nullopt;
}

}  // namespace

bool ShouldBindToDevice(std::string_view address) {
  const auto ip = DestinationAddress(address);
  // IPv4 multicast is caught here, as the block list names only the IPv6 multicast range.
  if (!ip || ip->IsUnspecified() || ip->IsMulticast()) return false;
  for (const auto& block : NoBindSet()) {
    if (block.Contains(*ip)) return false;
  }
  return true;
}

bool SingleTableShouldBind(std::string_view address, const std::function<bool()>& cgnat_held) {
  if (ShouldBindToDevice(address)) return true;
  const auto ip = DestinationAddress(address);
  if (!ip || !SharedAddressPrefix().Contains(*ip)) return false;
  return !cgnat_held();
}

base::Result<std::vector<std::string>> InterfaceAddresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    return base::Fail(base::Errorf("route ip+net: {}", base::ErrnoError(errno)));
  }
  base::Defer release([list] { ::freeifaddrs(list); });
  std::vector<std::string> addresses;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    // An interface without an address is listed with a null pointer, which must be skipped before
    // its family is read.
    if (entry->ifa_addr == nullptr) continue;
    const auto ip = AddressOf(entry->ifa_addr);
    if (!ip) continue;
    const int bits = MaskBits(entry->ifa_netmask);
    // Without a mask the full length is used: /32 for IPv4, /128 for IPv6.
    addresses.push_back(ip->String() + "/" + std::to_string(bits < 0 ? ip->BitLen() : bits));
  }
  return addresses;
}

bool SharedAddressCache::Held() {
  std::lock_guard lock(mutex_);
  const auto now = clock_.Now();
  if (now < valid_until_) return held_;
  // The lock stays held while listing, so simultaneous callers share one refresh. The expiry is
  // set before the outcome is known, so a failed listing also counts as "not held" until then and
  // is not retried on each call.
  valid_until_ = now + kValidity;
  auto addresses = list_();
  held_ = false;
  for (const auto& text : addresses ? *addresses : std::vector<std::string>{}) {
    auto prefix = base::ParsePrefix(text);
    if (prefix && SharedAddressPrefix().Contains(prefix->Addr())) {
      held_ = true;
      break;
    }
  }
  return held_;
}

bool CGNATHeldByAnInterface() {
  // Static so that callers share one cache; a fresh one per call would list the interfaces every
  // time.
  static SharedAddressCache cache(base::RealClock(), InterfaceAddresses);
  return cache.Held();
}

}  // namespace trelm::hostnet
