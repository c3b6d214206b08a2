#include "guardian/daemon/configured_bypass.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "config/config.h"
#include "supervisor/bypass/server_bypass.h"

namespace trelm::guardian {
namespace {

struct Lookup {
  std::mutex mu;
  std::condition_variable done_cv;
  bool done = false;
  std::vector<base::IPAddr> addrs;
};

std::atomic<int>& LookupsInFlight() {
  static std::atomic<int> in_flight{0};
  return in_flight;
}

}  // namespace

HostLookup BoundedLookup(HostLookup lookup, std::chrono::nanoseconds limit) {
  return [lookup = std::move(lookup), limit](const std::string& host) -> std::vector<base::IPAddr> {
    if (auto literal = base::ParseAddr(host)) return {literal->Unmap()};
    if (LookupsInFlight().fetch_add(1) >= kMaxLookupsInFlight) {
      LookupsInFlight().fetch_sub(1);
      base::Log("guardian_server_lookup_skipped host={} reason=lookups_in_flight", host);
      return {};
    }
    auto state = std::make_shared<Lookup>();
    // The system resolver cannot be interrupted: the thread ends when it answers, and the
    // caller stops waiting at the limit.
    std::thread([state, lookup, host] {
      auto addrs = lookup(host);
      {
        std::lock_guard lock(state->mu);
        state->addrs = std::move(addrs);
        state->done = true;
      }
      state->done_cv.notify_all();
      LookupsInFlight().fetch_sub(1);
    }).detach();
    std::unique_lock lock(state->mu);
    if (!state->done_cv.wait_for(lock, limit, [&] { return state->done; })) {
      base::Log("guardian_server_lookup_timeout host={} limit={}ms", host,
                std::chrono::duration_cast<std::chrono::milliseconds>(limit).count());
      return {};
    }
    return state->addrs;
  };
}

std::function<std::optional<std::vector<std::string>>(const base::Context&)> ConfiguredServerBypassFrom(
    std::string config_path, HostLookup lookup) {
  return [config_path = std::move(config_path),
          lookup = std::move(lookup)](const base::Context&) -> std::optional<std::vector<std::string>> {
    auto bytes = config::ReadFile(config_path);
    if (!bytes) return std::nullopt;
    auto cfg = config::Parse(*bytes, config_path);
    if (!cfg) return std::nullopt;
    auto servers = supervisor::ConfiguredServerBypass(*cfg, lookup);
    if (!servers) {
      base::Log("guardian_configured_server_bypass_failed err={}", servers.error().message());
      return std::nullopt;
    }
    return *servers;
  };
}

}  // namespace trelm::guardian
