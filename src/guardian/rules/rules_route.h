// "/v1/rules": lists the user's routing rules with the built-in groups, the fleet's shared
// rules, the review and the rules' origins, and changes them in the configuration file, then
// tells the running Core to reload its rules so that no restart is needed.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/http.h"
#include "guardian/configedit/edit_lock.h"
#include "rulereviewsrc/assemble.h"

namespace trelm::guardian {

struct RulesRouteOptions {
  std::string config_path;
  std::string origins_path;
  // Tells the running Core to reload its rules; absent means every change waits for the
  // next Core start.
  std::function<base::Status()> reload;
  std::function<void()> fleet_issue_soon;
  // Reads the Core's status report, whose rule history the review judges dead rules by;
  // absent means the review goes without it.
  rulereviewsrc::StatusFetcher core_status;
  // Held across the edit and the origin record, so that overlapping changes lose nothing.
  ConfigEditLock& edit_lock;
  // True once the request's client has hung up; a change that waited for the edit lock past
  // its client's deadline is then not made. Absent: the client is taken to be there.
  std::function<bool()> client_gone;
};

// The peer was admitted already. The configuration path, then the method, then the body.
base::http::Response ServeRules(const RulesRouteOptions& options, const base::http::Request& request);

// POST "/v0/reload" on the Core's control socket.
base::Status ReloadCoreRulesAt(const std::string& socket_path);

}  // namespace trelm::guardian
