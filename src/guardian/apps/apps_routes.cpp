/*
 * Builds the handlers for the applications report and the socket audit, both open only to the
 * owner or root. The report handler fetches the Core's reply through an injected function and
 * relays it; for the long window it also passes the application names to the seen-apps book and
 * adds the fan-out summary. The audit handler runs its collector instead and can add the same
 * summary. Failures of the fetch or the collector become coded error replies.
 */
#include "guardian/apps/apps_routes.h"

#include <nlohmann/json.hpp>

#include "base/json_value.h"
#include "base/log.h"
#include "base/url.h"
#include "coreapi/client.h"
#include "guardian/api/peer.h"
#include "guardian/api/replies.h"
#include "sockaudit/sockaudit.h"

namespace trelm::guardian {
namespace http = base::http;

namespace {

constexpr std::string_view kAppsForbidden = "apps require owner or root peer";

// The Core's report as it sent it; a tree nlohmann parsed holds valid UTF-8 only.
base::json::Value ReportJson(const nlohmann::json& report) {
  // The report is embedded as ready-made JSON text rather than rebuilt value by value. If RawJson
  // refuses the text, the reply carries a null report.
  auto raw = base::json::RawJson::Of(report.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  if (!raw) return nullptr;
  return std::move(*raw);
}

// Copies of this handler share one book and one fan-out source through the shared pointers.
struct AppsRoute {
  std::string core_socket;
  std::uint32_t owner_uid;
  std::shared_ptr<seenApps> seen;
  std::shared_ptr<appFanoutSource> fanout;
  AppsFetchFunc fetch;

  // The seen-apps members, when the book answered; a failing book never fails the request.
  void AddNewApps(base::json::Object& reply, const coreapi::AppTrafficResponse& core) const {
    // A reply that is unsubscribed or carries an error is never shown to the book, so its report
    // can't affect which applications count as seen.
    if (!seen || !core.Subscribed || !core.Error.empty()) return;
    auto fresh = seen->observe(appNamesOf(core.Report));
    if (!fresh) {
      base::Log("guardian_seen_apps_failed err={}", fresh.error());
      return;
    }
    reply.AddOmitEmpty("new_apps", base::json::ArrayOf(*fresh));
    // Set only after the book has answered. It lets a client tell "nothing new", where new_apps is
    // left out, from "not tracked", where both members are missing.
    reply.Add("seen_tracked", true);
  }

  http::Response operator()(const base::Context&, const http::Request& request) const {
    // The peer is checked first, so a stranger gets 403 whatever the method, query or socket
    // setting.
    if (!AuthorizeOwnerPeer(request, owner_uid)) return ErrorReply(403, kAppsForbidden);
    if (core_socket.empty()) return ErrorReply(501, "apps unavailable: no core socket");
    if (request.method != "GET") return MethodNotAllowed();
    const std::string window = base::ParseQueryLenient(request.raw_query).Get("window");
    if (!window.empty() && window != "long") return CodeReply(400, "apps_bad_window");
    const bool long_window = window == "long";
    auto core = fetch(core_socket, long_window);
    if (!core) {
      base::Log("guardian_apps_fetch_failed err={}", core.error());
      return CodeReply(503, "apps_fetch_failed");
    }
    base::json::Object reply;
    reply.Add("subscribed", core->Subscribed);
    reply.Add("report", ReportJson(core->Report));
    reply.AddOmitEmpty("error", core->Error);
    reply.AddOmitEmpty("window_seconds", core->WindowSeconds);
    // The ordinary window leaves the book untouched; only long-window requests record
    // applications.
    if (long_window) {
      AddNewApps(reply, *core);
      if (fanout) reply.Add("hourly_fanout", appattr::ToJson(fanout->summary()));
    }
    return GuardianJSON(200, reply);
  }
};

base::Result<coreapi::AppTrafficResponse> FetchFromCore(const std::string& socket, bool long_window) {
  return long_window ? coreapi::FetchAppTrafficAppsWindow(socket) : coreapi::FetchAppTraffic(socket);
}

}  // namespace

std::vector<std::string> appNamesOf(const nlohmann::json& report) {
  std::vector<std::string> names;
  // The contains test must come before the lookup: on a const object, nlohmann's operator[] with a
  // missing key is undefined behaviour. A report of another shape gives an empty list.
  if (!report.is_object() || !report.contains("groups") || !report["groups"].is_array()) return names;
  for (const nlohmann::json& group : report["groups"]) {
    if (!group.is_object() || !group.contains("rows") || !group["rows"].is_array()) continue;
    for (const nlohmann::json& row : group["rows"]) {
      const auto app = row.is_object() ? row.find("app") : row.end();
      // A row without a string "app" still adds an empty name, keeping one entry per row: rows
      // [{"app":"a"}, {}, 5] give "a", "", "".
      names.push_back(app != row.end() && app->is_string() ? app->get<std::string>() : std::string());
    }
  }
  return names;
}

AppsRouteHandler appsHandlerWith(std::string core_socket, std::uint32_t owner_uid,
                                 std::shared_ptr<seenApps> seen, std::shared_ptr<appFanoutSource> fanout,
                                 AppsFetchFunc fetch) {
  return AppsRoute{std::move(core_socket), owner_uid, std::move(seen), std::move(fanout), std::move(fetch)};
}

AppsRouteHandler appsHandlerFull(std::string core_socket, std::uint32_t owner_uid,
                                 std::shared_ptr<seenApps> seen, std::shared_ptr<appFanoutSource> fanout) {
  return appsHandlerWith(std::move(core_socket), owner_uid, std::move(seen), std::move(fanout), FetchFromCore);
}

AppsRouteHandler appSocketsHandlerWith(std::uint32_t owner_uid, SocketAuditFunc collect,
                                       std::shared_ptr<appFanoutSource> fanout) {
  return [owner_uid, collect = std::move(collect), fanout = std::move(fanout)](
             const base::Context&, const http::Request& request) -> http::Response {
    if (!AuthorizeOwnerPeer(request, owner_uid)) return ErrorReply(403, kAppsForbidden);
    if (request.method != "GET") return MethodNotAllowed();
    auto audit = collect();
    // Tested before the general failure below, so a system that can't be audited gets a lasting
    // 501 without a log line, while other errors are logged and answered with 503.
    if (!audit && base::Is(audit.error(), sockaudit::ErrUnsupported)) {
      return CodeReply(501, "apps_sockets_unsupported");
    }
    if (!audit) {
      base::Log("guardian_apps_sockets_failed err={}", audit.error());
      return CodeReply(503, "apps_sockets_failed");
    }
    base::json::Object reply = appattr::ToJson(*audit);
    if (fanout) reply.Add("hourly_fanout", appattr::ToJson(fanout->summary()));
    return GuardianJSON(200, reply);
  };
}

}  // namespace trelm::guardian
