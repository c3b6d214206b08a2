// The request and reply records of the Guardian's local API other than the status
// document, and the checks that both the Guardian and its clients run on the three strict
// requests (migration, update, path recovery).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json_value.h"

namespace trelm::guardianapi {

inline const base::Sentinel ErrUpdateMetadataInvalid{"update_metadata_invalid"};
inline const base::Sentinel errPathRecoveryInvalid{"invalid path recovery request"};

struct ServersRequest {
  std::string Action;
  std::string Name;
  std::string Link;
  std::string UDP;
  bool ClearUDP = false;
  std::string NewName;
  std::optional<bool> Enabled;
  bool operator==(const ServersRequest&) const = default;
};

struct ProbeReport {
  bool Measured = false;
  bool Reachable = false;
  std::int64_t RTTMS = 0;
  std::string Error;
  std::string ErrorCode;
  bool operator==(const ProbeReport&) const = default;
};

struct ServerEntry {
  std::string Name;
  std::string Host;
  std::int64_t Port = 0;
  std::string UDPHost;
  bool Current = false;
  std::optional<ProbeReport> Probe;
  std::int64_t PeakBPS = 0;
  std::int64_t PeakAgeSeconds = 0;
  std::string Fleet;
  bool operator==(const ServerEntry&) const = default;
};

struct ServerListResponse {
  std::vector<ServerEntry> Servers;
  std::string Current;
  std::string Running;
  std::string ConfigPath;
  bool SingleServer = false;
  std::optional<ServerEntry> CurrentServer;
  std::optional<bool> CurrentServerRunning;
  std::string Added;
  bool Moved = false;
  bool MoveRecovery = false;
  std::string RenamedFrom;
  std::optional<bool> AutoSwitch;
  std::string FleetAdmin;
  std::optional<std::int64_t> FleetMembers;
  bool operator==(const ServerListResponse&) const = default;
};

struct ServerSwitchResponse {
  std::string Name;
  std::string Host;
  bool Applied = false;
  std::string Outcome;
  // The server traffic stayed on when the switch did not take and the Guardian put that
  // server back as the configuration's choice; empty otherwise.
  std::string Kept;
  bool operator==(const ServerSwitchResponse&) const = default;
};

struct RuleChange {
  std::string Action;
  std::string Kind;
  std::vector<std::string> Patterns;
  std::vector<std::string> Add;
  std::vector<std::string> Remove;
  std::string Group;
  bool Force = false;
  bool operator==(const RuleChange&) const = default;
};

// The rules reply as a client reads it; the review report stays the JSON text the Guardian
// sent (empty when it sent none), since only its own writer interprets it.
struct RuleList {
  std::vector<std::string> Direct;
  std::vector<std::string> Proxy;
  std::string ConfigPath;
  std::optional<bool> Global;
  std::string ReviewJSON;
  bool RequiresRestart = false;
  std::optional<bool> Changed;
  bool operator==(const RuleList&) const = default;
};

struct SettingsChange {
  std::string Action;
  std::string UDPMode;
  std::string Name;
  std::string SOCKS5;
  std::string CIDR;
  std::optional<bool> AutoUpdate;
  bool operator==(const SettingsChange&) const = default;
};

struct Egress {
  std::string Name;
  std::string SOCKS5;
  std::vector<std::string> Routes;
  bool operator==(const Egress&) const = default;
};

struct Settings {
  std::string UDPMode;
  std::vector<Egress> Egresses;
  bool AutoUpdate = false;
  std::optional<bool> Changed;
  std::string Applied;
  bool operator==(const Settings&) const = default;
};

struct LogTail {
  std::string Name;
  std::string Path;
  std::vector<std::string> Lines;
  std::string Unavailable;
  bool operator==(const LogTail&) const = default;
};

struct LogsResponse {
  std::vector<LogTail> Logs;

