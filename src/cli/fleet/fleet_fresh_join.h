// `fleet join` on a machine where trelm is not set up yet: the enrollment code carries a
// server and the person's credential, so the join sets trelm up with them, turns protection
// on and then joins, saying at each failure how far it got.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "cli/fleet/fleet_admin.h"
#include "cli/shared/parser.h"

namespace trelm::cli {

struct freshJoinDeps {
  std::function<bool()> root;
  std::function<base::Status(const std::vector<std::string>& argv)> setup;
  std::function<base::Status(const base::Context&)> up;
  std::function<base::Status(const base::Context&)> join;
};

struct fleetLinks {
  std::string main;
  std::string udp;
  std::string server;
};

// True exactly when the client configuration file does not exist.
bool machineNeedsSetup();

// The links with which this device reaches its fleet's default server.
base::Result<fleetLinks> fleetCodeLinks(const std::string& code);

// The "trelm setup" argument list for those links.
std::vector<std::string> freshSetupArgs(const fleetLinks& links);

base::Status joinFreshMachine(const base::Context& ctx, const std::string& code, bool yes,
                              const fleetConfirm& confirm, const freshJoinDeps& deps, std::ostream& out);

// The live steps: root test, the running application's command tree run again in this process,
// and the ordinary join. The application outlives the steps.
freshJoinDeps liveFreshJoinDeps(const App& app, const std::string& code, std::ostream& out);

}  // namespace trelm::cli
