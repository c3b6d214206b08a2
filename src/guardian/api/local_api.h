// The Guardian's local API on its unix socket: the route table with each route's method,
// peer check and body limit (decided from the request's head, before any body is read), the
// protection change routes, the status route, and the drain of running changes at shutdown.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "base/http_server.h"
#include "base/thread.h"
#include "guardian/api/desired_actor.h"
#include "guardian/api/mutation_counter.h"
#include "guardian/api/options.h"
#include "guardian/api/status_publisher.h"
#include "guardian/api/update_check.h"
#include "guardian/contract/controller.h"

namespace trelm::guardian {

inline constexpr std::string_view kGuardianSocketPath = "/var/run/trelm/guardian.sock";

// A committed update installed another runtime than the one running, and the Core outlives
// the Guardian: the Guardian restarts so that the new one adopts the Core.
bool RestartAfterCommittedUpdate(bool core_outlives_guardian, std::string_view running,
                                 std::string_view installed);

class LocalAPI {
 public:
  LocalAPI(std::shared_ptr<Controller> controller, LocalAPIOptions options,
           base::Clock& clock = base::RealClock());
  ~LocalAPI();
  LocalAPI(const LocalAPI&) = delete;
  LocalAPI& operator=(const LocalAPI&) = delete;

  // The server's admission: a refusal, or the body limit of the request's route and, for a
  // long poll of the status, its park.
  base::http::Admission Admit(const base::http::Request& head);
  base::http::Response Serve(const base::Context& ctx, const base::http::Request& request);

  // New protection changes are refused and every waiting long poll ends.
  void BeginShutdown();
  base::Status WaitForMutations(const base::Context& ctx);
  void BeginRecoveryShutdown();
  base::Status WaitForRecoveries(const base::Context& ctx);

  StatusPublisher& Publisher() { return publisher_; }

  enum class Peer { kAnyone, kOwnerOrRoot, kRoot };
  using RouteHandler = base::http::Response (LocalAPI::*)(const base::Context&,
                                                          const base::http::Request&);
  struct Route {
    std::string_view path;
    std::vector<std::string_view> methods;
    Peer peer;
    bool method_first;
    std::string_view forbidden_key;  // "error" or "code"
    std::string_view forbidden_text;
    std::size_t body_limit;
    std::string_view too_large_error;
    RouteHandler handler;
    // A body over the limit gets 400 with this code when not empty.
    std::string_view too_large_code = {};
  };

 private:
  static std::span<const Route> Routes();
  const Route* FindRoute(std::string_view path) const;
  bool PeerAdmitted(const Route& route, const base::http::Request& request) const;

  base::http::Response ServeStatusRoute(const base::Context& ctx, const base::http::Request& r);
  base::http::Response ServeUp(const base::Context& ctx, const base::http::Request& r);
  base::http::Response ServeDown(const base::Context& ctx, const base::http::Request& r);
  base::http::Response ServeMigrate(const base::Context& ctx, const base::http::Request& r);
  base::http::Response ServeUpdate(const base::Context& ctx, const base::http::Request& r);
  base::http::Response ServeUpdateCheck(const base::Context& ctx, const base::http::Request& r);
  base::http::Response ServeRecoveryRequest(const base::Context& ctx, const base::http::Request& r);
  base::http::Response ServeRecoveryCurrent(const base::Context& ctx, const base::http::Request& r);
  base::http::Response ServeServers(const base::Context& ctx, const base::http::Request& r);
  base::http::Response ServeRulesRoute(const base::Context& ctx, const base::http::Request& r);
  base::http::Response ServeSettingsRoute(const base::Context& ctx, const base::http::Request& r);
  base::http::Response ServeLogsRoute(const base::Context& ctx, const base::http::Request& r);
  base::http::Response ServeExplainRoute(const base::Context& ctx, const base::http::Request& r);
  base::http::Response ServeDoctorRoute(const base::Context& ctx, const base::http::Request& r);
  base::http::Response ServeRouterPair(const base::Context& ctx, const base::http::Request& r);
  base::http::Response ServeApps(const base::Context& ctx, const base::http::Request& r);
  base::http::Response ServeAppSockets(const base::Context& ctx, const base::http::Request& r);
  static AppsRouteHandler NewAppsRoute(const LocalAPIOptions& options, base::Clock& clock);
  static AppsRouteHandler NewAppSocketsRoute(const LocalAPIOptions& options);
  base::http::Response ServeFleet(const base::Context& ctx, const base::http::Request& r);
  base::http::Response ServeNotYetAvailable(const base::Context& ctx, const base::http::Request& r);

  base::http::Response SwitchProtection(const base::Context& ctx,
                                        const base::http::Request& request,
                                        std::string_view endpoint, bool up);
  void StartRestartForUpdate();

  const std::shared_ptr<Controller> controller_;
  const LocalAPIOptions options_;
  base::Clock& clock_;
  DesiredActorRecord actor_;
  AcceptedMutations mutations_;
  StatusPublisher publisher_;
  UpdateCheckCache update_check_;
  const AppsRouteHandler apps_;
  const AppsRouteHandler app_sockets_;
  std::once_flag restart_once_;
  base::Thread restart_thread_;
};

}  // namespace trelm::guardian
