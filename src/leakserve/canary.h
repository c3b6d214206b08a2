// The deep test's own traffic, recognisable in a packet capture: each fire opens a TLS
// connection to the CDN trace host, sends STUN binding requests to the STUN server and looks
// up a random name under the CDN's domain, recording beforehand how each packet will look.
// Also the uplink the capture runs on, its network identity, and a sleep that ends with its
// context.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/ip_addr.h"
#include "leakserve/deep_session.h"

namespace trelm::leakserve {

inline const base::Sentinel ErrNoUplink{"no physical network interface with an IPv4 address"};

inline constexpr std::chrono::seconds kCanaryTimeout{3};
inline constexpr int kCanaryUDPDatagrams = 4;
inline constexpr std::size_t kCanaryDatagramBytes = 1200;

// Where a canary sends; the live one is made from the endpoints the page discloses.
struct CanaryTargets {
  std::string HTTPSAddr;  // "www.cloudflare.com:443"
  std::string TLSHost;    // the name the certificate must carry
  std::string UDPAddr;    // "stun.cloudflare.com:3478"
  std::string DNSSuffix;  // ".cloudflare.com"
};
const CanaryTargets& LiveCanaryTargets();

// Binds the socket to port 0 of the any-address of its family (IPv6 when the network name
// ends in "6") and returns the port the kernel chose.
using EphemeralBind = std::function<base::Result<std::uint16_t>(std::string_view network, int fd)>;
base::Result<std::uint16_t> BindEphemeral(std::string_view network, int fd);

// Looks a name up through the system resolver; only the addresses are used.
using CanaryLookup = std::function<base::Result<std::vector<base::IPAddr>>(const std::string& host)>;

class LiveCanary final : public Canary, public CanaryMarker {
 public:
  explicit LiveCanary(CanaryTargets targets, CanaryLookup lookup = {}, EphemeralBind bind = {});

  // One round, at most kCanaryTimeout: the three sends at once, each on its own thread.
  void Fire(const base::Context& ctx) override;
  leakcheck::CanaryMarks Marks() const override;
  std::vector<base::Clock::TimePoint> Reached() const override;

 private:
  void FireTLS(const base::Context& ctx);
  void FireUDP(const base::Context& ctx);
  void FireDNS(const base::Context& ctx);
  void MarkFlow(std::string_view proto, std::uint16_t port, std::string_view destination);

  CanaryTargets targets_;
  CanaryLookup lookup_;
  EphemeralBind bind_;
  mutable std::mutex mu_;
  leakcheck::CanaryMarks marks_;
  std::vector<base::Clock::TimePoint> reached_;
};

// A fresh canary aimed at the disclosed endpoints, as both halves.
CanaryPair NewLiveCanary();

// One 1200-byte STUN binding request with a fresh transaction ID and a comprehension-optional
// padding attribute, so that it is easy to see in a capture.
std::string StunProbe();

// n cryptographically random bytes as 2n lower-case hexadecimal digits.
std::string RandomHex(std::size_t n);

// Waits d, or returns the context's error as soon as it ends.
base::Status SleepContext(const base::Context& ctx, std::chrono::nanoseconds d);

// What picking the uplink needs to know of the machine.
struct UplinkSources {
  std::function<std::string(const base::Context&)> DefaultDevice;  // empty when unknown
  std::function<std::vector<std::string>(const base::Context&)> HardwarePorts;
  // The interface's first IPv4 prefix that is not link-local, masked; none when it is down,
  // missing or has none.
  std::function<std::optional<base::IPPrefix>(std::string_view device)> IPv4Of;
  std::function<std::string(const base::Context&, std::string_view device)> ScopedGateway;
};

// The default-route device unless it is a tunnel or has no IPv4 address; otherwise the first
// hardware port that is neither and has one. ErrNoUplink when there is none.
struct UplinkChoice {
  std::string device;
  base::IPPrefix prefix;
};
base::Result<UplinkChoice> FindUplink(const base::Context& ctx, const UplinkSources& sources);
// The uplink FindUplink picks; the identity is "prefix|gateway".
base::Result<Uplink> NetworkIdentityFrom(const base::Context& ctx, const UplinkSources& sources);
base::Result<Uplink> LiveNetworkIdentity(const base::Context& ctx);
UplinkSources LiveUplinkSources();

namespace detail {

// The first IPv4 prefix (not IPv6, not IPv4-mapped) that is not link-local, masked.
std::optional<base::IPPrefix> FirstUplinkIPv4(const std::vector<base::IPPrefix>& addrs);
// "Device:" lines of networksetup -listallhardwareports, in order.
std::vector<std::string> ParseHardwarePorts(std::string_view output);
// The "gateway:" line of route -n get; empty without one.
std::string ParseScopedGateway(std::string_view output);

}  // namespace detail

}  // namespace trelm::leakserve
