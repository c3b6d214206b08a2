// The input and output records of the tools. Each output record is written with its keys in
// the order of its schema, optional members left out when empty.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json_value.h"

namespace trelm::mcp {

// Inputs.
struct InspectIn {
  bool probe = false;
  bool skip_probe = false;
  std::string target;
  std::string timeout;
};

struct LeakCheckIn {
  bool network = false;
  // Empty for an absent key, a null and an empty list alike; the operation cannot tell them apart.
  std::vector<std::string> expected_ips;
  std::string network_timeout;
};

struct AppsIn {
  // `for` is a C++ keyword, so the member cannot carry the name of its JSON key.
  std::string for_window;  // the key "for"
};

struct ExplainIn {
  std::string target;
};

struct ObserveIn {
  std::string duration;
  std::string interval;
  std::string scenario;
};

struct CheckIn {
  bool network = false;
  std::vector<std::string> expected_ips;
  std::string duration;
  std::string interval;
  std::string scenario;
};

struct LogsIn {
  // Zero also stands for an absent key: the argument reader gives 0 when the call names no number
  // of lines.
  std::int64_t lines = 0;
  std::string since;
};

struct PolicyApplyIn {
  std::string mode;
  std::vector<std::string> add;
  std::vector<std::string> remove;
  bool allow_risk = false;
};

struct SetTransportIn {
  std::string link;
};

// Outputs.
struct CapabilitiesOut {
  std::string platform;
  std::vector<std::string> transports;
  bool installed = false;
};

struct StatusOut {
  bool tunnel_healthy = false;
  std::int64_t latency_ms = 0;
  std::int64_t restarts = 0;
  std::string mode;
  std::string udp_mode;
  // The one status field that is dropped from the JSON when empty; the other texts are written
  // even as "".
  std::string mutation_state;
};

struct Finding {
  std::string severity;
  std::string title;
  std::string remediation;
};

struct DiagnoseOut {
  std::vector<Finding> findings;
};

struct JSONCommandOut {
  // Starts false, so a record that was not filled reports failure instead of success.
  bool ok = false;
  std::vector<std::string> command;
  // The object the command printed, member for member; absent when it printed none.
  std::optional<base::json::Object> json;
  std::string error;
  std::string hint;
};

struct CheckOut {
  bool ok = false;
  std::string risk;
  JSONCommandOut inspect;
  JSONCommandOut observe;
  // Absent means there is no leak report at all, which differs from a report whose ok is false.
  std::optional<JSONCommandOut> leak;
  std::vector<std::string> next_actions;
};

struct LogsOut {
  bool ok = false;
  std::string text;
  std::string error;
  std::string hint;
};

struct PolicyApplyOut {
  bool changed = false;
  std::string state;
  std::vector<std::string> warnings;
};

struct ArmedOut {
  std::string status;
  std::string note;
};

struct ReconnectOut {
  std::string recovery_id;
  std::string state;
  std::string stage;
  std::string last_error_code;
  bool still_running = false;
  std::string note;
};

struct CtlOut {
  // The registry fills this with "committed" or "reverted" after the matching operation has
  // succeeded.
  std::string state;
};

// The registry's handler template calls ToJson on whatever record an operation returns and lets
// overload resolution pick the function. A new output record therefore needs its own overload here
// before a tool can return it.
base::json::Object ToJson(const CapabilitiesOut& out);
base::json::Object ToJson(const StatusOut& out);
base::json::Object ToJson(const Finding& out);
base::json::Object ToJson(const DiagnoseOut& out);
base::json::Object ToJson(const JSONCommandOut& out);
base::json::Object ToJson(const CheckOut& out);
base::json::Object ToJson(const LogsOut& out);
base::json::Object ToJson(const PolicyApplyOut& out);
base::json::Object ToJson(const ArmedOut& out);
base::json::Object ToJson(const ReconnectOut& out);
base::json::Object ToJson(const CtlOut& out);

}  // namespace trelm::mcp
