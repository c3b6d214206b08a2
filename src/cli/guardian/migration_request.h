// The migration request `up` sends when an older direct-Core service still protects the
// machine: the physical gateway, and the server routes the Guardian must keep, taken from the
// running Core or, when it does not answer, from the configured links.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/ip_addr.h"
#include "config/config.h"
#include "coreapi/records.h"
#include "guardianapi/requests.h"

namespace trelm::cli {

struct migrationRequestSteps {
  std::function<base::Result<std::string>(const base::Context&)> gateway;
  std::function<base::Result<coreapi::RuntimeState>(const base::Context&)> runtime;
  std::function<base::Result<config::Config>(const std::string& path)> loadConfig;
  std::function<base::Result<std::vector<base::IPAddr>>(const std::string& host)> resolve;
};

// The steps over the system: the route table's gateway, the Core's control socket, the
// configuration file and the system resolver.
migrationRequestSteps defaultMigrationRequestSteps(const std::string& core_socket);

base::Result<guardianapi::MigrationRequest> legacyMigrationRequest(
    const base::Context& ctx, const std::string& config_path, const migrationRequestSteps& steps);

}  // namespace trelm::cli
