// The status counters as the dialer's DecisionCounter.
#pragma once

#include "dialer/interfaces.h"
#include "stats/counters.h"

namespace trelm::dialer {

// Passes each count straight to the shared stats::Counters and keeps no state or lock of its own,
// so the synchronisation DecisionCounter promises has to come from the counters.
class StatsCounter final : public DecisionCounter {
 public:
  explicit StatsCounter(stats::Counters& counters) : counters_(counters) {}

  void Blocked() override { counters_.Blocked(); }
  void Direct() override { counters_.Direct(); }
  void DirectFailed() override { counters_.DirectFailed(); }
  void Proxy() override { counters_.Proxy(); }
  void ProxyFailed() override { counters_.ProxyFailed(); }
  void RuleAttempt(std::string_view source, std::string_view rule) override {
    counters_.RuleAttempt(source, rule);
  }
  void RuleFailure(std::string_view source, std::string_view rule,
                   std::string_view kind) override {
    counters_.RuleFailure(source, rule, kind);
  }
  void UDPBlocked() override { counters_.UDPBlocked(); }

 private:
  // Held by reference, not owned: the counters must outlive this adapter and whoever shares it.
  stats::Counters& counters_;
};

}  // namespace trelm::dialer
