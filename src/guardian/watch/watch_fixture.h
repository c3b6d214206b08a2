// A tunnel watch on fake Core functions, a real configuration file and a manual clock.
#pragma once

#include <map>
#include <mutex>
#include <set>

#include <gtest/gtest.h>

#include "base/file.h"
#include "guardian/watch/tunnel_watch.h"
#include "setup/servers.h"

namespace trelm::guardian::testing_watch {

using namespace std::chrono_literals;
using tristate::Tristate;

// Only the host varies between links, so two servers made here differ in nothing else that a test
// has to account for.
inline std::string Trojan(const std::string& host) { return "trojan://pw@" + host + ":443"; }

// Servers a..g at a.example .. g.example, the first one current.
inline std::string Servers(const std::vector<std::string>& names, const std::string& current) {
  // Nothing checks that current is one of names, so a test can also write a list whose current
  // entry does not exist.
  std::string text = "servers:\n";
  for (const std::string& name : names) text += "    - name: " + name + "\n      link: " + Trojan(name + ".example") + "\n";
  return text + "current: " + current + "\n";
}

// The tag sits one level down as a cause, so code under test finds it only by searching the cause
// chain, not by looking at the outer error.
inline base::Status Tagged(const base::Sentinel& tag) {
  base::Error err("switching failed for the test");
  err.WithCause(base::Error(tag));
  return base::Fail(std::move(err));
}

// A watch on fake Core functions and a manual clock; each Check() is one 10 s tick.
class WatchFixture : public ::testing::Test {
 protected:
  // Both paths must be set before Put writes to config_. No settings file is written here, so none
  // exists until a test calls AutoSwitch.
  WatchFixture() {
    config_ = dir_.Join("config.yaml");
    settings_ = dir_.Join("settings.json");
    Put(Servers({"a", "b", "c"}, "a"));
  }

  // A failed ASSERT leaves only this helper, not the calling test, which runs on with the old
  // file.
  void Put(const std::string& text) { ASSERT_TRUE(base::WriteFileAtomic(config_, text).has_value()); }
  void AutoSwitch(bool on) {
    ASSERT_TRUE(base::WriteFileAtomic(settings_, on ? R"({"servers_auto_switch":true})" : "{}").has_value());
  }
  // Reads the file afresh on each call and needs a configuration that parses, since the result is
  // dereferenced unchecked.
  std::string Current() const { return setup::ListServers(config_)->current; }

  // The callbacks capture this, so a field changed after the watch is built takes effect on their
  // next call.
  TunnelWatchDeps Deps() {
    return TunnelWatchDeps{
        .ConfigPath = config_,
        .SettingsPath = settings_,
        .Desired = [this] { return desired_; },
        .TunnelHealthy = [this](const base::Context&) -> base::Result<bool> {
          ++health_checks_;
          // Queued answers are used up first, then health_ answers for good: with {true} queued
          // and health_ false, the first check says true and later ones false.
          if (!health_queue_.empty()) {
            auto next = health_queue_.front();
            health_queue_.erase(health_queue_.begin());
            return next;
          }
          return health_;
        },
        .Probe = [this](const base::Context&, const std::string& host,
                        std::int64_t) -> base::Result<coreapi::ProbeResult> {
          // The lock lets probes run on several threads. on_probe_ is called while it is held, so
          // the hook must not lock probe_mu_ itself.
          std::lock_guard lock(probe_mu_);
          probed_.insert(host);
          if (on_probe_) on_probe_();
          auto found = probes_.find(host);
          // A host without an entry is a probe that failed to run, which differs from
          // Answer(false), a probe that ran and found the server unreachable.
          if (found == probes_.end()) return base::Fail(base::Error("probe failed"));
          return found->second;
        },
        .DirectEgress = [this](const base::Context&) { return egress_; },
        .Switch = [this](const std::string& name, const std::string& link, const std::string&) -> base::Status {
          // Current() is read at the moment of the switch, so the record shows whether the
          // configuration file had already been changed by then.
          switched_.push_back(name + " " + link + " current=" + Current());
          // This applies even when the queued result below is a failure, so a test can change the
          // desired state in the middle of a failing switch.
          if (desired_after_switch_) desired_ = *desired_after_switch_;
          if (switch_results_.empty()) return base::Ok();
          auto next = switch_results_.front();
          switch_results_.erase(switch_results_.begin());
          return next;
        },
        .Runtime = [this](const base::Context&) -> base::Result<coreapi::RuntimeState> { return runtime_; },
        .FleetAdminOf = [](const std::string& name) { return name == "a" ? "admin@fleet" : ""; },
        .Clock = &clock_,
        .SwitchFlag = &flag_,
        .EditLock = lock_,
    };
  }

  TunnelWatch& Watch() {
    // The watch is built on first use, so initial_move_ must be set before the first Watch() or
    // Check(); setting it later has no effect.
    if (!watch_) watch_.emplace(Deps(), initial_move_);
    return *watch_;
  }
  // One tick, then the clock moves to the next.
  void Check() {
    // The clock advances after the tick, so the first tick sees the starting time and assertions
    // after Check() run at the time of the next one.
    Watch().Tick(base::WithClock(base::Context::Background(), clock_));
    clock_.Advance(kTunnelWatchEvery);
  }
  std::string Cause() const {
    // Reads watch_ directly, so Watch() or Check() must have run first.
    auto down = watch_->CurrentDown();
    return down ? down->Cause : "<healthy>";
  }
  static coreapi::ProbeResult Answer(bool reachable, std::string code = "") {
    return coreapi::ProbeResult{.Reachable = reachable, .ErrorCode = std::move(code)};
  }

  base::TempDir dir_;
  std::string config_, settings_;
  base::ManualClock clock_;
  SwitchInFlight flag_;
  ConfigEditLock lock_;
  std::string desired_ = "on";
  std::optional<std::string> desired_after_switch_;
  base::Result<bool> health_ = false;
  std::vector<base::Result<bool>> health_queue_;
  int health_checks_ = 0;
  std::mutex probe_mu_;
  std::map<std::string, coreapi::ProbeResult> probes_;
  std::set<std::string> probed_;
  std::function<void()> on_probe_;
  Tristate egress_ = Tristate::True;
  std::vector<base::Status> switch_results_;
  std::vector<std::string> switched_;
  base::Result<coreapi::RuntimeState> runtime_ = coreapi::RuntimeState{};
  SwitchToken held_;
  std::optional<ServerAddressMove> initial_move_;
  // Declared last so that it is destroyed first, while the fields its callbacks reach through this
  // are still alive.
  std::optional<TunnelWatch> watch_;
};

}  // namespace trelm::guardian::testing_watch
