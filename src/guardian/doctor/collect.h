// The facts the Guardian's doctor gathers as root: the configuration as the daemon reads it,
// a probe of the main server made by the Core outside the tunnel, the tunnel's health, the
// Core's bypass routes held against the routing table, the Guardian service, the Core's
// control socket, the Guardian's DNS and recovery state, and the Core's traffic counters with
// the direct way out.
// The whole collection has one 10 s budget and every step a bound of its own inside it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "doctor/facts.h"
#include "guardianapi/status.h"

namespace trelm::guardian {

inline constexpr auto kDoctorBudget = std::chrono::seconds(10);

struct ProbeOutcome {
  bool Reachable = false;
  std::int64_t RTTMS = 0;
  std::string Error;
  std::string ErrorCode;
};

using ProbeFunc = std::function<base::Result<ProbeOutcome>(const base::Context&, const std::string& host,
                                                           std::int64_t port)>;

// The collection's budget and each step's own bound inside it: a step that hangs leaves the
// others their time.
struct DoctorBounds {
  base::Duration budget = kDoctorBudget;
  base::Duration probe = std::chrono::seconds(4);
  base::Duration core_read = std::chrono::seconds(3);
  base::Duration command = std::chrono::seconds(3);
  base::Duration dial = std::chrono::milliseconds(500);
};

// What one collection asks of the world; a caller leaves out what it does not need.
struct DoctorCollectorDeps {
  ProbeFunc probe;
  std::function<std::vector<doctor::Check>(const base::Context&)> platform;
  std::function<std::vector<doctor::Check>(const base::Context&)> service;
  std::function<base::Status(const base::Context&, const std::string& socket)> dial;
  std::function<tristate::Tristate(const base::Context&)> direct_egress;
  std::function<base::Result<bool>(const base::Context&)> tunnel_healthy;
  std::function<doctor::BypassRoutesFact(const base::Context&)> bypass_routes;
  // The fleet state of this Mac; nothing for a Mac without a fleet role.
  std::function<std::optional<doctor::FleetFact>(const std::string& config_path)> fleet;
  std::string sock;  // the Core's control socket; empty means the default
  DoctorBounds bounds;

  std::string SockPath() const;
};

// Never fails: every failure becomes an error text inside a fact.
doctor::Facts CollectDoctorFactsWith(const base::Context& ctx, const std::string& config_path,
                                     const guardianapi::Status& status, const DoctorCollectorDeps& deps);

// The live dependencies on the Core socket (the default when empty).
DoctorCollectorDeps LiveDoctorDeps(const std::string& socket);

doctor::Facts CollectDoctorFacts(const base::Context& ctx, const std::string& config_path,
                                 const guardianapi::Status& status);

// "probe": ok with the connect time, fail with the Core's reason, warn when not probed.
doctor::Check DoctorProbeCheck(const base::Context& ctx, const std::string& link, const ProbeFunc& probe);

// Each address dialled at most once per collection; a failure is remembered too.
ProbeFunc OnceProbeOutcome(ProbeFunc probe);

}  // namespace trelm::guardian
