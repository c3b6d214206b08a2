// The actions of `up`, `down`, `reconnect` and `status`, over the sockets and steps they are
// given, so tests can point them at a Guardian of their own.
#pragma once

#include <ostream>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "cli/guardian/lifecycle.h"
#include "cli/guardian/status_report.h"

namespace trelm::cli {

// Where `up` and `down` look for the configuration and the Core.
struct protectionPaths {
  std::string config_path = "/etc/trelm/config.yaml";
  std::string core_socket;  // statusSocketPath() when empty
};

base::Status guardianUpAction(const base::Context& ctx, std::ostream& out, std::ostream& err,
                              const protectionPaths& paths, const guardianLifecycleDeps& deps);
base::Status guardianDownAction(const base::Context& ctx, std::ostream& out, std::ostream& err,
                                const protectionPaths& paths, const guardianLifecycleDeps& deps);

// `status` without --watch: the JSON document, the text, or the not-running text (exit 1).
base::Status statusAction(const base::Context& ctx, std::ostream& out, bool json,
                          const statusSources& sources);

// "! Guardian is still running the old version ..." when both versions are set and differ.
std::string upVersionMismatchMessage(std::string_view guardian_version,
                                     std::string_view runtime_version);

}  // namespace trelm::cli
