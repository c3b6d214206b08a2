// The fleet commands that change which fleet this machine administers or belongs to: create,
// back up and restore the administrator's state, join with an enrollment code and leave.
// Each is one request to the Guardian; the backup file is the one thing written here.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "cli/fleet/fleet_calls.h"

namespace trelm::cli {

using fleetReadPass = std::function<base::Result<std::string>(std::string_view prompt)>;
using fleetConfirm = std::function<base::Result<bool>(std::string_view question)>;

// Runs the body with a 60 s context and a client from newFleetClient.
base::Status withFleetClient(const base::Context& ctx,
                             const std::function<base::Status(const base::Context&, fleetClient&)>& body);

base::Status runFleetInit(const base::Context& ctx, fleetClient& client, const std::string& admin,
                          std::ostream& out);
base::Status runFleetBackup(const base::Context& ctx, fleetClient& client, const std::string& path,
                            const fleetReadPass& read_pass, std::ostream& out);
base::Status runFleetRestore(const base::Context& ctx, fleetClient& client, const std::string& path,
                             bool force, const fleetReadPass& read_pass, std::ostream& out);
// `confirm` may be empty when `yes` is set.
base::Status runFleetJoin(const base::Context& ctx, fleetClient& client, const std::string& code,
                          bool yes, const fleetConfirm& confirm, std::ostream& out);
base::Status runFleetLeave(const base::Context& ctx, fleetClient& client, std::ostream& out);

}  // namespace trelm::cli
