// `trelm fleet device`: every device of every person gets its own credential, so one device
// can be cut off without the others. The first add also sets the fleet up: it creates it,
// makes the administrator a member, brings the local servers in over ssh and places spare
// device credentials on every server.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "cli/fleet/fleet_calls.h"
#include "cli/shared/parser.h"

namespace trelm::cli {

// An add that needs ssh logins it was not given; found before anything is changed.
struct fleetNeedsSSHError {
  std::vector<std::string> Servers;
};
base::Error fleetNeedsSSH(std::vector<std::string> servers);

struct fleetDeviceOptions {
  std::string For;
  std::string Name;
  std::string AdminName;
  std::map<std::string, std::string> SSH;
  std::function<base::Result<std::string>(const std::string& server)> Ask;
};

struct fleetDeviceAdded {
  std::string Member;
  std::string Device;
  std::string Code;
};

// "--ssh <server>=<user@host>" values; a later one for the same server wins.
base::Result<std::map<std::string, std::string>> parseFleetSSHFlags(const std::vector<std::string>& values);

base::Result<guardianapi::FleetResponse> deviceCall(const base::Context& ctx, const fleetAdminDeps& deps,
                                                    const guardianapi::FleetRequest& request);
base::Status provisionDeviceSlots(const base::Context& ctx, const fleetAdminDeps& deps,
                                  const std::string& person);
base::Result<fleetDeviceAdded> runFleetDeviceAdd(const base::Context& ctx, const fleetAdminDeps& deps,
                                                 const std::vector<std::string>& local_servers,
                                                 const fleetDeviceOptions& options);
base::Status runFleetDeviceRm(const base::Context& ctx, const fleetAdminDeps& deps,
                              const std::string& person, const std::string& device);

// The JSON line of a finished add, and of an add that needs logins.
std::string fleetDeviceAddedJSON(const fleetDeviceAdded& added);
std::string fleetNeedsSSHJSON(const fleetNeedsSSHError& needs);

struct localUser {
  std::string login;
  std::string full_name;
};
// The user behind sudo when there is one, else the current one: full name, login or "me".
std::string adminNameFrom(const std::optional<localUser>& current, const std::optional<localUser>& behind_sudo);
std::string localAdminName();

// The local server list's names; tests replace it.
extern std::function<base::Result<std::vector<std::string>>(const base::Context&)> localServerNames;

Command fleetDeviceCommand();

}  // namespace trelm::cli