  // The tails one after another, each under a "==== name (path) ====" header and separated
  // by an empty line; an unreadable log shows `unavailable(reason)` in place of its lines.
  std::string Render(std::string_view line_end,
                     const std::function<std::string(std::string_view)>& unavailable) const;
  bool operator==(const LogsResponse&) const = default;
};

struct RecoveryRequest {
  std::string Reason;
  std::string Generation;
  bool operator==(const RecoveryRequest&) const = default;
};

struct MigrationRequest {
  std::string Gateway;
  std::vector<std::string> ServerBypass;
  bool operator==(const MigrationRequest&) const = default;
};

struct UpdateRequest {
  std::string TransactionID;
  std::string FromVersion;
  std::string ToVersion;
  std::string AssetSHA256;
  std::string PackagePath;
  std::string AppPath;
  std::int64_t AppUID = 0;
  std::int64_t AppGID = 0;
  bool operator==(const UpdateRequest&) const = default;
};

struct UpdateResult {
  std::string FromVersion;
  std::string ToVersion;
  std::string Phase;
  bool CoreActivated = false;
  bool RolledBack = false;
  std::string ProtectionState;
  std::string CoreStartFailure;
  bool operator==(const UpdateResult&) const = default;
};

// A failure reply as a client reads it; a missing key reads as empty.
struct GuardianFailureBody {
  std::string Error;
  std::string Code;
  std::string CoreStartFailure;
  std::string BlockedBy;
  bool operator==(const GuardianFailureBody&) const = default;
};

struct RouterConsolePairRequest {
  std::string Role;
  bool operator==(const RouterConsolePairRequest&) const = default;
};

struct RouterConsolePair {
  std::string Code;
  std::int64_t ExpiresIn = 0;
  std::string RouterID;
  bool operator==(const RouterConsolePair&) const = default;
};

// An IPv4 address a route may use: not 0.0.0.0, not multicast, never an IPv4-mapped IPv6
// form. Fails with "%q is not an IPv4 address".
base::Result<std::string> ParseUsableIPv4(std::string_view text);
base::Result<MigrationRequest> ValidateMigrationRequest(const MigrationRequest& request);
// Fails with ErrUpdateMetadataInvalid.
base::Result<UpdateRequest> ValidateUpdateRequest(const UpdateRequest& request);
// Fails with errPathRecoveryInvalid; gives the trimmed reason and generation.
base::Result<RecoveryRequest> ValidateRecoveryRequest(std::string_view reason,
                                                      std::string_view generation);

// The sentence a user interface shows for a failure code of the servers route, or nothing
// for a code that has none.
std::optional<std::string_view> ServerCodeSentence(std::string_view code);

base::json::Object ToJson(const ServersRequest& r);
base::json::Object ToJson(const ProbeReport& r);
base::json::Object ToJson(const ServerEntry& r);
base::json::Object ToJson(const ServerListResponse& r);
base::json::Object ToJson(const ServerSwitchResponse& r);
base::json::Object ToJson(const RuleChange& r);
base::json::Object ToJson(const SettingsChange& r);
base::json::Object ToJson(const Egress& r);
base::json::Object ToJson(const Settings& r);
base::json::Object ToJson(const LogTail& r);
base::json::Object ToJson(const LogsResponse& r);
base::json::Object ToJson(const RecoveryRequest& r);
base::json::Object ToJson(const MigrationRequest& r);
base::json::Object ToJson(const UpdateRequest& r);
base::json::Object ToJson(const UpdateResult& r);
base::json::Object ToJson(const RouterConsolePairRequest& r);
base::json::Object ToJson(const RouterConsolePair& r);

// Lenient readers (unknown keys ignored, missing keys empty), as a client reads replies.
base::Result<ServerListResponse> ParseServerListResponse(std::string_view json_text);
base::Result<ServerSwitchResponse> ParseServerSwitchResponse(std::string_view json_text);
base::Result<RuleList> ParseRuleList(std::string_view json_text);
base::Result<Settings> ParseSettings(std::string_view json_text);
base::Result<LogsResponse> ParseLogsResponse(std::string_view json_text);
base::Result<UpdateResult> ParseUpdateResult(std::string_view json_text);
base::Result<GuardianFailureBody> ParseGuardianFailureBody(std::string_view json_text);
base::Result<RouterConsolePair> ParseRouterConsolePair(std::string_view json_text);

}  // namespace trelm::guardianapi
