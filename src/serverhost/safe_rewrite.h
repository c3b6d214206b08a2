// Putting a new core configuration in place only when the server can take it: refuse when
// another program holds its ports or another sing-box service is starting, restart, confirm
// that every port comes back held by the server, and put the previous file back otherwise.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "serverhost/port_holders.h"
#include "srvgen/server_doc.h"

namespace trelm::serverhost {

inline constexpr std::string_view kServerUnit = "trelm-server.service";

// The machine as the rewrite sees it; a test gives a simulated one.
class serverHost {
 public:
  virtual ~serverHost() = default;
  virtual base::Result<std::vector<portHolder>> Holders(const srvgen::Listener& listener) = 0;
  virtual base::Result<std::vector<std::string>> RetryingSingboxUnits() = 0;
  virtual base::Status Restart() = 0;
  virtual void Sleep(std::chrono::milliseconds duration) = 0;
};

// The first reason the server is not fully up, or "".
std::string serverPortProblem(const std::vector<srvgen::Listener>& listeners, serverHost& host);

// Waits until every port is held by the server alone on three passes in a row: "" then, or
// the last problem seen.
std::string waitUntilServerListens(const std::vector<srvgen::Listener>& listeners,
                                   serverHost& host);

base::Status checkBeforeServerRestart(const std::vector<srvgen::Listener>& listeners,
                                      serverHost& host);
base::Status restartAndConfirm(const std::vector<srvgen::Listener>& listeners, serverHost& host);

// Writes next over path (0600, atomically) when the server can take it; see above.
base::Status rewriteServerConfigSafely(std::string_view path, std::string_view previous,
                                       std::string_view next, serverHost& host);

}  // namespace trelm::serverhost
