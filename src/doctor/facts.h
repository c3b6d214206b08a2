// The facts a doctor gathers before its judgement: what the configuration, the Core, the
// routing table, the fleet state and the Guardian itself said. Every source that failed is
// an error text in its own fact; a sub-fact left absent was not gathered.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "doctor/check.h"
#include "rulereview/review.h"
#include "stats/report.h"
#include "tristate/tristate.h"

namespace trelm::doctor {

struct FileFact {
  std::string ReadErr;
  bool PermissionDenied = false;
  tristate::Tristate Mode0600 = tristate::Tristate::Unknown;
};

struct GuardianRulesFact {
  std::optional<rulereview::Report> Review;
  std::string ConfigPath;
  std::string Err;
};

struct DNSFact {
  std::string State;
  bool Managed = false;
  std::string Service;
};

struct RecoveryFact {
  std::string State;
  std::string Stage;
  std::int64_t Attempt = 0;
  std::string ErrorCode;
};

struct GuardianFact {
  DNSFact DNS;
  RecoveryFact Recovery;
  std::string Desired;
};

// One contradiction between the protection state the Guardian claims and what the machine
// shows: the observed item ("dns_managed", "barrier_present", ...) and what it means.
struct DivergenceFact {
  std::string Field;
  std::string Note;
};

struct ObservedFact {
  std::vector<DivergenceFact> Divergence;
};

struct TunnelFact {
  std::string Err;
  bool Healthy = false;
  std::string Server;  // host:port
  bool UDPOnly = false;
  std::string Answer;  // "answered", "dns", "no_answer", "local" or "unknown"
  std::string AnswerErr;
};

struct TrafficFact {
  stats::Report Report;
  std::string Err;
  tristate::Tristate DirectEgress = tristate::Tristate::Unknown;
};

struct BypassRoutesFact {
  std::string Err;
  std::string Gateway;
  std::int64_t Count = 0;
  std::vector<std::string> Stale;
  bool operator==(const BypassRoutesFact&) const = default;
};

struct PendingServer {
  std::string Name;
  std::string SSH;
  std::string Code;
};

struct FleetFact {
  std::string Err;
  std::string MemberOf;
  std::string LastCode;
  bool Admin = false;
  std::int64_t Servers = 0;
  std::vector<PendingServer> Pending;
};

struct Facts {
  std::string Version;
  std::string ConfigPath;
  FileFact Config;
  std::optional<config::Config> Parsed;
  std::string ParseErr;
  GuardianRulesFact GuardianRules;
  std::optional<rulereview::Report> RuleReview;
  std::optional<Check> Probe;
  std::vector<Check> Service;
  std::string StatusSocketErr;
  bool Darwin = false;
  std::optional<GuardianFact> Guardian;
  // Absent when the machine was not observed.
  std::optional<ObservedFact> Observed;
  std::vector<Check> Platform;
  std::optional<TrafficFact> Traffic;
  std::optional<TunnelFact> Tunnel;
  std::optional<BypassRoutesFact> BypassRoutes;
  std::optional<FleetFact> Fleet;
};

}  // namespace trelm::doctor
