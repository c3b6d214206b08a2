/*
 * Measures whether a server answers on a TCP port, and decides how often a running tunnel is
 * probed. probeServer makes one dial and turns a failure into a code and the sentence that belongs
 * to it. The pace depends on the settings and, when they leave it open, on the egress interface,
 * asked for again at each call. cachedEgressInterface answers from memory while a single pool
 * thread does the slow lookup; mu_ guards what callers and that thread share.
 */
#include "supervisor/transport/probe.h"

#include <cerrno>
#include <memory>

#include "base/host_port.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/system_error.h"
#include "hostnet/route_lookup.h"
#include "localsettings/localsettings.h"

namespace trelm::supervisor {
namespace {

struct ProbeErrorSentence {
  std::string_view code;
  std::string_view sentence;
};

// A code without a row here, such as "unknown" from classifyProbeError, gets the sentence
// "unreachable".
constexpr ProbeErrorSentence kProbeErrorText[] = {
    {"no_host", "there is no host to test"},
    {"bad_port", "the port is not valid"},
    {"dns", "the domain does not resolve"},
    {"refused", "connection refused (nothing is listening on that port)"},
    {"timeout", "timed out (no answer)"},
    {"canceled", "canceled"},
    {"no_route", "there is no route to that host"},
    {"network_unreachable", "the network is unreachable"},
    {"link_unparsed", "no host could be parsed out of the link"},
    {"core_unreachable", "could not measure (is trelm running?)"},
};

}  // namespace

base::json::Object ToJson(const ProbeResult& result) {
  base::json::Object out;
  out.Add("host", result.host);
  out.Add("port", result.port);
  out.Add("reachable", result.reachable);
  out.AddOmitEmpty("rtt_ms", result.rtt_ms);
  out.AddOmitEmpty("error", result.error);
  out.AddOmitEmpty("error_code", result.error_code);
  return out;
}

std::string_view ProbeErrorText(std::string_view code) {
  for (const auto& entry : kProbeErrorText) {
    if (entry.code == code) return entry.sentence;
  }
  return "unreachable";
}

}  // namespace trelm::supervisor

