// Which direct dials must be bound to the physical interface: while the capture routes send
// everything into the utun device, a socket reaches the physical network only when bound.
// Private, loopback, link-local and multicast destinations are local and stay unbound; a
// shared-address (100.64.0.0/10) destination is bound unless one of our interfaces holds
// such an address (then it belongs to a local overlay such as a mesh VPN).
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace trelm::hostnet {

// `address` is "host:port" or a bare host; only IP addresses are ever bound.
bool ShouldBindToDevice(std::string_view address);

// The full decision of every bound dialer; `cgnat_held` tells whether an interface holds a
// shared address.
bool SingleTableShouldBind(std::string_view address, const std::function<bool()>& cgnat_held);

// Whether any interface holds an address in 100.64.0.0/10; the answer is cached for 2 s.
bool CGNATHeldByAnInterface();

// The addresses of every interface as "address/bits".
base::Result<std::vector<std::string>> InterfaceAddresses();

// The cache behind CGNATHeldByAnInterface: asks `list` at most once per validity period.
class SharedAddressCache {
 public:
  using AddressLister = std::function<base::Result<std::vector<std::string>>()>;
  static constexpr std::chrono::seconds kValidity{2};

  SharedAddressCache(base::Clock& clock, AddressLister list)
      : clock_(clock), list_(std::move(list)) {}

  bool Held();

 private:
  base::Clock& clock_;
  const AddressLister list_;
  std::mutex mutex_;  // guards valid_until_ and held_, and is held while listing
  base::Clock::TimePoint valid_until_{};
  bool held_ = false;
};

}  // namespace trelm::hostnet
