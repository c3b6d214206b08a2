// What any local user may read of a running Core. The Guardian's status for another user and
// the Core's own socket for a peer that is neither root nor the owner both show exactly the
// facts listed here (the Guardian those it has): protection's health, the traffic counters, the
// versions and the tunnel interface's name. Which server, transports, resolvers, loopback
// ports, files and rules the owner uses, and which applications bypass the tunnel, stay out,
// and so does whatever a later version adds until it is put on the list.
#pragma once

#include <span>
#include <string_view>

#include "base/json_value.h"

namespace trelm::coreapi {

// One public fact, under the key each document gives it; empty where a document lacks it.
struct PublicCoreFact {
  std::string_view guardian_key;  // in the "core" object of the Guardian's status
  std::string_view report_key;    // in the Core's status report ("/v0/status")
  std::string_view runtime_key;   // in the Core's runtime state ("/v0/runtime")
};

std::span<const PublicCoreFact> PublicCoreFacts();

// The answers of "/v0/status" and "/v0/runtime" cut down to their public keys, in their
// own order.
base::json::Object PublicReport(const base::json::Object& report);
base::json::Object PublicRuntime(const base::json::Object& runtime);

}  // namespace trelm::coreapi
