/*
 * Holds the shapes of the tools' arguments and results as constant tables, used both to check
 * values and to publish the schemas. A row gives the key, the type, a description, whether the key
 * may be missing, and for nested records the schema of the inner one. A row that stops before the
 * fourth value describes a required key. For outputs, the keys and their order have to agree with
 * what the ToJson functions write.
 */
#include "mcp/registry_schemas.h"

namespace trelm::mcp::schemas {

using enum FieldType;

// Shared by the tools that take no arguments. With no properties declared, {"x":1} is refused as
// an unexpected additional property.
const Schema kEmptyIn{};

const Schema kInspectIn{{
    {"probe", kBool, "allow outbound link probe; default false", true},
    {"skip_probe", kBool, "avoid outbound link probe", true},
    {"target", kText, "optional probe target host:port", true},
    {"timeout", kText, "optional probe timeout, e.g. 8s", true},
}};

const Schema kLeakCheckIn{{
    {"network", kBool, "send outbound IPv4/IPv6/DNS probes", true},
    {"expected_ips", kTextList, "acceptable proxy/VPS public IPs", true},
    {"network_timeout", kText, "optional network probe timeout, e.g. 8s", true},
}};

const Schema kAppsIn{{
    {"for", kText,
     "sampling window, e.g. 8s; the report cannot answer about traffic outside it", true},
}};

// No optional flag, so a call with {} fails with a missing required property "target".
const Schema kExplainIn{{
    {"target", kText, "domain, IP, or host:port to ask about, e.g. example.com or 198.18.0.7"},
}};

const Schema kObserveIn{{
    {"duration", kText, "observation window, e.g. 30s", true},
    {"interval", kText, "status sampling interval, e.g. 2s", true},
    {"scenario", kText, "general, video, or realtime", true},
}};

const Schema kCheckIn{{
    {"network", kBool, "perform opt-in outbound egress and DNS probes", true},
    {"expected_ips", kTextList, "acceptable proxy/VPS public IPs for optional network checks",
     true},
    {"duration", kText, "local observation window, default 15s", true},
    {"interval", kText, "local observation sample interval", true},
    {"scenario", kText, "general, video, or realtime", true},
}};

// For lines, 3 and 3.0 are accepted while 2.5 and "3" are refused. The default of 100 is only
// described here; the registry passes 0 when the key is absent.
const Schema kLogsIn{{
    {"lines", kInteger, "how many trailing lines (default 100)", true},
    {"since", kText, "optional time filter, e.g. 10m", true},
}};

// The words "direct or proxy" are description: the row has no list of permitted values, so this
// table does not limit the text of mode.
const Schema kPolicyApplyIn{{
    {"mode", kText, "direct or proxy"},
    {"add", kTextList, "domains to add to the selected mode", true},
    {"remove", kTextList, "domains to remove from the selected mode", true},
    {"allow_risk", kBool, "explicitly permit a risky direct domain", true},
}};

const Schema kSetTransportIn{{
    {"link", kText, "new server link to switch transport to"},
}};

const Schema kPingOut{{
    {"ok", kBool, "always true if the server is alive"},
}};

const Schema kCapabilitiesOut{{
    {"platform", kText, "linux or darwin"},
    {"transports", kTextList, "supported transport schemes, e.g. brook,reality"},
    {"installed", kBool, "whether trelm is installed on this host"},
}};

const Schema kStatusOut{{
    {"tunnel_healthy", kBool},
    {"latency_ms", kInteger},
    {"restarts", kInteger},
    {"mode", kText, "host or router"},
    {"udp_mode", kText},
    {"mutation_state", kText, "idle, armed, committed, or reverted", true},
}};

// Not a tool's own schema; it is reached through the findings list below, which points to it.
const Schema kFinding{{
    {"severity", kText, "info|warn|error"},
    {"title", kText},
    {"remediation", kText, "", true},
}};

const Schema kDiagnoseOut{{
    {"findings", kRecordList, "", false, &kFinding},
}};

// The registry compares a tool's output pointer with the address of this object to decide which
// tools refuse control characters. A copy with the same rows would not be recognised.
const Schema kJSONCommandOut{{
    {"ok", kBool},
    {"command", kTextList},
    {"json", kObject, "", true},
    {"error", kText, "", true},
    {"hint", kText, "", true},
    {"test_steps", kTextList, "", true},
    {"recommendations", kTextList, "", true},
}};

// Nested records are checked in full: "inspect":{"ok":true} fails for lack of command, while
// "command":null passes because a required list may be null. Only leak and next_actions may be
// missing.
const Schema kCheckOut{{
    {"ok", kBool},
    {"risk", kText, "low, medium, or high"},
    {"inspect", kRecord, "", false, &kJSONCommandOut},
    {"observe", kRecord, "", false, &kJSONCommandOut},
    {"leak", kRecord, "", true, &kJSONCommandOut},
    {"next_actions", kTextList, "", true},
}};

const Schema kLogsOut{{
    {"ok", kBool},
    {"text", kText},
    {"error", kText, "", true},
    {"hint", kText, "", true},
}};

const Schema kPolicyApplyOut{{
    {"changed", kBool},
    {"state", kText, "unchanged, reloaded, or pending_start"},
    {"warnings", kTextList, "", true},
}};

const Schema kArmedOut{{
    {"status", kText, "armed"},
    {"note", kText},
}};

// Only last_error_code may be missing, which matches the one AddOmitEmpty in the record's ToJson.
const Schema kReconnectOut{{
    {"recovery_id", kText},
    {"state", kText, "accepted, running, succeeded, failed, or ignored"},
    {"stage", kText},
    {"last_error_code", kText, "", true},
    {"still_running", kBool},
    {"note", kText},
}};

const Schema kCtlOut{{
    {"state", kText},
}};

}  // namespace trelm::mcp::schemas
