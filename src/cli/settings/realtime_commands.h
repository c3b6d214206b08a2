// `trelm realtime`: whether UDP other than DNS goes through the tunnel ("proxy") or is
// blocked ("block"), changed through the Guardian's settings and shown from the running
// Core's report, or from the configuration when no Core answers.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "stats/report.h"

namespace trelm::cli {

// mode: "proxy" or "block"; `done` is printed once the Guardian took it.
base::Status setRealtime(const base::Context& ctx, const std::string& socket,
                         const std::string& mode, const std::string& done, std::ostream& out);

// The Core's report from `core_socket`, none when it does not answer.
std::optional<stats::Report> readRealtimeReport(const base::Context& ctx,
                                                const std::string& core_socket);
// The UDP mode and its note from the configuration, none when it cannot be loaded.
std::optional<stats::Report> realtimeReportFromConfig(const std::string& config_path);

std::string renderRealtimeStatus(const std::optional<stats::Report>& report);

}  // namespace trelm::cli
