/*
 * Keeps the per-rule outcomes, the one-shot wake on counted bytes and the copying of the counters
 * into a snapshot. Attempts and failures both go through Bump, which finds or creates the rule's
 * entry under rule_mu_; Snapshot takes that lock only to copy the map. The wake has its own lock,
 * so arming it does not hold up rule tracking.
 */
#include "stats/counters.h"

namespace trelm::stats {

void Counters::RuleAttempt(std::string_view source, std::string_view rule) {
  Bump(source, rule, /*failed=*/false, {});
}

void Counters::RuleFailure(std::string_view source, std::string_view rule, std::string_view kind) {
  Bump(source, rule, /*failed=*/true, kind);
}

void Counters::Bump(std::string_view source, std::string_view rule, bool failed,
                    std::string_view kind) {
  if (source.empty()) return;
  // Counted before the lookup, so an attempt dropped at the limit is still a decision.
  if (!failed) decisions_.fetch_add(1, std::memory_order_relaxed);
  const std::pair<std::string_view, std::string_view> key(source, rule);
  std::lock_guard lock(rule_mu_);
  // Gives either the matching entry or the place to insert a new one. As the result is never below
  // the key, a key that is not less than it must be equal.
  auto it = rules_.lower_bound(key);
  if (it == rules_.end() || RuleKeyLess()(key, it->first)) {
    // Known keys go on counting at the limit; only a 257th distinct key is turned away.
    if (rules_.size() >= static_cast<std::size_t>(kMaxTrackedRules)) {
      rule_overflow_.store(true, std::memory_order_relaxed);
      return;
    }
    it = rules_.emplace_hint(it, RuleKey(source, rule),
                             RuleOutcome{.Source = std::string(source), .Rule = std::string(rule)});
  }
  RuleOutcome& outcome = it->second;
  if (!failed) {
    ++outcome.Attempts;
    return;
  }
  ++outcome.Failures;
  if (kind.empty()) return;
  auto counted = outcome.FailureKinds.find(kind);
  if (counted == outcome.FailureKinds.end()) {
    outcome.FailureKinds.emplace(std::string(kind), 1);
  } else {
    ++counted->second;
  }
}

void Counters::WakeOnBytes(std::function<void()> wake) const {
  std::lock_guard lock(wake_mu_);
  bytes_wake_ = std::move(wake);
  bytes_wake_armed_.store(true);
}

void Counters::FireBytesWake() const {
  std::function<void()> wake;
  {
    std::lock_guard lock(wake_mu_);
    // Several threads may see the flag raised and arrive here; the exchange lets one through, so
    // the wake runs once.
    if (!bytes_wake_armed_.exchange(false)) return;
    wake = std::move(bytes_wake_);
    bytes_wake_ = nullptr;
  }
  // Called with the lock released, so the wake may itself call WakeOnBytes without a deadlock.
  wake();
}

stats::Snapshot Counters::Snapshot() const {
  stats::Snapshot snapshot;
  snapshot.Active = active_.load(std::memory_order_relaxed);
  snapshot.Proxy = proxy_.load(std::memory_order_relaxed);
  snapshot.Direct = direct_.load(std::memory_order_relaxed);
  snapshot.Blocked = blocked_.load(std::memory_order_relaxed);
  snapshot.UDPBlocked = udp_blk_.load(std::memory_order_relaxed);
  snapshot.BytesUp = up_.load(std::memory_order_relaxed);
  snapshot.BytesDown = down_.load(std::memory_order_relaxed);
  snapshot.DirectFailed = direct_fail_.load(std::memory_order_relaxed);
  snapshot.ProxyFailed = proxy_fail_.load(std::memory_order_relaxed);
  std::lock_guard lock(rule_mu_);
  snapshot.Rules.reserve(rules_.size());
  // The map is ordered by (source, rule) byte-wise already.
  for (const auto& [key, outcome] : rules_) snapshot.Rules.push_back(outcome);
  return snapshot;
}

}  // namespace trelm::stats
