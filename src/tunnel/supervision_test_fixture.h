// Test fixture: a Tunnel on a manual clock with in-memory children and a scripted health
// check, plus access to the supervision's wake-up state so a test moves time only once the
// loop has acted on the last event.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "tunnel/fake_runner_testing.h"
#include "tunnel/tunnel.h"

namespace trelm::tunnel {

namespace detail {
struct TunnelInternals {
  static std::uint64_t Settled(Tunnel& t) {
    std::lock_guard lock(t.signals_->mu);
    return t.signals_->settled;
  }
  static bool WaitSettledAfter(Tunnel& t, std::uint64_t mark) {
    std::unique_lock lock(t.signals_->mu);
    return t.signals_->settled_cv.wait_for(lock, std::chrono::seconds(5),
                                           [&] { return t.signals_->settled > mark; });
  }
  static std::uint64_t Nudges(Tunnel& t) {
    std::lock_guard lock(t.signals_->mu);
    return t.signals_->nudges;
  }
  static std::int64_t LastFail(Tunnel& t) { return t.last_fail_.load(); }
  static std::int64_t LastAlive(Tunnel& t) { return t.last_alive_.load(); }
};
}  // namespace detail

// Waits (bounded, in real time) until pred holds.
template <typename Pred>
bool Eventually(Pred pred) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class SupervisionTest : public ::testing::Test {
 protected:
  using TimePoint = base::Clock::TimePoint;
  static constexpr auto kTick = std::chrono::milliseconds(200);
  static constexpr std::int64_t kLatency = 20;

  void SetUp() override {
    tunnel = New(TunnelOptions{
        .socks_addr = "127.0.0.1:1080",
        .factory = [this](const std::string& addr) -> base::Result<std::shared_ptr<Runner>> {
          std::lock_guard lock(mu);
          EXPECT_EQ(addr, "127.0.0.1:1080");
          started_at.push_back(clock.Now());
          if (factory_error) return base::Fail(*factory_error);
          runners.push_back(std::make_shared<FakeRunner>());
          return runners.back();
        },
        .health = [this](const std::string&) -> base::Result<std::int64_t> {
          if (during_probe) during_probe();
          std::unique_lock lock(mu);
          probed_at.push_back(clock.Now());
          if (script.empty()) return healthy ? base::Result<std::int64_t>(kLatency) : Failed();
          auto next = script.front();
          script.pop_front();
          return next;
        },
        .clock = &clock});
  }

  base::Result<std::int64_t> Failed() {
    return base::Fail(base::Errorf("probe {} failed", probed_at.size()));
  }

  std::uint64_t Mark() { return detail::TunnelInternals::Settled(*tunnel); }
  void Settle(std::uint64_t mark) {
    ASSERT_TRUE(detail::TunnelInternals::WaitSettledAfter(*tunnel, mark));
  }
  // Moves time by d, which must wake the loop, and waits until it waits again.
  void Step(base::Duration d) {
    const auto mark = Mark();
    clock.Advance(d);
    Settle(mark);
  }
  void StartTunnel() {
    const auto mark = Mark();
    tunnel->Start();
    Settle(mark);
  }
  // Started and up after the first start-up probe; returns the time of that probe.
  TimePoint ComeUp() {
    StartTunnel();
    Step(kTick);
    EXPECT_TRUE(tunnel->Healthy());
    return clock.Now();
  }
  std::size_t Probes() {
    std::lock_guard lock(mu);
    return probed_at.size();
  }
  TimePoint LastProbe() {
    std::lock_guard lock(mu);
    return probed_at.back();
  }
  std::size_t Starts() {
    std::lock_guard lock(mu);
    return started_at.size();
  }
  TimePoint LastStart() {
    std::lock_guard lock(mu);
    return started_at.back();
  }
  std::shared_ptr<FakeRunner> Child(std::size_t i) {
    std::lock_guard lock(mu);
    return runners.at(i);
  }
  void Script(std::vector<base::Result<std::int64_t>> results) {
    std::lock_guard lock(mu);
    script.insert(script.end(), results.begin(), results.end());
  }
  void SetHealthy(bool h) {
    std::lock_guard lock(mu);
    healthy = h;
  }
  // Waits for the run to end and the back-off wait to begin.
  void AwaitBackOff(int restarts) {
    ASSERT_TRUE(Eventually([&] { return tunnel->Stats().Restarts == restarts; }));
    ASSERT_TRUE(clock.WaitForPending(1));
  }

  base::ManualClock clock;
  std::mutex mu;
  std::vector<std::shared_ptr<FakeRunner>> runners;
  std::vector<TimePoint> started_at;
  std::vector<TimePoint> probed_at;
  std::optional<base::Error> factory_error;
  std::deque<base::Result<std::int64_t>> script;
  bool healthy = true;
  // Runs at the start of every probe, on the supervision thread; set while stopped or up.
  std::function<void()> during_probe;
  std::shared_ptr<Tunnel> tunnel;
};

}  // namespace trelm::tunnel
