// The applications routes of the local API: the Core's socket and the owner from the
// daemon's options, the seen-apps book made here, the fan-out source the daemon hands over.
#include "coreapi/client.h"
#include "guardian/api/local_api.h"
#include "sockaudit/sockaudit.h"

namespace trelm::guardian {
namespace http = base::http;

AppsRouteHandler LocalAPI::NewAppsRoute(const LocalAPIOptions& options, base::Clock& clock) {
  const std::string socket =
      options.AppsSockPath.empty() ? std::string(coreapi::kCoreSocketPath) : options.AppsSockPath;
  const std::string seen_path =
      options.SeenAppsPath.empty() ? std::string(defaultSeenAppsPath) : options.SeenAppsPath;
  return appsHandlerFull(socket, options.OwnerUID, std::make_shared<seenApps>(seen_path, clock),
                         options.AppFanout);
}

AppsRouteHandler LocalAPI::NewAppSocketsRoute(const LocalAPIOptions& options) {
  SocketAuditFunc collect = options.AppSockets ? options.AppSockets : SocketAuditFunc(sockaudit::Collect);
  return appSocketsHandlerWith(options.OwnerUID, std::move(collect), options.AppFanout);
}

http::Response LocalAPI::ServeApps(const base::Context& ctx, const http::Request& r) { return apps_(ctx, r); }

http::Response LocalAPI::ServeAppSockets(const base::Context& ctx, const http::Request& r) {
  return app_sockets_(ctx, r);
}

}  // namespace trelm::guardian
