/*
 * Keeps the current relay bypass list and decides when to fetch it again. Refetch runs a fetch,
 * applies a usable result, and returns the wait before the next try: growing while nothing has
 * succeeded yet, settled afterwards. Readers may call CIDRs from other threads, since mu_ guards
 * the list and the success flag.
 */
#include "supervisor/guard/relay_bypass.h"

#include <mutex>

#include <fmt/format.h>

#include "supervisor/bypass/server_bypass.h"

namespace trelm::supervisor {
namespace {

// An empty list counts as a failure, so it can neither replace a working list nor end the retries.
bool Good(const base::Result<std::vector<std::string>>& fetched) {
  return fetched && !fetched->empty();
}

}  // namespace

std::chrono::nanoseconds NextBypassProbeDelay(int attempt, bool ever_succeeded) {
  if (ever_succeeded) return kBypassProbeSettled;
  if (attempt < 0) attempt = 0;
  // Bounds the shift below, which would overflow as failed attempts pile up. Attempt 3 waits 8
  // times the first delay, unless the maximum is less.
  if (attempt > 16) return kBypassProbeMaxDelay;
  auto delay = kBypassProbeFirstDelay * (1LL << attempt);
  return delay > kBypassProbeMaxDelay ? std::chrono::nanoseconds(kBypassProbeMaxDelay) : delay;
}

BypassFetch OverlayAwareBypassFetch(BypassFetch relay_map,
                                    std::function<std::vector<std::string>()> overlay_relay) {
  return [relay_map = std::move(relay_map), overlay_relay = std::move(overlay_relay)](
             const base::Context& ctx) -> base::Result<std::vector<std::string>> {
    std::vector<std::string> relays;
    auto fetched = relay_map(ctx);
    if (fetched) {
      relays = std::move(*fetched);
    } else if (!base::Is(fetched.error(), ErrNoTailscaleForBypass)) {
      // Any other error fails the whole fetch without asking overlay_relay, so the source keeps
      // its present list instead of a partial one.
      return base::Fail(std::move(fetched.error()));
    }
    return detail::mergeBypassCIDRs({relays, overlay_relay()});
  };
}

TailscaleBypassSource::TailscaleBypassSource(std::vector<std::string> initial)
    : cidrs_(std::move(initial)) {}

std::vector<std::string> TailscaleBypassSource::CIDRs() const {
  std::shared_lock lock(mu_);
  return cidrs_;
}

bool TailscaleBypassSource::Succeeded() const {
  std::shared_lock lock(mu_);
  return ever_succeeded_;
}

bool TailscaleBypassSource::Apply(const base::Result<std::vector<std::string>>& fetched) {
  std::unique_lock lock(mu_);
  if (!Good(fetched)) return false;
  ever_succeeded_ = true;
  // Equal sets are no change, but the success has already been recorded above and settles the
  // delay.
  if (detail::equalStringSets(*fetched, cidrs_)) return false;
  cidrs_ = *fetched;
  return true;
}

std::chrono::nanoseconds TailscaleBypassSource::NextDelay() const {
  // Succeeded locks mu_ itself, so NextDelay must not be called with mu_ held.
  return NextBypassProbeDelay(attempt_, Succeeded());
}

std::chrono::nanoseconds TailscaleBypassSource::Refetch(
    const base::Context& ctx, const BypassFetch& fetch,
    const std::function<void(std::string_view)>& log) {
  auto fetched = fetch(ctx);
  // A result that arrives after cancellation is dropped: it is neither applied nor counted as a
  // failed attempt.
  if (ctx.Done()) return NextDelay();
  bool changed = Apply(fetched);
  if (!Good(fetched)) {
    ++attempt_;
    return NextDelay();
  }
  if (changed) {
    log(fmt::format(
        "tailscale bootstrap bypass: the relay bypass was updated ({} entries); the new set "
        "takes effect the next time the routes are reinstalled",
        fetched->size()));
  }
  attempt_ = 0;
  return NextDelay();
}

}  // namespace trelm::supervisor
