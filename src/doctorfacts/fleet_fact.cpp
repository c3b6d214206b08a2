/*
 * Turns the fleet status into the doctor's fact, with an error taking precedence over the status
 * and no fact for a Mac without a role.
 */
#include "doctorfacts/fleet_fact.h"

namespace trelm::doctorfacts {

std::optional<doctor::FleetFact> DoctorFleetFact(const std::optional<base::Error>& err, const FleetStatus& status) {
  if (err) return doctor::FleetFact{.Err = err->message(), .MemberOf = {}, .LastCode = {}, .Admin = false,
                                    .Servers = 0, .Pending = {}};
  if (!status.Initialized && status.MemberOf.empty()) return std::nullopt;
  doctor::FleetFact fact{.Err = {}, .MemberOf = status.MemberOf, .LastCode = status.LastCode,
                         .Admin = status.Initialized, .Servers = static_cast<std::int64_t>(status.Servers.size()),
                         .Pending = {}};
  // Servers counts the whole list, Pending only the waiting ones: two servers with one pending
  // give 2 and one entry.
  for (const FleetServer& server : status.Servers) {
    if (server.Pending) fact.Pending.push_back({.Name = server.Name, .SSH = server.SSH, .Code = server.PendingCode});
  }
  return fact;
}

}  // namespace trelm::doctorfacts
