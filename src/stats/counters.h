// The Core's live traffic counters, written concurrently by the dialer (decisions, dial
// failures, per-rule outcomes) and the packet engine (open relays, bytes) on every
// connection. The plain counters are single lock-free atomic additions; only the per-rule
// map takes a lock, and allocates only for a new (source, rule) key.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "stats/rule_outcome.h"
#include "stats/snapshot.h"

namespace trelm::stats {

// Bounds the rule map's memory and the cost of every snapshot.
inline constexpr int kMaxTrackedRules = 256;

class Counters {
 public:
  Counters() = default;
  Counters(const Counters&) = delete;
  Counters& operator=(const Counters&) = delete;

  // Decision counting, called by the dialer.
  void Blocked() { blocked_.fetch_add(1, std::memory_order_relaxed); }
  void Direct() { direct_.fetch_add(1, std::memory_order_relaxed); }
  void DirectFailed() { direct_fail_.fetch_add(1, std::memory_order_relaxed); }
  void Proxy() { proxy_.fetch_add(1, std::memory_order_relaxed); }
  void ProxyFailed() { proxy_fail_.fetch_add(1, std::memory_order_relaxed); }
  void UDPBlocked() { udp_blk_.fetch_add(1, std::memory_order_relaxed); }
  // An empty source counts nothing, not even Decisions. A new key beyond the limit of
  // kMaxTrackedRules is dropped silently and only sets RuleTrackingOverflowed.
  void RuleAttempt(std::string_view source, std::string_view rule);
  // A failure never counts towards Decisions; an empty kind is not counted by kind.
  void RuleFailure(std::string_view source, std::string_view rule, std::string_view kind);

  // Relay counting, called by the packet engine.
  void ConnOpen() { active_.fetch_add(1, std::memory_order_relaxed); }
  void ConnClose() { active_.fetch_sub(1, std::memory_order_relaxed); }
  void AddUp(std::int64_t n) {
    up_.fetch_add(n, std::memory_order_relaxed);
    BytesCounted();
  }
  void AddDown(std::int64_t n) {
    down_.fetch_add(n, std::memory_order_relaxed);
    BytesCounted();
  }
  // Runs `wake` once, on the thread that counts them, when bytes are next counted: for a
  // reader that stops looking while the totals stand still. A later call replaces a wake
  // still waiting. Costs the counting one relaxed load while none waits.
  void WakeOnBytes(std::function<void()> wake) const;

  // Each counter is loaded atomically, but not all together: updates running meanwhile
  // may show in some fields and not in others.
  stats::Snapshot Snapshot() const;
  // RuleAttempt calls with a non-empty source, tracked key or not.
  std::int64_t Decisions() const { return decisions_.load(std::memory_order_relaxed); }
  bool RuleTrackingOverflowed() const { return rule_overflow_.load(std::memory_order_relaxed); }
  int TrackedRuleLimit() const { return kMaxTrackedRules; }

 private:
  // Orders (source, rule) keys byte-wise and lets views look up owned keys without
  // allocating.
  struct RuleKeyLess {
    using is_transparent = void;
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const {
      return std::pair<std::string_view, std::string_view>(a.first, a.second) <
             std::pair<std::string_view, std::string_view>(b.first, b.second);
    }
  };
  using RuleKey = std::pair<std::string, std::string>;

  void Bump(std::string_view source, std::string_view rule, bool failed, std::string_view kind);
  void BytesCounted() const {
    if (bytes_wake_armed_.load(std::memory_order_relaxed)) FireBytesWake();
  }
  void FireBytesWake() const;

  std::atomic<std::int64_t> active_{0};
  std::atomic<std::int64_t> proxy_{0};
  std::atomic<std::int64_t> direct_{0};
  std::atomic<std::int64_t> blocked_{0};
  std::atomic<std::int64_t> udp_blk_{0};
  std::atomic<std::int64_t> up_{0};
  std::atomic<std::int64_t> down_{0};
  std::atomic<std::int64_t> direct_fail_{0};
  std::atomic<std::int64_t> proxy_fail_{0};
  // A reader's wake, not a count: set through a const view of the counters.
  mutable std::atomic<bool> bytes_wake_armed_{false};
  mutable std::mutex wake_mu_;  // guards bytes_wake_
  mutable std::function<void()> bytes_wake_;
  mutable std::mutex rule_mu_;  // guards rules_
  std::map<RuleKey, RuleOutcome, RuleKeyLess> rules_;
  std::atomic<std::int64_t> decisions_{0};
  std::atomic<bool> rule_overflow_{false};
};

}  // namespace trelm::stats
