// The schemas of the tools' records.
#pragma once

#include "mcp/schema.h"

namespace trelm::mcp::schemas {

// A namespace-scope const has internal linkage unless declared extern, so these declarations are
// what let other files link to the one definition of each schema.
extern const Schema kEmptyIn;
extern const Schema kInspectIn;
extern const Schema kLeakCheckIn;
extern const Schema kAppsIn;
extern const Schema kExplainIn;
extern const Schema kObserveIn;
extern const Schema kCheckIn;
extern const Schema kLogsIn;
extern const Schema kPolicyApplyIn;
extern const Schema kSetTransportIn;

// Code that compares these by address, as the registry does, relies on there being a single object
// of each.
extern const Schema kPingOut;
extern const Schema kCapabilitiesOut;
extern const Schema kStatusOut;
extern const Schema kFinding;
extern const Schema kDiagnoseOut;
extern const Schema kJSONCommandOut;
extern const Schema kCheckOut;
extern const Schema kLogsOut;
extern const Schema kPolicyApplyOut;
extern const Schema kArmedOut;
extern const Schema kReconnectOut;
extern const Schema kCtlOut;

}  // namespace trelm::mcp::schemas
