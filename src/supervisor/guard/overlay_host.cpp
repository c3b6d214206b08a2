/*
 * Finds the overlay networks on this machine by listing its interfaces and handing their names and
 * addresses to overlay::Detect. DetectOverlayTenants runs the whole path and passes the result to
 * one process-wide change log, so repeated checks stay quiet until the set changes. A failed
 * listing is logged on each call and reported as no tenants.
 */
#include "supervisor/guard/overlay_host.h"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

#include "base/log.h"
#include "base/strings.h"
#include "base/system_error.h"
#include "platform/interface_names.h"

namespace trelm::supervisor {
namespace {

std::optional<base::IPAddr> AddressOf(const sockaddr* addr) {
  if (addr == nullptr) return std::nullopt;
  if (addr->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(addr);
    std::array<std::uint8_t, 4> bytes{};
    // Copied byte by byte, which keeps network order and so the order in which an address is
    // written.
    std::memcpy(bytes.data(), &in->sin_addr, bytes.size());
    return base::IPAddr::From4(bytes);
  }
  if (addr->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(addr);
    std::array<std::uint8_t, 16> bytes{};
    std::memcpy(bytes.data(), &in6->sin6_addr, bytes.size());
    return base::IPAddr::From16(bytes);
  }
  return std::nullopt;
}

}  // namespace

base::Result<overlay::Signals> HostInterfaceSignals() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    return base::Fail(base::Wrap(base::ErrnoError(errno), "getifaddrs"));
  }
  // Frees the list on every way out of the function, including an exception from the string or
  // vector work below.
  std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> owned(list, ::freeifaddrs);
  overlay::Signals signals;
  for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_name == nullptr) continue;
    std::string name = platform::MacInterfaceName(it->ifa_name);
    // getifaddrs gives one entry per address, so an interface with three addresses comes up at
    // least three times but is named once.
    if (std::find(signals.InterfaceNames.begin(), signals.InterfaceNames.end(), name) ==
        signals.InterfaceNames.end()) {
      signals.InterfaceNames.push_back(std::move(name));
    }
    // Entries without an address, or of a family other than IPv4 and IPv6, still add their name
    // above.
    if (auto addr = AddressOf(it->ifa_addr)) signals.Addresses.push_back(*addr);
  }
  return signals;
}

void OverlayChangeLog::Log(const std::vector<overlay::Tenant>& present) {
  std::vector<std::string> names;
  for (const auto& tenant : present) names.push_back(tenant.Name);
  std::sort(names.begin(), names.end());
  std::string joined = base::JoinStrings(names, ",");
  // Held through the logging too, so concurrent callers compare, store and write one at a time.
  std::lock_guard lock(mu_);
  if (joined == names_) return;
  names_ = joined;
  if (joined.empty()) {
    base::Log("overlay coexistence: no overlay network is detected any more");
  } else {
    base::Log("overlay coexistence: detected {}", joined);
  }
}

std::vector<overlay::Tenant> DetectOverlayTenants() {
  // Shared by all callers. A failed listing returns before reaching it, so the last logged set
  // survives the failure.
  static OverlayChangeLog last_logged;
  auto signals = HostInterfaceSignals();
  if (!signals) {
    base::Log("overlay coexistence: enumerating interfaces failed, so the tenant check is "
              "skipped: {}",
              signals.error().message());
    return {};
  }
  auto present = overlay::Detect(*signals);
  last_logged.Log(present);
  return present;
}

}  // namespace trelm::supervisor
