// The status document: the one record through which the Guardian tells every other process
// what protection is doing. The menu-bar application reads its JSON directly, so the wire
// form (key order, omissions, null lists, time texts) is kept exactly.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_value.h"
#include "base/time_text.h"

namespace trelm::guardianapi {

inline constexpr std::int64_t kStatusSchemaVersion = 1;

// Whether the user wants protection on: "on" or "off".
bool ValidDesiredState(std::string_view desired);

// Phases of a protection change or update transaction.
inline constexpr std::string_view kPhaseIdle = "idle";
inline constexpr std::string_view kPhasePrepared = "prepared";
inline constexpr std::string_view kPhaseBarrierActive = "barrier_active";
inline constexpr std::string_view kPhaseActivating = "activating";
inline constexpr std::string_view kPhaseCommitted = "committed";
inline constexpr std::string_view kPhaseRollingBack = "rolling_back";
inline constexpr std::string_view kPhaseRolledBack = "rolled_back";
inline constexpr std::string_view kPhaseNeedsAttention = "needs_attention";

bool ValidPhase(std::string_view phase);

// The failure code of a Core that did not hand its utun device to the Guardian: without the
// device held, a crash of that Core could let packets out before the barrier is in, so it is
// never published as protection.
inline constexpr std::string_view kCodeCoreDeviceHandoverFailed = "core_device_handover_failed";
bool TerminalPhase(std::string_view phase);
// The phases in which a client shows that an update is under way, in this order.
const std::vector<std::string_view>& UpdatingPhases();

// One network path recovery, as the Guardian publishes it (always redacted).
struct RecoverySnapshot {
  std::string RecoveryID;
  std::string State = "idle";
  std::string Stage = "idle";
  std::string Reason;
  std::string Generation;
  std::string LastErrorCode;
  std::string Detail;
  std::int64_t Attempt = 0;
  base::ZonedTime StartedAt{base::ZeroTime()};
  base::ZonedTime UpdatedAt{base::ZeroTime()};

  bool operator==(const RecoverySnapshot&) const = default;
};

// True for exactly the twelve failure codes a published recovery may carry.
bool StablePathRecoveryCode(std::string_view code);

// Clears the free-text detail and every failure code outside the published set; a failed
// recovery left without a code reads "recovery_failed".
RecoverySnapshot RedactRecoverySnapshot(RecoverySnapshot snapshot);

struct RuleHit {
  std::string Kind;
  std::string Rule;
  std::int64_t Attempts = 0;
  std::int64_t Total = 0;
  bool operator==(const RuleHit&) const = default;
};

struct FailingRule {
  std::string Kind;
  std::string Rule;
  std::int64_t Attempts = 0;
  std::int64_t Failures = 0;
  bool operator==(const FailingRule&) const = default;
};

struct BypassingApp {
  std::string Name;
  std::string Bundle;
  std::int64_t Connections = 0;
  std::int64_t OutsideSince = 0;
  std::optional<std::int64_t> UID;
  bool operator==(const BypassingApp&) const = default;
};

// The Core's live facts as the Guardian read them from its control socket.
struct CoreRuntime {
  bool Reachable = false;
  bool TunnelHealthy = false;
  bool RoutesInstalled = false;
  bool DNSListening = false;
  bool UDPRequired = false;
  bool UDPReady = false;
  std::int64_t LatencyMS = 0;
  std::vector<std::int64_t> LatencyRecentMS;
  std::int64_t ProxyConns = 0;
  std::int64_t DirectConns = 0;
  std::vector<RuleHit> RuleHits;
  bool RuleHistoryUsable = false;
  std::int64_t BytesUp = 0;
  std::int64_t BytesDown = 0;
  std::string Server;
  std::string Transport;
  std::string UDPMode;
  std::string UDPTransport;
  std::string DNSUpstream;
  std::vector<FailingRule> FailingRules;
  std::vector<std::string> BypassingApps;
  std::int64_t SettlingConnections = 0;
  std::vector<BypassingApp> BypassingAppDetails;

  bool operator==(const CoreRuntime&) const = default;
};

struct ReconcileCoreScan {
  bool Measured = false;
  std::int64_t Cores = 0;
  std::string Reason;
  bool operator==(const ReconcileCoreScan&) const = default;
};

struct ReconcileExecution {
  std::string Action;
  std::string Outcome;
  std::string Error;
  bool operator==(const ReconcileExecution&) const = default;
};

// One reconcile round. The execution record is shared between a report and its clones:
// it is written once, when the round ends, and never changed afterwards.
struct ReconcileReport {
  base::ZonedTime At{base::ZeroTime()};
  std::vector<std::string> Actions;
  std::string Held;
  std::int64_t UnchangedRounds = 0;
  std::vector<std::string> Unobservable;
  ReconcileCoreScan CoreScan;
  std::shared_ptr<const ReconcileExecution> Executed;

  bool operator==(const ReconcileReport& other) const;
};

// A copy whose lists are its own; the execution record stays shared.
std::optional<ReconcileReport> Clone(const std::optional<ReconcileReport>& report);

struct MaintenanceHoldStatus {
  std::string Reason;
  base::ZonedTime ExpiresAt{base::ZeroTime()};
  bool operator==(const MaintenanceHoldStatus&) const = default;
};

struct TunnelDown {
  std::string Since;  // UTC text
  std::string Server;
  std::string Cause;
  std::string FleetAdmin;
  bool operator==(const TunnelDown&) const = default;
};

struct AutoSwitchEvent {
  std::string At;  // UTC text
  std::string From;
  std::string To;
  std::string Cause;
  bool operator==(const AutoSwitchEvent&) const = default;
};

struct Status {
  std::int64_t SchemaVersion = kStatusSchemaVersion;
  std::uint64_t StatusGeneration = 0;
  std::string Desired = "off";
  std::string DesiredChangedBy;
  std::string DesiredChangedAt;  // UTC text
  std::string Phase{kPhaseIdle};
  std::int64_t CorePID = 0;
  std::string CoreVersion;
  std::string ProtectionState = "off";
  std::string Display;
  std::string NetworkGeneration;
  RecoverySnapshot Recovery;
  std::string LastError;
  std::string GuardianVersion;
  std::string RuntimeVersion;
  std::string DNSState;
  bool DNSManaged = false;
  std::string DNSService;
  std::vector<std::string> DNSServers;
  std::optional<CoreRuntime> Core;
  std::vector<std::string> Capabilities;
  std::optional<ReconcileReport> Reconcile;
  std::optional<MaintenanceHoldStatus> MaintenanceHold;
  std::optional<TunnelDown> TunnelDownInfo;
  std::optional<AutoSwitchEvent> LastAutoSwitch;

  // Raised each time the Guardian records a new last_error; never on the wire.
  std::uint64_t LastErrorGeneration = 0;

  bool operator==(const Status&) const = default;
};

// The document's JSON object, keys in wire order; a DNS state outside the four known
// values is written "unknown".
base::json::Object ToJson(const Status& status);
base::json::Object ToJson(const RecoverySnapshot& snapshot);
// The document's bytes as every writer sends them: compact, HTML characters escaped.
base::Result<std::string> MarshalJSON(const Status& status);

// Lenient readers: unknown keys ignored, a missing key reads as empty, values taken as
// they come (the client redacts the recovery itself).
base::Result<Status> ParseStatus(std::string_view json_text);
base::Result<RecoverySnapshot> ParseRecoverySnapshot(std::string_view json_text);

}  // namespace trelm::guardianapi
