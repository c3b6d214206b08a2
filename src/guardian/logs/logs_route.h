// "/v1/logs" (the last lines of the Guardian's and the Core's logs) and "/v1/explain" (how the
// running Core would route one destination, passed on from its control socket).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "report/log_secrets.h"
#include "base/http.h"

namespace trelm::guardian {

struct LogSource {
  std::string Name;
  std::string Path;
};

// "guardian", "guardian-errors" and "core".
std::vector<LogSource> GuardianLogSources();
// The name of one of those three paths, else the file's base name.
std::string LogSourceName(std::string_view path);

// The peer was admitted already. Absent sources: 501 before the method is looked at. Every
// line passes `redaction` before it leaves.
base::http::Response ServeLogs(const std::optional<std::vector<LogSource>>& sources,
                               const report::LogRedaction& redaction, const base::http::Request& request);

// The peer was admitted already. An empty socket path: 501.
base::http::Response ServeExplain(const std::string& core_socket, const base::http::Request& request);

}  // namespace trelm::guardian
