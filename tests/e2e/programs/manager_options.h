// The protection manager's parts as the Guardian wires them, for the drivers that run one
// Guardian's manager as a process of their own: the state store at its default paths, the real
// health check, barrier and DNS takeover, and a barrier that blocks IPv6. Each driver adds the
// rest of its wiring.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "guardian/barrier/barrier.h"
#include "guardian/dns/dns_manager.h"
#include "guardian/manager/manager.h"
#include "guardian/process/health.h"
#include "guardian/process/runner.h"
#include "guardian/store/store.h"

inline trelm::guardian::ManagerOptions RealManagerOptions(std::shared_ptr<trelm::guardian::CoreRunner> runner,
                                                          std::string core_version) {
  namespace guardian = trelm::guardian;
  guardian::ManagerOptions options;
  options.Store = std::make_shared<guardian::Store>(guardian::DefaultPaths());
  options.Runner = std::move(runner);
  options.Health = std::make_shared<guardian::HealthChecker>();
  options.Barrier = guardian::NewBarrier();
  options.DNS = guardian::NewPlatformDNSManager("");
  options.CoreVersion = std::move(core_version);
  options.BarrierContext = guardian::BarrierContext{.BlockIPv6 = true};
  return options;
}
