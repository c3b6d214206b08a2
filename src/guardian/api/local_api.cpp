/*
 * Decides from a request's head whether it may proceed, then passes it to the member function its
 * route names. One static table drives both steps: Admit looks the path up, checks method and
 * peer, and returns a refusal or the limits for the body, while Serve repeats that check and calls
 * the handler. The handlers share the controller, the options, the count of running changes and
 * the status publisher. Shutdown goes in pairs: begin first, so that nothing new is let in, then
 * wait for what is still running.
 */
#include "guardian/api/local_api.h"

#include <algorithm>
#include <array>
#include <span>

#include "guardian/api/peer.h"
#include "guardian/api/replies.h"
#include "guardian/api/status_composition.h"
#include "guardian/api/status_route.h"
#include "guardian/fleet/fleet_endpoint.h"
#include "guardian/process/runner.h"
#include "guardian/servers/live_core.h"

namespace trelm::guardian {
namespace http = base::http;

namespace {

constexpr std::size_t kKiB = 1024;

using Peer = LocalAPI::Peer;
using Route = LocalAPI::Route;

}  // namespace

// Every route, in registration order; the router matches exact paths only.
std::span<const Route> LocalAPI::Routes() {
  // The size has to match the rows: with fewer rows than 18 the rest would be entries with an
  // empty path and a null handler, and with more it does not compile. The fields follow the order
  // of Route, so a new field in the middle of that struct shifts the rows.
  static const std::array<Route, 18> table{{
      {"/v1/status", {"GET"}, Peer::kAnyone, true, "", "", 0, "", &LocalAPI::ServeStatusRoute},
      {"/v1/up",
       {"POST"},
       Peer::kOwnerOrRoot,
       true,
       "error",
       "mutation requires root or owner peer",
       4 * kKiB,
       "",
       &LocalAPI::ServeUp},
      {"/v1/down",
       {"POST"},
       Peer::kOwnerOrRoot,
       true,
       "error",
       "mutation requires root or owner peer",
       4 * kKiB,
       "",
       &LocalAPI::ServeDown},
      {"/v1/migrate",
       {"POST"},
       Peer::kRoot,
       true,
       "error",
       "mutation requires root peer",
       64 * kKiB,
       "invalid migration metadata",
       &LocalAPI::ServeMigrate},
      {"/v1/update",
       {"POST"},
       Peer::kRoot,
       true,
       "error",
       "mutation requires root peer",
       64 * kKiB,
       "invalid update metadata",
       &LocalAPI::ServeUpdate},
      {"/v1/update-check",
       {"GET"},
       Peer::kOwnerOrRoot,
       true,
       "error",
       "update check requires owner or root peer",
       0,
       "",
       &LocalAPI::ServeUpdateCheck},
      {"/v1/recoveries",
       {"POST"},
       Peer::kOwnerOrRoot,
       true,
       "error",
       "recovery requires owner or root peer",
       4 * kKiB,
       "invalid recovery metadata",
       &LocalAPI::ServeRecoveryRequest},
      {"/v1/recoveries/current",
       {"GET"},
       Peer::kOwnerOrRoot,
       true,
       "error",
       "recovery requires owner or root peer",
       0,
       "",
       &LocalAPI::ServeRecoveryCurrent},
      {"/v1/rules",
       {},
       Peer::kOwnerOrRoot,
       false,
       "error",
       "rules require owner or root peer",
       4 * kKiB,
       "",
       &LocalAPI::ServeRulesRoute,
       "rules_bad_request"},
      {"/v1/settings",
       {},
       Peer::kOwnerOrRoot,
       false,
       "error",
       "settings require owner or root peer",
       4 * kKiB,
       "",
       &LocalAPI::ServeSettingsRoute,
       "settings_bad_request"},
      {"/v1/fleet",
       {"POST"},
       Peer::kOwnerOrRoot,
       false,
       "error",
       "fleet requires owner or root peer",
       1024 * kKiB,
       "",
       &LocalAPI::ServeFleet,
       "fleet_bad_request"},
      {"/v1/servers",
       {"GET", "POST"},
       Peer::kOwnerOrRoot,
       false,
       "error",
       "servers require owner or root peer",
       4 * kKiB,
       "",
       &LocalAPI::ServeServers,
       "servers_bad_request"},
      {"/v1/apps",
       {},
       Peer::kOwnerOrRoot,
       false,
       "error",
       "apps require owner or root peer",
       0,
       "",
       &LocalAPI::ServeApps},
      {"/v1/apps/sockets",
       {},
       Peer::kOwnerOrRoot,
       false,
       "error",
       "apps require owner or root peer",
       0,
       "",
       &LocalAPI::ServeAppSockets},
      {"/v1/explain",
       {"GET"},
       Peer::kOwnerOrRoot,
       false,
       "error",
       "explain requires owner or root peer",
       0,
       "",
       &LocalAPI::ServeExplainRoute},
      {"/v1/logs",
       {},
       Peer::kOwnerOrRoot,
       false,
       "error",
       "logs require owner or root peer",
       0,
       "",
       &LocalAPI::ServeLogsRoute},
      {"/v1/router/pair",
       {"POST"},
       Peer::kRoot,
       true,
       "code",
       "router_pair_requires_root",
       1 * kKiB,
       "",
       &LocalAPI::ServeRouterPair,
       "lan_bad_request"},
      {"/v1/doctor",
       {},
       Peer::kOwnerOrRoot,
       false,
       "error",
       "doctor requires owner or root peer",
       0,
       "",
       &LocalAPI::ServeDoctorRoute},
  }};
  // The table is static, so the span and the Route pointers FindRoute takes from it stay valid for
  // the life of the process.
  return table;
}

namespace {

// A route without methods checks the method itself, after what it must refuse first.
bool MethodAllowed(const Route& route, std::string_view method) {
  if (route.methods.empty()) return true;
  return std::find(route.methods.begin(), route.methods.end(), method) != route.methods.end();
}

// The key decides the shape of the body: router pairing answers
// {"code":"router_pair_requires_root"}, the other guarded routes answer {"error":"..."}.
http::Response Forbidden(const Route& route) {
  return route.forbidden_key == "code" ? CodeReply(403, route.forbidden_text)
                                       : ErrorReply(403, route.forbidden_text);
}

}  // namespace

// Members are initialised in the order the class declares them, not the order written here.
// options_ has to come before update_check_, apps_ and app_sockets_, which read it, and they must
// use options_ because the parameter has been moved from. The publisher's lambda holds this, which
// is one reason the object cannot be copied.
LocalAPI::LocalAPI(std::shared_ptr<Controller> controller, LocalAPIOptions options,
                   base::Clock& clock)
    : controller_(std::move(controller)),
      options_(std::move(options)),
      clock_(clock),
      publisher_([this] { return ObservableStatus(*controller_, options_, actor_); }, clock),
      update_check_(options_.UpdateCheck, clock),
      apps_(NewAppsRoute(options_, clock)),
      app_sockets_(NewAppSocketsRoute(options_)) {}

LocalAPI::~LocalAPI() = default;

// The comparison is exact, so "/v1/status/" with a trailing slash finds nothing and ends as a 404.
// A null result means no such route.
const Route* LocalAPI::FindRoute(std::string_view path) const {
  for (const Route& route : Routes()) {
    if (route.path == path) return &route;
  }
  return nullptr;
}

// The switch names each Peer value. The return after it refuses a value outside the enum, so a bad
// table entry closes the route instead of opening it.
bool LocalAPI::PeerAdmitted(const Route& route, const http::Request& request) const {
  switch (route.peer) {
    case Peer::kAnyone:
      return true;
    case Peer::kOwnerOrRoot:
      return AuthorizeOwnerPeer(request, options_.OwnerUID);
    case Peer::kRoot:
      return AuthorizeRootPeer(request);
  }
  return false;
}

// The head is enough here; the body may not have been read yet. An unknown path is answered before
// method and peer are looked at.
http::Admission LocalAPI::Admit(const http::Request& head) {
  const Route* route = FindRoute(head.path);
  if (route == nullptr) return {.refusal = http::NotFoundResponse()};
  const bool method_ok = MethodAllowed(*route, head.method);
  const bool peer_ok = PeerAdmitted(*route, head);
  // method_first chooses which refusal wins when both checks fail. GET "/v1/up" without a peer
  // gives 405, because that route checks the method first; for a route with the flag off the
  // peer's 403 comes first, and the method is looked at again below.
  if (route->method_first && !method_ok) return {.refusal = MethodNotAllowed()};
  if (!peer_ok) return {.refusal = Forbidden(*route)};
  if (!method_ok) return {.refusal = MethodNotAllowed()};
  // A request that is not a look changes something: one whose client gave up before it was
  // read (a stopped or busy Guardian) is dropped, as its client reported it failed.
  http::Admission admission{.max_body_bytes = route->body_limit,
                            .needs_client = head.method != "GET"};
  // This answer replaces the server's own for a body over the limit, so an overlong migration
  // reads the same as any other invalid one.
  if (!route->too_large_error.empty()) {
    admission.too_large = ErrorReply(400, route->too_large_error);
  }
  // The code is applied second, so it would win for a route that sets both. A 4097 byte body to
  // "/v1/rules", one over its limit, gets {"code":"rules_bad_request"}.
  if (!route->too_large_code.empty()) admission.too_large = CodeReply(400, route->too_large_code);
  // A long poll waits parked on the server, holding none of the handler threads.
  if (route->handler == &LocalAPI::ServeStatusRoute) admission.park = ParkedWatch(publisher_, head.raw_query);
  return admission;
}

http::Response LocalAPI::Serve(const base::Context& ctx, const http::Request& request) {
  // The server admits every request first; checking again keeps the handler safe on its own.
  if (auto refused = Admit(request).refusal) return std::move(*refused);
  // FindRoute cannot return null here, as Admit has just refused unknown paths. The pointer to
  // member keeps the handlers private while the table can still name them.
  return (this->*FindRoute(request.path)->handler)(ctx, request);
}

// The handler is optional: without one the route exists but answers 501, so the peer check still
// comes first.
http::Response LocalAPI::ServeServers(const base::Context& ctx, const http::Request& r) {
  if (!options_.Servers) return ServeNotYetAvailable(ctx, r);
  return options_.Servers(r);
}

http::Response LocalAPI::ServeFleet(const base::Context& ctx, const http::Request& r) {
  // The dependencies are put together for each request from the fixed options. FleetPullNow is
  // passed twice, once for the endpoint and once for the member part, and both have to stay the
  // same hook.
  const fleetEndpointDeps deps{.config_path = options_.ConfigPath,
                               .clock = &clock_,
                               .issue = options_.FleetIssue,
                               .pull_now = options_.FleetPullNow,
                               .lifetime = options_.FleetLifetime,
                               .member = {.reload = options_.ReloadRules,
                                          .switchTo = LiveServerSwitch(std::string(kDefaultControlSocket)),
                                          .eraseStatus = options_.FleetEraseStatus,
                                          .pullNow = options_.FleetPullNow},
                               .report = options_.FleetReport,
                               .members = options_.FleetMembers,
                               .reports = options_.FleetReports};
  return serveFleet(deps, ctx, r);
}

http::Response LocalAPI::ServeNotYetAvailable(const base::Context&, const http::Request& r) {
  return ErrorReply(501, "this Guardian does not serve " + r.path + " yet");
}

// New changes are stopped before the long polls are released. Call this before WaitForMutations:
// while changes are still accepted, the count could keep rising.
void LocalAPI::BeginShutdown() {
  mutations_.StopAccepting();
  publisher_.BeginShutdown();
}

// The wait ends when the last accepted change calls Done or when ctx ends, and the latter is
// returned as an error.
base::Status LocalAPI::WaitForMutations(const base::Context& ctx) { return mutations_.Wait(ctx); }

// The two lifecycles are separate optional interfaces: a controller may have both, one or neither,
// and a missing one is skipped.
void LocalAPI::BeginRecoveryShutdown() {
  if (auto* recoveries = dynamic_cast<RecoveryLifecycle*>(controller_.get())) {
    recoveries->BeginRecoveryShutdown();
  }
  if (auto* paths = dynamic_cast<PathRecoveryLifecycle*>(controller_.get())) {
    paths->BeginPathRecoveryShutdown();
  }
}

// The second wait runs even if the first failed, so one stuck recovery does not hide the other's
// state. Both use the same ctx, so time the first wait spends is lost to the second.
base::Status LocalAPI::WaitForRecoveries(const base::Context& ctx) {
  std::vector<base::Error> failures;
  if (auto* recoveries = dynamic_cast<RecoveryLifecycle*>(controller_.get())) {
    if (auto waited = recoveries->WaitForRecoveries(ctx); !waited) {
      failures.push_back(waited.error());
    }
  }
  if (auto* paths = dynamic_cast<PathRecoveryLifecycle*>(controller_.get())) {
    if (auto waited = paths->WaitForPathRecoveries(ctx); !waited) {
      failures.push_back(waited.error());
    }
  }
  // A controller with neither interface also ends here, as there was nothing to wait for.
  if (failures.empty()) return base::Ok();
  return base::Fail(base::Join(std::move(failures)));
}

}  // namespace trelm::guardian
