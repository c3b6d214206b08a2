// The Guardian's status document and the small replies that share its reading rules, as the
// application reads them: keys are the snake_case field names, unknown keys are ignored, null
// counts as missing, a required key missing or any value of the wrong type makes the whole
// document unreadable. The rest of the application reads these values, never the JSON.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace trelm::menu {

enum class RuleKind { direct, proxy };

// direct, then proxy.
const std::vector<RuleKind>& allRuleKinds();
std::string_view ruleKindText(RuleKind kind);

struct FailingRule {
  RuleKind kind = RuleKind::direct;
  std::string rule;
  std::int64_t attempts = 0;
  std::int64_t failures = 0;
  bool operator==(const FailingRule&) const = default;
};

// An application whose connections still leave outside the tunnel.
struct BypassingApp {
  std::string name;
  std::optional<std::string> bundle;
  std::int64_t connections = 0;
  std::optional<std::int64_t> outsideSince;  // seconds since 1970
  std::optional<std::int64_t> uid;
  bool operator==(const BypassingApp&) const = default;
};

struct RuleHit {
  std::string kind;
  std::string rule;
  std::int64_t attempts = 0;
  std::optional<std::int64_t> total;
  bool operator==(const RuleHit&) const = default;
};

// The Core's live facts inside "core".
struct CoreRuntime {
  std::optional<bool> reachable;
  std::optional<bool> tunnelHealthy;
  std::optional<std::int64_t> latencyMS;
  std::optional<std::string> server;
  std::optional<std::string> transport;
  std::optional<std::string> udpMode;
  std::optional<std::string> udpTransport;
  std::optional<std::string> dnsUpstream;
  std::vector<FailingRule> failingRules;
  std::vector<std::string> bypassingApps;
  std::int64_t settlingConnections = 0;
  std::vector<BypassingApp> bypassingAppDetails;
  std::vector<std::int64_t> latencyRecentMS;
  std::optional<std::int64_t> proxyConns;
  std::optional<std::int64_t> directConns;
  std::vector<RuleHit> ruleHits;
  bool ruleHistoryUsable = false;
  std::optional<std::int64_t> bytesUp;
  std::optional<std::int64_t> bytesDown;
  bool operator==(const CoreRuntime&) const = default;
};

struct MaintenanceHold {
  std::optional<std::string> reason;
  std::optional<std::string> expiresAt;  // RFC 3339, parsed where it is shown
  bool operator==(const MaintenanceHold&) const = default;
};

// One network path recovery of the Guardian; time stamps stay text.
struct RecoverySnapshot {
  std::string recoveryID;
  std::string state;
  std::string stage;
  std::string reason;
  std::optional<std::string> generation;
  std::optional<std::string> lastErrorCode;
  std::optional<std::string> detail;
  std::int64_t attempt = 0;
  std::string startedAt;
  std::string updatedAt;
  bool operator==(const RecoverySnapshot&) const = default;
};

struct TunnelDown {
  std::optional<std::string> since;
  std::optional<std::string> server;
  std::optional<std::string> cause;
  std::optional<std::string> fleetAdmin;
  bool operator==(const TunnelDown&) const = default;
};

struct AutoSwitchEvent {
  std::optional<std::string> at;
  std::optional<std::string> from;
  std::optional<std::string> to;
  std::optional<std::string> cause;
  bool operator==(const AutoSwitchEvent&) const = default;
};

// The reply of the Guardian's update check; every key is required.
struct UpdateCheck {
  std::string current;
  std::string latest;
  bool available = false;
  bool verified = false;
  bool operator==(const UpdateCheck&) const = default;
};

struct GuardianStatus {
  std::string desired;
  std::string phase;
  std::string protectionState;
  std::optional<std::string> display;
  std::optional<std::string> lastError;
  std::optional<RecoverySnapshot> recovery;
  std::optional<std::string> dnsState;
  std::optional<bool> dnsManaged;
  std::optional<std::string> dnsService;
  std::optional<std::vector<std::string>> dnsServers;
  std::optional<std::string> coreVersion;
  std::optional<std::string> guardianVersion;
  std::optional<std::string> runtimeVersion;
  std::optional<CoreRuntime> core;
  std::optional<std::vector<std::string>> capabilities;
  std::optional<MaintenanceHold> maintenanceHold;
  std::optional<std::uint64_t> statusGeneration;
  std::optional<TunnelDown> tunnelDown;
  std::optional<AutoSwitchEvent> lastAutoSwitch;

  // True when "capabilities" lists the word.
  bool hasCapability(std::string_view word) const;
  bool operator==(const GuardianStatus&) const = default;
};

// Each reads one whole JSON document or fails naming the first value it refused
// ("core.latency_ms: want an integer, found string").
base::Result<GuardianStatus> readGuardianStatus(std::string_view body);
base::Result<RecoverySnapshot> readRecoverySnapshot(std::string_view body);
base::Result<UpdateCheck> readUpdateCheck(std::string_view body);

}  // namespace trelm::menu
