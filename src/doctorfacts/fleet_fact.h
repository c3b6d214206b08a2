// This Mac's fleet role as the Guardian's fleet status reply tells it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "doctor/facts.h"

namespace trelm::doctorfacts {

struct FleetServer {
  std::string ID;
  std::string Name;
  std::string SSH;
  bool Pending = false;
  std::string PendingCode;
};

// The members of the fleet status reply the doctor reads.
struct FleetStatus {
  bool Initialized = false;
  std::string MemberOf;
  std::string LastCode;
  std::vector<FleetServer> Servers;
};

// Unknown members of the reply are ignored; a member of the wrong kind is refused.
base::Result<FleetStatus> ParseFleetStatus(std::string_view json_text);

// With an error, a fact holding its text; otherwise a fact only for an administrator or a
// member.
std::optional<doctor::FleetFact> DoctorFleetFact(const std::optional<base::Error>& err, const FleetStatus& status);

}  // namespace trelm::doctorfacts