namespace trelm::supervisor::detail {
namespace {

using namespace std::chrono_literals;

constexpr base::Duration kProbeLimit = 8s;
constexpr base::Duration kEgressLookupLimit = 2s;

}  // namespace

ProbeResult probeServer(const base::Context& ctx, const hostnet::ContextDialer& dialer,
                        std::string_view host, std::int64_t port) {
  // A port of zero or less means 443.
  ProbeResult result{.host = std::string(base::TrimSpace(host)), .port = port <= 0 ? 443 : port};
  if (result.host.empty()) {
    result.error = std::string(ProbeErrorText("no_host"));
    result.error_code = "no_host";
    return result;
  }
  if (result.port > 65535) {
    // Written here instead of taken from the table, so that the text can show the number.
    result.error = fmt::format("the port is not valid: {}", result.port);
    result.error_code = "bad_port";
    return result;
  }
  auto [limited, cancel] = base::WithTimeout(ctx, kProbeLimit);
  const auto started = std::chrono::steady_clock::now();
  auto conn = dialer.DialContext(limited, "tcp",
                                 base::JoinHostPort(result.host, std::to_string(result.port)));
  cancel();
  if (!conn) {
    result.error_code = classifyProbeError(conn.error());
    result.error = std::string(ProbeErrorText(result.error_code));
    return result;
  }
  (void)(*conn)->Close();
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  result.reachable = true;
  // A connect that takes under a millisecond counts as 0; raising it to 1 keeps rtt_ms from being
  // left out of the JSON as empty.
  result.rtt_ms = std::max<std::int64_t>(elapsed.count(), 1);
  return result;
}

// Wrapped errors are searched too, and the order decides: one that carries both a deadline and a
// lookup failure is "timeout", not "dns".
std::string classifyProbeError(const base::Error& err) {
  if (base::Is(err, base::ErrDeadlineExceeded) || base::Is(err, hostnet::ErrIOTimeout)) {
    return "timeout";
  }
  if (base::Is(err, base::ErrCanceled)) return "canceled";
  if (base::As<hostnet::LookupError>(err)) return "dns";
  if (const auto* errno_value = base::As<base::Errno>(err)) {
    switch (errno_value->value) {
      case ETIMEDOUT:
        return "timeout";
      case ECONNREFUSED:
        return "refused";
      case ENETUNREACH:
        return "network_unreachable";
      case EHOSTUNREACH:
        return "no_route";
      default:
        break;
    }
  }
  return "unknown";
}

probeSettings loadProbeSettings(const std::string& path) {
  auto settings = localsettings::Load(path);
  if (!settings) {
    base::Log("tunnel probing: reading {} failed, using the defaults: {}", path,
              settings.error().message());
    return {};
  }
  return {.metered = settings->metered_network, .legacy = settings->tunnel_probe == "legacy"};
}

// "on" and "off" are final. Any other setting asks egress each time, so the pace changes when
// traffic moves from eth0 to wwan0. The setting is copied because the returned function may
// outlive settings.
tunnel::ProbeEvery probeEveryFor(const probeSettings& settings, egressInterfaceFn egress) {
  return [metered = settings.metered, egress = std::move(egress)]() -> base::Duration {
    if (metered == "on") return kMeteredProbeEvery;
    if (metered == "off" || !egress) return kSteadyProbeEvery;
    return meteredInterface(egress()) ? kMeteredProbeEvery : kSteadyProbeEvery;
  };
}

void applyProbePolicy(tunnel::Tunnel& tunnel, const probeSettings& settings,
                      egressInterfaceFn egress) {
  if (settings.legacy) {
    tunnel.SetLegacyProbing();
    return;
  }
  tunnel.SetProbeEvery(probeEveryFor(settings, std::move(egress)));
}

// Can block for up to two seconds. A failed lookup gives an empty name, which meteredInterface
// takes as not metered.
std::string physicalEgressDevice() {
  auto [limited, cancel] = base::WithTimeout(base::Context::Background(), kEgressLookupLimit);
  auto route = hostnet::PhysicalDefaultRoute(limited);
  cancel();
  return route ? route->interface : std::string();
}

bool meteredInterface(std::string_view name) {
  return name.starts_with("rmnet") || name.starts_with("ww");
}

cachedEgressInterface::cachedEgressInterface(base::Clock& clock, egressInterfaceFn lookup)
    : clock_(clock),
      lookup_(std::move(lookup)),
      // Its one thread ends a little after a lookup, still outliving the few seconds a
      // lookup stays fresh, so a caller that keeps asking keeps one thread.
      refresher_({.name = "egress-refresh",
                  .max_threads = 1,
                  .idle_end = std::chrono::duration_cast<std::chrono::milliseconds>(kValidity) + 2s,
                  .max_waiting = 1}) {
  std::lock_guard lock(mu_);
  WantLocked();
}

// Does not wait for a lookup: a stale name is returned as it is, and a later call sees the new
// one.
std::string cachedEgressInterface::Get() {
  std::lock_guard lock(mu_);
  const bool stale = !fresh_until_ || clock_.Now() >= *fresh_until_;
  if (stale && !looking_up_) WantLocked();
  return name_;
}

void cachedEgressInterface::Invalidate() {
  std::lock_guard lock(mu_);
  fresh_until_.reset();
  // A lookup under way may have read the routes before they changed: one more follows.
  WantLocked();
}

// The caller must hold mu_. If Post does not take the task, looking_up_ stays false, so the next
// stale Get tries again.
void cachedEgressInterface::WantLocked() {
  wanted_ = true;
  if (looking_up_) return;
  // The pool's one place is free whenever no lookup is under way.
  looking_up_ = refresher_.Post([this] { Refresh(); });
}

void cachedEgressInterface::Refresh() {
  std::unique_lock lock(mu_);
  while (wanted_) {
    // Cleared before the lookup, so an Invalidate during it sets it again and the loop goes round
    // once more. Several such calls still cost one extra lookup.
    wanted_ = false;
    // Released while lookup_ runs, so that Get and Invalidate are not held up by it.
    lock.unlock();
    std::string name = lookup_ ? lookup_() : std::string();
    lock.lock();
    name_ = std::move(name);
    fresh_until_ = clock_.Now() + kValidity;
  }
  // Done under the same hold of the lock that saw wanted_ false, so no request can slip in between
  // and be lost.
  looking_up_ = false;
}

}  // namespace trelm::supervisor::detail
