// Test support: the capture of a Core on a routing table played by a map, with one platform
// for the whole test as in a run, so that tests of what else adds routes through the capture's
// record can start and stop a capture.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/log.h"
#include "base/strings.h"
#include "supervisor/bypass/bypass_ledger.h"
#include "supervisor/capture/fake_routes.h"
#include "supervisor/capture/platform_darwin.h"

namespace trelm::supervisor {

class HijackTest : public testing::Test {
 protected:
  // One platform for the whole test, as in a run: its copies share the capture record.
  DarwinPlatform& Platform() {
    if (!platform_) platform_.emplace(System());
    return *platform_;
  }

  DarwinSystem System() {
    return DarwinSystem{
        .defaultRoute = [this]() -> base::Result<hostnet::DefaultRoute> {
          if (gateway_.empty()) return base::Fail(base::Error("exit status 1"));
          return hostnet::DefaultRoute{gateway_, "en0"};
        },
        .defaultGateway6 = []() -> base::Result<std::string> {
          return base::Fail(base::Error("no IPv6 default route"));
        },
        .route = routes_.Runner(),
        .routeQuiet = [this](const RouteArgs& args) {
          // Long route lists are applied from several threads at once.
          {
            std::lock_guard lock(recorded_mu_);
            quiet_.push_back(base::JoinStrings(args, " "));
          }
          (void)routes_.Runner()(args);
          return base::Ok();
        },
        .runCmd = [this](const std::string& program, const RouteArgs& args) {
          std::lock_guard lock(recorded_mu_);
          commands_.push_back(program + " " + base::JoinStrings(args, " "));
          return base::Ok();
        },
        .runCmdQuiet = [this](const std::string& program, const RouteArgs& args) {
          std::lock_guard lock(recorded_mu_);
          commands_.push_back(program + " " + base::JoinStrings(args, " "));
          return base::Ok();
        },
        .ipv6HostEnabled = [this]() -> base::Result<bool> { return ipv6_; },
        .handoff = [this] { return handoff_; },
        .lookupRoute = [this](const std::string& destination,
                              bool) -> base::Result<hostnet::RouteSelection> {
          auto found = lookups_.find(destination);
          if (found == lookups_.end()) return hostnet::RouteSelection{gateway_, "en0", false};
          return found->second;
        },
        .ledgerPath = ledger_.path(),
        .routeRecordPath = dir_.path() + "/capture-routes.json",
    };
  }

  detail::tunHandle Tun() { return {.Name = "utun5", .Addr = "10.8.0.1/24", .MTU = 1500}; }

  base::TempDir dir_;
  detail::bypassLedger ledger_{dir_.path() + "/bypass-routes.json"};
  detail::FakeRoutes routes_;
  std::mutex recorded_mu_;
  std::vector<std::string> quiet_;
  std::vector<std::string> commands_;
  std::string gateway_ = "192.168.1.1";
  std::string handoff_;
  base::Result<bool> ipv6_ = false;
  std::map<std::string, hostnet::RouteSelection> lookups_;  // else via the gateway on en0
  std::optional<DarwinPlatform> platform_;
  base::LogCapture log_;
};

}  // namespace trelm::supervisor
