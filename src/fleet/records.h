// The records a fleet moves between an administrator's Mac and its members' Macs, and their
// JSON forms: keys in a fixed order, empty optional keys left out; readers ignore keys they
// do not know and take a missing key as empty.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_value.h"

namespace trelm::fleet {

inline constexpr std::size_t MaxNoteRunes = 500;
inline constexpr std::size_t MaxRecordRows = 200;
inline constexpr std::size_t MaxDestsPerApp = 50;
inline constexpr std::size_t MaxReportBlob = 196608;
inline constexpr int MaxRecordSeconds = 120;

// One member's login on every fleet server.
struct Credential {
  std::string uuid;          // VLESS user id
  std::string hy2_password;  // omitted when empty

  bool operator==(const Credential&) const = default;
};

// A fleet server as a manifest carries it: links without user information.
struct Server {
  std::string id;
  std::string name;
  std::string link;
  std::string udp;  // omitted when empty

  bool operator==(const Server&) const = default;
};

struct Rules {
  bool global = false;
  std::vector<std::string> direct;
  std::vector<std::string> proxy;

  bool operator==(const Rules&) const = default;
};

struct Manifest {
  std::string fleet_id;
  std::string member;
  std::int64_t version = 0;
  std::int64_t issued_at = 0;
  std::vector<Server> servers;
  std::string default_id;  // JSON key "default"
  Rules rules;
  bool revoked = false;                      // omitted when false
  std::vector<std::string> revoked_devices;  // omitted when empty

  bool operator==(const Manifest&) const = default;
};

struct DeviceStatus {
  std::string device;
  std::string member;
  std::string name;
  std::string platform;
  std::string version;
  bool healthy = false;
  std::string server;
  std::int64_t applied = 0;
  std::string last_code;  // omitted when empty
  std::string cred_id;    // omitted when empty
  std::int64_t at = 0;

  bool operator==(const DeviceStatus&) const = default;
};

struct RecordRow {
  std::string app;
  std::string path;
  std::vector<std::string> dests;
  std::int64_t dests_more = 0;  // omitted when zero
  std::int64_t bytes_up = 0;
  std::int64_t bytes_down = 0;
  std::vector<std::string> rules;  // omitted when empty

  bool operator==(const RecordRow&) const = default;
};

struct Diagnostic {
  std::string id;
  std::string device;
  std::string member;
  std::string device_name;
  std::string version;
  std::int64_t at = 0;
  // The rest are omitted when empty or zero.
  std::string note;
  std::string site;
  // Raw JSON texts, embedded as produced (compacted when written).
  std::string explain;
  std::string doctor;
  std::vector<RecordRow> record;
  std::int64_t record_seconds = 0;
  std::string record_gap;
  std::int64_t truncated = 0;

  bool operator==(const Diagnostic&) const = default;
};

base::json::Value ToJSON(const Credential& credential);
base::json::Value ToJSON(const Server& server);
base::json::Value ToJSON(const Rules& rules);
base::json::Value ToJSON(const Manifest& manifest);
base::json::Value ToJSON(const DeviceStatus& status);
base::json::Value ToJSON(const RecordRow& row);
// Fails for an `explain` or `doctor` text that is not one JSON value.
base::Result<base::json::Value> ToJSON(const Diagnostic& diagnostic);

// The compact JSON texts the blobs carry.
std::string EncodeManifest(const Manifest& manifest);
std::string EncodeDeviceStatus(const DeviceStatus& status);
base::Result<std::string> EncodeDiagnostic(const Diagnostic& diagnostic);

// One JSON value each; null reads as the empty record. Type mismatches read
// "json: cannot unmarshal string into Go struct field Manifest.version of type int64".
base::Result<Rules> DecodeRules(std::string_view json);
base::Result<Manifest> DecodeManifest(std::string_view json);
base::Result<DeviceStatus> DecodeDeviceStatus(std::string_view json);
base::Result<Diagnostic> DecodeDiagnostic(std::string_view json);

}  // namespace trelm::fleet
