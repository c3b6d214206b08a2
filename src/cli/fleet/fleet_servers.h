// The administrator's changes that reach the fleet's servers over ssh: a server joins the
// fleet with everyone's credentials, every server is repaired, a person is added (and shown
// their enrollment code) or revoked. The Guardian's record moves only after a server took
// the change, so running a command again continues where it stopped.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "cli/fleet/fleet_calls.h"
#include "cli/fleet/fleet_ssh.h"
#include "guardianapi/fleet.h"

namespace trelm::cli {

struct fleetConnection {
  std::unique_ptr<deploy::Session> session;
  fleetRemote remote;
};

// Opens the ssh connection to one fleet server and checks that it can take credentials.
base::Result<fleetConnection> connectFleetServer(const fleetAdminDeps& deps,
                                                 const guardianapi::FleetServer& server);

struct fleetCodeOptions {
  std::string Format;  // empty (a QR code) or "link"
  bool Invert = false;
};

// Runs the body with the command's fleet client, the shared ssh connections (closed on
// every way out), the progress writer (standard output unless given) and the QR encoder.
base::Status withFleetSSH(const std::function<base::Status(const fleetAdminDeps&)>& body,
                          std::ostream* progress = nullptr);

base::Result<guardianapi::FleetCredential> fleetCredIn(const guardianapi::FleetResponse& reply,
                                                       std::string_view member);

base::Status runFleetServerAdd(const base::Context& ctx, const fleetAdminDeps& deps,
                               const std::string& name, const std::string& target);
base::Status runFleetServerRepair(const base::Context& ctx, const fleetAdminDeps& deps);
base::Status runFleetMemberAdd(const base::Context& ctx, const fleetAdminDeps& deps,
                               const std::string& name, const fleetCodeOptions& options);
base::Status runFleetMemberRm(const base::Context& ctx, const fleetAdminDeps& deps,
                              const std::string& name);
base::Status renderFleetCode(const fleetAdminDeps& deps, std::string_view name,
                             std::string_view code, const fleetCodeOptions& options);

}  // namespace trelm::cli
