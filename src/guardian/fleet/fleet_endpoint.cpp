/*
 * Turns one fleet request into one reply. serveFleet checks the configuration path, the body and
 * the action name in that order, then Dispatch chooses the handler. Actions that wait on other
 * work or do their own locking, such as issue, members and restore, branch off first; what remains
 * is looked up in a table and runs under fleetAdminMu until its reply is built.
 */
#include "guardian/fleet/fleet_endpoint.h"

#include <chrono>
#include <string_view>

#include "base/log.h"
#include "base/strings.h"
#include "base/quote.h"
#include "guardian/api/peer.h"
#include "guardian/api/replies.h"
#include "guardian/fleet/fleet_actions.h"
#include "guardian/fleet/member_join.h"
#include "guardian/fleet/member_switch.h"
#include "guardian/fleet/member_views.h"
#include "guardian/fleet/report_sender.h"

namespace trelm::guardian {
namespace {

using namespace std::chrono_literals;

constexpr auto kIssueBudget = 150s;
constexpr auto kPullNowBudget = 135s;

using lockedAction = fleetReply (*)(const fleetActionEnv&, const guardianapi::FleetRequest&);

struct lockedEntry {
  std::string_view action;
  lockedAction run;
};

// Names match exactly, letter case included. A name must also pass IsFleetAction, or serveFleet
// refuses it before this table is searched.
constexpr lockedEntry kLockedActions[] = {
    {"init", fleetInit},
    {"backup", fleetBackup},
    {"server_add", fleetServerAdd},
    {"member_add", fleetMemberAdd},
    {"member_ready", fleetMemberReady},
    {"member_rm", fleetMemberRm},
    {"self", fleetSelf},
    {"slots_add", fleetSlotsAdd},
    {"slot_ready", fleetSlotReady},
    {"creds_ready", fleetCredsReady},
    {"device_issue", fleetDeviceIssue},
    {"device_rm", fleetDeviceRm},
    {"device_rename", fleetDeviceRename},
};

fleetReply Unavailable() { return CodeReply(501, "fleet_action_unavailable"); }

// The pull runs before the lock: it never touches "admin.json", and up to 135 s under the
// lock would stall every administrator action.
void PullFirst(const fleetEndpointDeps& deps, const base::Context& ctx) {
  // WithoutCancel detaches the pull from the request, so a caller that hangs up does not abort it
  // halfway, and the budget is what ends it. A failure is only logged, because the status can
  // still be served from what is on disk.
  auto [pull_ctx, cancel] = base::WithTimeout(base::WithoutCancel(ctx), kPullNowBudget);
  if (auto pulled = deps.pull_now(pull_ctx); !pulled) {
    base::Log("guardian_fleet_pull_now_failed err={}", pulled.error().message());
  }
  cancel();
}

fleetReply ServeStatus(const fleetEndpointDeps& deps, const fleetActionEnv& env, const base::Context& ctx,
                  const guardianapi::FleetRequest& request) {
  if (request.Refresh && deps.pull_now) PullFirst(deps, ctx);
  // Taken after the pull has ended, and held while the document is built so that no administrator
  // action changes the record midway.
  std::lock_guard hold(fleetAdminMu());
  auto document = fleetStatusResponse(env.admin_path, env.config_path);
  if (!document) return fleetFailed("status", document.error());
  return fleetOK(*document);
}

fleetReply ServeIssue(const fleetEndpointDeps& deps, const fleetActionEnv& env) {
  // Without a lifetime the background context never ends, which leaves kIssueBudget as the only
  // bound on the issuer.
  const base::Context lifetime = deps.lifetime.value_or(base::Context::Background());
  auto [issue_ctx, cancel] = base::WithTimeout(lifetime, kIssueBudget);
  fleetReply reply = fleetIssueAction(env, issue_ctx, deps.issue);
  cancel();
  return reply;
}

fleetReply Dispatch(const fleetEndpointDeps& deps, const fleetActionEnv& env, const base::Context& ctx,
                    const guardianapi::FleetRequest& request) {
  const std::string& action = request.Action;
  if (action == "join" || action == "leave") {
    // deps is const and shared between requests, so pull_now is filled into a copy.
    fleetMemberDeps member = deps.member;
    member.pullNow = deps.pull_now;
    return action == "join" ? fleetJoin(env.config_path, member, request) : fleetLeave(env.config_path, member);
  }
  if (action == "report_send") {
    if (!deps.report) return Unavailable();
    return fleetReportAction(deps.lifetime.value_or(base::Context::Background()), deps.report, request);
  }
  // Without an issuer the action falls through to the table, matches nothing and ends as
  // unavailable.
  if (action == "issue" && deps.issue) return ServeIssue(deps, env);
  const base::Context lifetime = deps.lifetime.value_or(base::Context::Background());
  if (action == "members") {
    if (!deps.members) return Unavailable();
    return fleetMembersAction(lifetime, request.Refresh, deps.members);
  }
  if (action == "reports" || action == "report_get" || action == "report_delete") {
    if (!deps.reports) return Unavailable();
    return fleetReportsAction(lifetime, request, *deps.reports);
  }
  if (action == "status") return ServeStatus(deps, env, ctx, request);
  if (action == "restore") {
    // fleetRestore takes the lock itself through this callable, at the moment it chooses, so this
    // branch must stay above the lock_guard below.
    return fleetRestore(env, request, [] { return std::unique_lock(fleetAdminMu()); });
  }
  std::lock_guard hold(fleetAdminMu());
  for (const lockedEntry& entry : kLockedActions) {
    if (entry.action == action) return entry.run(env, request);
  }
  // issue without an issuer.
  return Unavailable();
}

}  // namespace

base::http::Response serveFleet(const fleetEndpointDeps& deps, const base::Context& ctx,
                                const base::http::Request& request) {
  // A path made only of blanks counts as no path.
  const std::string config_path(base::TrimSpace(deps.config_path));
  if (config_path.empty()) return ErrorReply(501, "fleet unavailable: no config path");
  auto decoded = guardianapi::ParseFleetRequest(request.body);
  if (!decoded) return CodeReply(400, "fleet_bad_request");
  // Logged before the name is checked, so refused actions leave a line too. The name is the
  // caller's text, hence the quoting; a peer without a uid appears as 0.
  base::Log("guardian_fleet_requested action={} uid={}", base::Quote(decoded->Action), PeerUID(request).value_or(0));
  if (!guardianapi::IsFleetAction(decoded->Action)) return CodeReply(400, "fleet_unknown_action");
  const fleetActionEnv env{.config_path = config_path, .admin_path = adminStatePath(config_path), .clock = deps.clock};
  return Dispatch(deps, env, ctx, *decoded);
}

}  // namespace trelm::guardian
