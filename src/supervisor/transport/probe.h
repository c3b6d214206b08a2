// The server probe (can this machine open a TCP connection to a host and port outside the
// tunnel, and how fast) and the probe policy (how often each tunnel's steady probe runs).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/elastic_pool.h"
#include "base/json_value.h"
#include "hostnet/dialer.h"
#include "tunnel/tunnel.h"

namespace trelm::supervisor {

struct ProbeRequest {
  std::string host;
  std::int64_t port = 0;
};

struct ProbeResult {
  std::string host;
  std::int64_t port = 0;
  bool reachable = false;
  std::int64_t rtt_ms = 0;
  std::string error;
  std::string error_code;
};

// "host", "port", "reachable", then "rtt_ms", "error" and "error_code" unless empty.
base::json::Object ToJson(const ProbeResult& result);

// The sentence for an error code; "unreachable" for any code not in the table.
std::string_view ProbeErrorText(std::string_view code);

}  // namespace trelm::supervisor

namespace trelm::supervisor::detail {

// TCP to host:port (443 for a port of 0 or less) through the dialer, within 8 s.
ProbeResult probeServer(const base::Context& ctx, const hostnet::ContextDialer& dialer,
                        std::string_view host, std::int64_t port);

// "timeout", "canceled", "dns", "refused", "network_unreachable", "no_route" or "unknown".
std::string classifyProbeError(const base::Error& err);

struct probeSettings {
  std::string metered;  // the local settings' metered_network, as written
  bool legacy = false;  // the local settings' tunnel_probe is "legacy"
};

// A missing file gives the defaults silently; an unreadable one costs a log line.
probeSettings loadProbeSettings(const std::string& path);

// The physical egress interface's name; empty when unknown.
using egressInterfaceFn = std::function<std::string()>;

inline constexpr base::Duration kSteadyProbeEvery = std::chrono::seconds(60);
inline constexpr base::Duration kMeteredProbeEvery = std::chrono::seconds(300);

// The steady interval the settings give: metered "on" 300 s, "off" 60 s, otherwise 300 s
// exactly while the egress interface is a metered one.
tunnel::ProbeEvery probeEveryFor(const probeSettings& settings, egressInterfaceFn egress);

// Legacy probing, or the interval above.
void applyProbePolicy(tunnel::Tunnel& tunnel, const probeSettings& settings,
                      egressInterfaceFn egress);

// Installed on the UDP companion: a steady probe once a day.
inline base::Duration udpProbeEvery() { return base::Duration(0); }

// The interface of the physical default route, looked up within 2 s; empty on failure.
std::string physicalEgressDevice();

// Names starting with "rmnet" or "ww".
bool meteredInterface(std::string_view name);

// The egress interface the probe interval depends on. The interval is asked on every dial
// through a tunnel, and a lookup costs a process run (up to 2 s), so a dial never waits for
// one: Get answers the last known name at once, and a background lookup, one at a time,
// looks the name up again when it is older than a few seconds and asked for, or when the
// routes changed (Invalidate). Its thread starts with a lookup and ends after a while
// without one, so a Core without dials holds none. Until the first lookup ends the name is
// empty (not metered).
class cachedEgressInterface {
 public:
  static constexpr base::Duration kValidity = std::chrono::seconds(3);

  // Starts the first lookup. Destroying the cache waits for a lookup under way.
  cachedEgressInterface(base::Clock& clock, egressInterfaceFn lookup);
  cachedEgressInterface(const cachedEgressInterface&) = delete;
  cachedEgressInterface& operator=(const cachedEgressInterface&) = delete;

  std::string Get();
  void Invalidate();

 private:
  // Asks for a lookup: one starts unless one is under way, which then runs once more.
  void WantLocked();
  // Looks up until no lookup is wanted any more.
  void Refresh();

  base::Clock& clock_;
  const egressInterfaceFn lookup_;
  std::mutex mu_;  // guards what follows; never held while looking up
  bool wanted_ = false;
  bool looking_up_ = false;  // from the lookup's posting until its last round ended
  std::optional<base::Clock::TimePoint> fresh_until_;
  std::string name_;
  base::ElasticPool refresher_;  // last: waited for before the rest goes
};

}  // namespace trelm::supervisor::detail
