// "/v1/apps" and "/v1/apps/sockets": the Core's applications report relayed (with, for the
// long window, the applications seen for the first time and the hourly fan-out summary),
// and the socket audit run by the Guardian, which as root can name every process.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "appattr/audit.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "guardian/apps/fanout_collector.h"
#include "guardian/apps/seen_apps.h"

namespace trelm::coreapi {
struct AppTrafficResponse;
}  // namespace trelm::coreapi

namespace trelm::guardian {

using AppsRouteHandler =
    std::function<base::http::Response(const base::Context&, const base::http::Request&)>;
// The Core's applications reply over its socket: the ordinary or the long window.
using AppsFetchFunc =
    std::function<base::Result<coreapi::AppTrafficResponse>(const std::string& socket, bool long_window)>;
using SocketAuditFunc = std::function<base::Result<appattr::SocketAuditReport>()>;

// The application name of every row of every group, in report order, repeats included.
std::vector<std::string> appNamesOf(const nlohmann::json& report);

// An empty socket path answers 501; `seen` and `fanout` may be null.
AppsRouteHandler appsHandlerFull(std::string core_socket, std::uint32_t owner_uid,
                                 std::shared_ptr<seenApps> seen, std::shared_ptr<appFanoutSource> fanout);
// The same over a given fetch of the Core's reply.
AppsRouteHandler appsHandlerWith(std::string core_socket, std::uint32_t owner_uid,
                                 std::shared_ptr<seenApps> seen, std::shared_ptr<appFanoutSource> fanout,
                                 AppsFetchFunc fetch);

// `collect` failing with sockaudit::ErrUnsupported answers 501; `fanout` may be null.
AppsRouteHandler appSocketsHandlerWith(std::uint32_t owner_uid, SocketAuditFunc collect,
                                       std::shared_ptr<appFanoutSource> fanout);

}  // namespace trelm::guardian
