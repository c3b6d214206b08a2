// The request and reply records of "/v1/fleet", shared by the Guardian and its clients: one
// request shape for every fleet action, one reply shape, and the list of action names. Every
// key but `action` (request) and `initialized` (reply) is left out when empty, false or 0.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_value.h"

namespace trelm::guardianapi {

// The fleet actions, in their fixed order.
inline constexpr std::array<std::string_view, 23> FleetActions{
    "init",        "backup",      "restore",       "status",    "server_add",   "member_add",
    "member_ready", "member_rm",  "issue",         "join",      "leave",        "members",
    "report_send", "reports",     "report_get",    "report_delete", "self",     "slots_add",
    "slot_ready",  "device_issue", "device_rm",    "device_rename", "creds_ready",
};

struct FleetRecordRow {
  std::string App;
  std::string Path;
  std::vector<std::string> Dests;
  std::int64_t DestsMore = 0;
  std::int64_t BytesUp = 0;
  std::int64_t BytesDown = 0;
  std::vector<std::string> Rules;
  bool operator==(const FleetRecordRow&) const = default;
};

struct FleetReportDraft {
  std::string Note;
  std::string Site;
  std::vector<FleetRecordRow> Record;
  std::int64_t RecordSeconds = 0;
  std::string RecordGap;
  std::int64_t Truncated = 0;
  bool operator==(const FleetReportDraft&) const = default;
};

struct FleetCredential {
  std::string Member;
  std::string Device;
  std::string UUID;
  std::string HY2Password;
  bool operator==(const FleetCredential&) const = default;
};

struct FleetRequest {
  std::string Action;
  std::string Admin;
  std::string Name;
  std::string SSH;
  std::string ServerID;
  std::string Code;
  std::string Blob;  // raw bytes; standard base64 on the wire
  std::string Passphrase;
  bool Force = false;
  bool Refresh = false;
  FleetReportDraft Report;
  std::string Device;
  std::string DeviceName;
  // "creds_ready": the credentials a server now holds, by member and device alone.
  std::vector<FleetCredential> Creds;
  bool operator==(const FleetRequest&) const = default;
};

struct FleetServer {
  std::string ID;
  std::string Name;
  std::string SSH;
  bool Pending = false;
  std::string PendingCode;
  bool operator==(const FleetServer&) const = default;
};

struct FleetSlot {
  std::string Device;
  std::string State;
  std::string Name;
  std::vector<std::string> Ready;
  std::int64_t IssuedAt = 0;
  bool operator==(const FleetSlot&) const = default;
};

struct FleetMember {
  std::string Name;
  std::vector<std::string> Ready;
  bool Revoked = false;
  std::vector<FleetSlot> Slots;
  bool operator==(const FleetMember&) const = default;
};

struct FleetPush {
  std::string ServerID;
  std::string Name;
  std::int64_t Pushed = 0;  // always written
  std::string Code;
  std::vector<std::string> Missing;
  bool operator==(const FleetPush&) const = default;
};

// The first nine keys are always written.
struct FleetDevice {
  std::string Device;
  std::string Name;
  std::string Platform;
  std::string Version;
  bool Outdated = false;
  std::string State;
  std::string Server;
  bool Healthy = false;
  std::int64_t LastSeen = 0;
  std::string LastCode;
  std::string CredID;
  bool Removed = false;
  bool operator==(const FleetDevice&) const = default;
};

struct FleetPendingDevice {
  std::string Device;
  std::string Name;
  std::int64_t IssuedAt = 0;
  bool operator==(const FleetPendingDevice&) const = default;
};

struct FleetMemberView {
  std::string Name;
  bool Revoked = false;
  std::vector<FleetDevice> Devices;  // always written
  bool Self = false;
  std::vector<FleetPendingDevice> Pending;
  bool SharedOnServers = false;
  bool SharedInUse = false;
  std::vector<std::string> StillOn;
  std::vector<std::string> UnfinishedDevices;
  bool operator==(const FleetMemberView&) const = default;
};

struct FleetReportSummary {
  std::string ID;
  std::string Member;
  std::string DeviceName;
  std::int64_t At = 0;
  std::string Note;
  std::string Site;
  bool HasRecord = false;
  bool Read = false;
  bool operator==(const FleetReportSummary&) const = default;
};

struct FleetResponse {
  bool Initialized = false;
  std::string FleetID;
  std::string Admin;
  std::string PublicKey;  // raw bytes
  std::int64_t Version = 0;
  std::vector<FleetServer> Servers;
  std::vector<FleetMember> Members;
  std::string Blob;  // raw bytes
  std::vector<FleetPush> Pushes;
  std::string ServerID;
  std::vector<FleetCredential> Creds;
  std::string Member;
  std::string MemberOf;
  std::int64_t Applied = 0;
  std::string LastCode;
  bool CurrentRemoved = false;
  std::string Device;
  std::vector<std::string> OtherServers;
  bool ServersUnreadable = false;
  bool MemberRevoked = false;
  std::vector<std::string> MemberServers;
  std::string SwitchOutcome;
  std::string Code;
  std::vector<FleetMemberView> MemberViews;
  std::vector<std::string> StaleServers;
  std::vector<std::string> CoreTooOldServers;
  std::vector<std::string> UnreachableServers;
  std::int64_t CollectedAt = 0;
  std::string ReportID;
  std::string Delivered;
  std::vector<FleetReportSummary> Reports;
  std::string Report;  // one Diagnostic as its JSON text, empty when none
  std::string Self;
  bool operator==(const FleetResponse&) const = default;
};

bool IsFleetAction(std::string_view action);

base::json::Value ToJson(const FleetRequest& request);
base::json::Value ToJson(const FleetResponse& response);
// Unknown keys are ignored; a text that is not one JSON object of the request's shape fails.
base::Result<FleetRequest> ParseFleetRequest(std::string_view json_text);
base::Result<FleetResponse> ParseFleetResponse(std::string_view json_text);

}  // namespace trelm::guardianapi
