/*
 * Answers the supervisor's local control API: a request is matched against a route table, its
 * caller is checked against the route's gate, and the route's handler builds a JSON reply. Admit
 * does the matching on the request head alone, to set body limits before a body is read, and
 * Handle repeats it before running the action. Handlers that change the server, transport or
 * routes go through ArmChange, which leaves a change armed in the engine until Commit or Rollback
 * ends it through Settle. Both hold the control lock, which is the engine's own change lock
 * whenever there is an engine.
 */
#include "supervisor/control/server.h"

#include <chrono>
#include <cstdint>

#include <fmt/format.h>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/log.h"
#include "base/url.h"
#include "confirm/guard.h"
#include "coreapi/public_view.h"
#include "coreapi/records.h"
#include "supervisor/attribution/app_traffic.h"
#include "supervisor/pathrecovery/snapshot_json.h"
#include "supervisor/transport/probe.h"

namespace trelm::supervisor::detail {
namespace {

namespace http = base::http;
namespace json = base::json;

constexpr std::string_view kNeedsRoot = "this command needs root (sudo)";
constexpr std::string_view kNeedsRootOrOwner = "this command needs root or the owner";
constexpr std::string_view kAlreadyArmed = "there is already a change waiting to be confirmed";
constexpr std::string_view kLinkMissing = "the link is missing";
constexpr std::string_view kClientGone = "the client hung up before the change could be made";
constexpr std::string_view kStopping =
    "trelm is stopping and restoring the routes; route changes are no longer accepted";

http::Response Reply(int status, const json::Value& value) {
  // Only texts, booleans and integers go out here: encoding cannot fail.
  return http::JsonResponse(status, *json::Encode(value));
}

// The state comes before the result, so Answer(200, "reconnected") sends Status "ok" with State
// "reconnected", while Answer(200, state, "committed") sends Status "committed" with the engine's
// state.
http::Response Answer(int status, std::string_view state, std::string_view result = "ok",
                      std::string_view reverted_by = {}) {
  return Reply(status, coreapi::ToJson(coreapi::ControlResponse{
                           .Status = std::string(result), .State = std::string(state),
                           .RevertedBy = std::string(reverted_by)}));
}

http::Response Failure(int status, std::string_view error, std::string_view state = {},
                       std::string_view reverted_by = {}) {
  return Reply(status, coreapi::ToJson(coreapi::ControlResponse{
                           .Status = "error", .Error = std::string(error),
                           .State = std::string(state), .RevertedBy = std::string(reverted_by)}));
}

// The body as one JSON object; empty or malformed bodies are unreadable.
std::optional<json::Fields> ReadBody(std::string_view body, nlohmann::json& tree) {
  auto parsed = json::Parse(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  // The parsed tree is moved into the caller's variable before the fields are made from it, so it
  // lives at least as long as they do in the caller.
  tree = std::move(*parsed);
  auto fields = json::Fields::Of(tree, "body");
  if (!fields) return std::nullopt;
  return std::move(*fields);
}

template <typename T>
std::optional<T> ReadField(const json::Fields& fields, std::string_view key) {
  // A failed read gives nullopt instead of a default value, which leaves the choice to the caller:
  // Probe refuses the request, others fall back to an empty string or zero.
  T value{};
  if (!fields.Read(key, value)) return std::nullopt;
  return value;
}

}  // namespace

controlServer::controlServer(controlServeOptions options, statusReporter report, int pid)
    : options_(std::move(options)), report_(std::move(report)), pid_(pid) {}

// The table is built once and lives until the program ends, which is why Match can hand out
// pointers into it. A path may appear more than once with different methods, as /v0/path-recovery
// does. Entries marked on_loop name their fields, because they skip the body limit and the
// too-large answer and keep the defaults for both.
const std::vector<controlServer::Route>& controlServer::Routes() {
  using C = controlServer;
  static const std::vector<Route> routes = {
      {"/v0/status", "GET", Gate::kAnyone, &C::Status},
      {.path = "/v0/runtime", .method = "GET", .gate = Gate::kAnyone, .action = &C::Runtime,
       .on_loop = true},
      {"/v0/capabilities", "GET", Gate::kAnyone, &C::Capabilities},
      {"/v0/commit", "POST", Gate::kRootOrOwner, &C::Commit},
      {"/v0/rollback", "POST", Gate::kRootOrOwner, &C::Rollback},
      {"/v0/transport", "POST", Gate::kRoot, &C::Transport, kLinkBodyLimit},
      {"/v0/server", "POST", Gate::kRoot, &C::Server, kLinkBodyLimit},
      {"/v0/reconnect", "POST", Gate::kRootOrOwner, &C::Reconnect},
      {"/v0/path-recovery", "GET", Gate::kAnyone, &C::PathRecoveryGet},
      {"/v0/path-recovery", "POST", Gate::kRootOrOwner, &C::PathRecoveryPost, kSmallBodyLimit},
      {"/v0/rehijack", "POST", Gate::kRootOrOwner, &C::Rehijack},
      {"/v0/reload", "POST", Gate::kRootOrOwner, &C::Reload},
      {"/v0/apps", "GET", Gate::kRootOrOwner, &C::Apps},
      {.path = "/v0/apps/fanout", .method = "GET", .gate = Gate::kRootOrOwner,
       .action = &C::AppsFanout, .on_loop = true},
      {"/v0/explain", "GET", Gate::kRootOrOwner, &C::Explain},
      {"/v0/probe", "POST", Gate::kRootOrOwner, &C::Probe, kProbeBodyLimit, &C::ProbeTooLarge},
      {"/v0/blob-via", "POST", Gate::kRootOrOwner, &C::BlobVia, kBlobViaBodyLimit,
       &C::BlobViaTooLarge},
      {"/v0/shutdown", "POST", Gate::kRoot, &C::Shutdown, kSmallBodyLimit},
  };
  return routes;
}

// Finds the route or the refusal that fits best. An unknown path gives 404, a known path with
// another method 405, and 403 comes only once path and method both match. So GET /v0/commit gives
// 405 to anyone, while POST /v0/commit from a caller who is neither root nor the owner gives 403.
controlServer::routeMatch controlServer::Match(const http::Request& request) const {
  bool path_known = false;
  for (const Route& route : Routes()) {
    if (route.path != request.path) continue;
    // Noted before the method is compared, and the search goes on, since a later entry may have
    // the same path with the right method.
    path_known = true;
    if (route.method != request.method) continue;
    if (!Passes(route.gate, request)) {
      return {.refusal = Failure(403, route.gate == Gate::kRoot ? kNeedsRoot : kNeedsRootOrOwner)};
    }
    return {.route = &route};
  }
  if (path_known) return {.refusal = Failure(405, "method not allowed")};
  return {.refusal = http::NotFoundResponse()};
}

// Matches again instead of relying on an earlier Admit, so the gate holds for whoever calls Handle
// directly. Exactly one of refusal and route is set, so the route pointer is valid once the
// refusal is ruled out.
http::Response controlServer::Handle(const base::Context& ctx, const http::Request& request) {
  routeMatch match = Match(request);
  if (match.refusal) return std::move(*match.refusal);
  return (this->*match.route->action)(ctx, request);
}

// Decides from the head whether the body is worth reading. The answer for an oversized body is
// prepared here, through the route's own too_large method, because the action will not run in that
// case.
http::Admission controlServer::Admit(const http::Request& head) const {
  routeMatch match = Match(head);
  if (match.refusal) return {.refusal = std::move(match.refusal)};
  // Every POST changes something: one whose client gave up before it was read is dropped.
  return {.max_body_bytes = match.route->body_limit,
          .too_large = (this->*match.route->too_large)(),
          .on_loop = match.route->on_loop,
          .needs_client = match.route->method == "POST"};
}

http::Response controlServer::BodyTooLarge() const {
  return Failure(413, "the request body is too large");
}

// Keeps the order of Probe's own checks: a missing dialer is reported before a bad body, so an
// oversized request gets the same answer here as it would from the handler.
http::Response controlServer::ProbeTooLarge() const {
  if (!options_.ProbeDial) return Failure(501, "probe unavailable");
  return Failure(400, "bad request");
}

// Uses the error codes of BlobVia instead of the general 413, with unavailability again reported
// first.
http::Response controlServer::BlobViaTooLarge() const {
  if (!options_.BlobVia) return Failure(501, "blob_via_unavailable");
  return Failure(400, "blob_via_bad_request");
}

// A caller whose credentials the kernel did not give is neither root nor the owner.
bool controlServer::Passes(Gate gate, const http::Request& request) const {
  if (gate == Gate::kAnyone) return true;
  if (!request.peer) return false;
  const auto uid = static_cast<std::uint32_t>(request.peer->uid);
  // Root passes both gates. For anyone else only kRootOrOwner can succeed, and only with a
  // configured owner: with OwnerUID 501, uid 501 may commit but not shut down, and with OwnerUID 0
  // no other uid counts as the owner.
  if (uid == 0) return true;
  return gate == Gate::kRootOrOwner && options_.OwnerUID != 0 && uid == options_.OwnerUID;
}

// Without a mutator this is false, so such requests carry on and get the 501 of ArmChange instead
// of a "stopping" answer.
bool controlServer::RouteChangesClosed() const {
  return options_.Mutator && options_.Mutator->Stopping();
}

// Sharing the engine's lock is what keeps requests here apart from other users of the same engine,
// such as the route hooks. The server's own mutex only stands in when there is no engine.
std::mutex& controlServer::ControlLock() {
  return options_.Engine != nullptr ? options_.Engine->ChangeLock() : own_lock_;
}

bool controlServer::ChangeArmed() const {
  return options_.Engine != nullptr && options_.Engine->state() == confirm::State::kArmed;
}

std::string controlServer::EngineState() const {
  const confirm::State state =
      options_.Engine != nullptr ? options_.Engine->state() : confirm::State::kIdle;
  return std::string(confirm::StateName(state));
}

std::string controlServer::EngineRevertedBy() const {
  const confirm::RevertCause cause =
      options_.Engine != nullptr ? options_.Engine->revertCause() : confirm::RevertCause::kNone;
  return std::string(confirm::RevertCauseName(cause));
}

// Without a refresher the answer is false, meaning nothing changed, and not an error. No lock is
// taken here.
base::Result<bool> controlServer::RefreshBypass(const std::vector<std::string>& links) {
  if (!options_.RefreshBypass) return false;
  return options_.RefreshBypass(links);
}

// Returns the mutation without arming or applying it; the overload that takes a request is the one
// that arms it.
base::Result<mutation> controlServer::Rehijack() {
  if (!options_.Mutator) return base::Fail(base::Error("live changes are not available"));
  return options_.Mutator->Rehijack();
}

// Root and the owner read the whole answer; any other local user what the Guardian's status
// shows them, so the socket next to the Guardian's gives away nothing the Guardian hides.
http::Response controlServer::Status(const base::Context&, const http::Request& request) {
  stats::Report report = report_ ? report_() : stats::Report{};
  // Overwrites whatever the reporter put there, so the state comes from the engine even when there
  // is no reporter and the report is empty.
  report.MutationState = EngineState();
  json::Object answer = stats::ToJson(report);
  return Reply(200, Passes(Gate::kRootOrOwner, request) ? answer : coreapi::PublicReport(answer));
}

http::Response controlServer::Runtime(const base::Context&, const http::Request& request) {
  coreapi::RuntimeState state = options_.Runtime ? options_.Runtime() : coreapi::RuntimeState{};
  // Only root dials through the proxy core (the Guardian's probe and fleet transport): the
  // owner, like everybody else, never learns the user its inbound requires.
  if (!Passes(Gate::kRoot, request)) {
    // Cleared before the state is encoded, so the owner's full answer and the public one are both
    // built without them.
    state.SocksUsername.clear();
    state.SocksPassword.clear();
  }
  json::Object answer = coreapi::ToJson(state);
  return Reply(200, Passes(Gate::kRootOrOwner, request) ? answer : coreapi::PublicRuntime(answer));
}

http::Response controlServer::Capabilities(const base::Context&, const http::Request&) {
  json::Object out;
  out.Add("safe_reconnect", true);
  return Reply(200, out);
}

http::Response controlServer::Commit(const base::Context& ctx, const http::Request&) {
  return Settle(ctx, true);
}

http::Response controlServer::Rollback(const base::Context& ctx, const http::Request&) {
  return Settle(ctx, false);
}

// The request's context ends when its client hangs up: a change that waited for the control
// lock past its client's deadline is not made, as the client reports it failed.
bool controlServer::ClientLeft(const base::Context& ctx, std::string_view what) {
  // Callers ask this after they have the lock, since the wait for it is when a client is most
  // likely to give up; asking earlier would miss that.
  if (!ctx.Done()) return false;
  base::Log("control: {} dropped: its client hung up before it could run", what);
  return true;
}

// Ends the armed change, keeping it when commit is true and reverting it otherwise.
http::Response controlServer::Settle(const base::Context& ctx, bool commit) {
  if (options_.Engine == nullptr) return Failure(501, "the change engine is not available");
  std::lock_guard lock(ControlLock());
  if (ClientLeft(ctx, commit ? "commit" : "rollback")) return Failure(503, kClientGone);
  const base::Status done = commit ? options_.Engine->Commit() : options_.Engine->Rollback();
  // State and cause are read after the engine call but still under the lock, so the reply
  // describes the result of this request and not of the next one.
  const std::string state = EngineState();
  const std::string reverted_by = EngineRevertedBy();
  if (done) return Answer(200, state, commit ? "committed" : "reverted", reverted_by);
  // Having nothing armed is a conflict, not a server error. The state and revert cause go along,
  // so a client that comes too late can still see what the engine recorded.
  if (base::Is(done.error(), confirm::ErrNotArmed)) {
    return Failure(409, commit ? "nothing to commit" : "nothing to rollback", state, reverted_by);
  }
  return Failure(500, done.error().message(), state, reverted_by);
}

// The common path of every handler that arms a change. The maker runs only after the lock is held,
// the client is known to be waiting and no change is pending, so a refused request prepares
// nothing. It must not take the control lock itself, which is already held here.
http::Response controlServer::ArmChange(const base::Context& ctx, const changeMaker& make) {
  if (options_.Engine == nullptr || !options_.Mutator) {
    return Failure(501, "live changes are not available");
  }
  std::lock_guard lock(ControlLock());
  if (ClientLeft(ctx, "change")) return Failure(503, kClientGone);
  // Checked ahead of the maker because making a change can have effects of its own: Server
  // refreshes the bypass in it.
  if (ChangeArmed()) return Failure(409, kAlreadyArmed, "armed");
  auto change = make();
  if (!change) return Failure(change.error().status, change.error().text);
  // The engine gets both halves, so it can undo the change later without help from this server.
  const base::Status armed = options_.Engine->Arm(change->apply, change->undo);
  const std::string state = EngineState();
  if (armed) return Answer(200, state, "armed");
  // The engine's own refusal gets the same 409 as the check above, so clients see one answer for a
  // pending change whichever check finds it.
  if (base::Is(armed.error(), confirm::ErrAlreadyArmed)) return Failure(409, kAlreadyArmed, state);
  const std::string reverted_by = EngineRevertedBy();
  if (base::Is(armed.error(), ErrRoutesStopping)) return Failure(503, kStopping, state, reverted_by);
  return Failure(500, armed.error().message(), state, reverted_by);
}

namespace {

// The link of a transport or server request; empty when the body is unreadable.
std::pair<std::string, std::string> ReadLinks(std::string_view body) {
  nlohmann::json tree;
  auto fields = ReadBody(body, tree);
  if (!fields) return {};
  // A missing or unreadable field becomes an empty string. For the link the handlers turn that
  // into a 400; an empty udp just means there is no separate UDP link.
  return {ReadField<std::string>(*fields, "link").value_or(""),
          ReadField<std::string>(*fields, "udp").value_or("")};
}

}  // namespace

http::Response controlServer::Transport(const base::Context& ctx, const http::Request& request) {
  const auto [link, udp] = ReadLinks(request.body);
  if (link.empty()) return Failure(400, kLinkMissing);
  // The maker captures by reference, which holds because ArmChange calls it before returning.
  return ArmChange(ctx, [&]() -> std::expected<mutation, refusal> {
    auto change = options_.Mutator->SetTransport(link);
    if (!change) return std::unexpected(refusal{400, change.error().message()});
    return std::move(*change);
  });
}

http::Response controlServer::Server(const base::Context& ctx, const http::Request& request) {
  // Refused before the body is even parsed, so a stopping supervisor gives 503 whatever the
  // request says.
  if (RouteChangesClosed()) return Failure(503, kStopping);
  const auto [link, udp] = ReadLinks(request.body);
  if (link.empty()) return Failure(400, kLinkMissing);
  return ArmChange(ctx, [&]() -> std::expected<mutation, refusal> {
    bool bypass_changed = false;
    // The bypass is refreshed before the switch is prepared, because a failure must refuse the
    // switch while the old server is still in use. With both links given the refresh covers both;
    // with no udp it gets a list of one.
    if (options_.RefreshBypass) {
      std::vector<std::string> links{link};
      if (!udp.empty()) links.push_back(udp);
      auto refreshed = options_.RefreshBypass(links);
      if (!refreshed) {
        return std::unexpected(
            refusal{500, "refreshing the bypass failed, so the switch was refused: " +
                             refreshed.error().message()});
      }
      bypass_changed = *refreshed;
    }
    auto change = options_.Mutator->SetServer(link, udp);
    // A link the mutator rejects is the caller's mistake and gives 400, while a failed refresh or
    // re-capture gives 500.
    if (!change) return std::unexpected(refusal{400, change.error().message()});
    // With unchanged bypass addresses the routes already fit, so the switch is armed alone.
    if (!bypass_changed) return std::move(*change);
    // The new server's addresses are routed around the tunnel only after a re-capture.
    auto recapture = options_.Mutator->Rehijack();
    if (!recapture) return std::unexpected(refusal{500, recapture.error().message()});
    // The two become one mutation, so a single commit or rollback settles the routes and the
    // server together.
    return composeMutations(std::move(*recapture), std::move(*change));
  });
}

http::Response controlServer::Rehijack(const base::Context& ctx, const http::Request&) {
  if (RouteChangesClosed()) return Failure(503, kStopping);
  return ArmChange(ctx, [&]() -> std::expected<mutation, refusal> {
    auto change = options_.Mutator->Rehijack();
    if (!change) return std::unexpected(refusal{400, change.error().message()});
    return std::move(*change);
  });
}

// Takes no control lock and arms nothing, so there is nothing to confirm afterwards and a change
// that is already pending stays armed.
http::Response controlServer::Reconnect(const base::Context&, const http::Request&) {
  if (!options_.Mutator) return Failure(501, "live changes are not available");
  const base::Status done = options_.Mutator->Reconnect();
  if (!done) return Failure(500, done.error().message());
  return Answer(200, "reconnected");
}

http::Response controlServer::Reload(const base::Context&, const http::Request&) {
  if (!options_.Reload) return Failure(501, "reload is not available");
  const base::Status done = options_.Reload();
  if (!done) return Failure(500, done.error().message());
  return Answer(200, "reloaded");
}

http::Response controlServer::PathRecoveryGet(const base::Context&, const http::Request&) {
  if (!options_.Recoverer) return Failure(501, "path recovery unavailable");
  return http::JsonResponse(200, PathRecoverySnapshotJSON(options_.Recoverer->Snapshot()));
}

http::Response controlServer::PathRecoveryPost(const base::Context& ctx,
                                               const http::Request& request) {
  if (!options_.Recoverer) return Failure(501, "path recovery unavailable");
  if (RouteChangesClosed()) return Failure(503, kStopping);
  nlohmann::json tree;
  auto fields = ReadBody(request.body, tree);
  const std::string reason =
      fields ? ReadField<std::string>(*fields, "reason").value_or("") : std::string();
  if (reason.empty()) return Failure(400, "reason is required");
  // Dereferencing the fields holds here because a non-empty reason can only have come from a body
  // that was read. The generation is optional and goes on as an empty string when absent.
  PathRecoveryRequest recovery{
      .Reason = reason, .Generation = ReadField<std::string>(*fields, "generation").value_or("")};
  auto [snapshot, failure] = options_.Recoverer->Recover(ctx, recovery);
  // The snapshot is sent on failure too; only the 500 tells the client that the recovery did not
  // succeed.
  return http::JsonResponse(failure ? 500 : 200, PathRecoverySnapshotJSON(snapshot));
}

http::Response controlServer::Apps(const base::Context&, const http::Request& request) {
  if (!options_.AppTraffic) return Failure(501, "app attribution unavailable");
  const base::Values query = base::ParseQueryLenient(request.raw_query);
  const std::string window_name = query.Get("window");
  std::chrono::nanoseconds window = appattr::ReportWindow;
  // Only two windows can be asked for: no name means the default report window and "long" the
  // larger view. Any other text is refused, not replaced by the default.
  if (window_name == "long") {
    window = appattr::AppsWindowReportWindow;
  } else if (!window_name.empty()) {
    return Failure(400, "window must be empty or long");
  }
  // Subscribing comes before the snapshot, so the subscription is already requested when the
  // answer is put together. Without subscribe=1 the request only reads.
  if (query.Get("subscribe") == "1") options_.AppTraffic->SubscribeWindow(window);
  const AppTrafficSnapshot snapshot = options_.AppTraffic->SnapshotWindow(window);
  json::Object out;
  out.Add("subscribed", snapshot.Subscribed)
      .Add("report", appattr::ToJson(snapshot.Report))
      .AddOmitEmpty("error", snapshot.Error ? snapshot.Error->message() : std::string())
      .AddOmitEmpty("window_seconds",
                    std::chrono::duration_cast<std::chrono::seconds>(window).count());
  return Reply(200, out);
}

http::Response controlServer::AppsFanout(const base::Context&, const http::Request&) {
  // Both the traffic source and its fan-out counter may be absent, and either case gives the same
  // 501.
  if (!options_.AppTraffic || !options_.AppTraffic->Fanout()) {
    return Failure(501, "app fanout counting unavailable");
  }
  json::Array counts;
  for (const auto& count : options_.AppTraffic->Fanout()->Counts()) {
    counts.push_back(appattr::ToJson(count));
  }
  json::Object out;
  // With no counts the field is sent as null and not as an empty array, so clients must accept
  // both forms.
  out.Add("counts", json::NullIfEmpty(std::move(counts)));
  return Reply(200, out);
}

// Explains one target twice, first as parsed and then as UDP, and passes both outcomes to one
// reply. The second run works on a copy that differs only in its UDP flag.
http::Response controlServer::Explain(const base::Context&, const http::Request& request) {
  if (!options_.Explain) return Failure(501, "explain unavailable");
  const controlExplain& explain = *options_.Explain;
  const std::string target = base::ParseQueryLenient(request.raw_query).Get("target");
  auto meta = explain.parse(target);
  if (!meta) return Failure(400, meta.error().message());
  // Taken once and only after the target has parsed, so a bad target costs no report.
  const stats::Report report = report_ ? report_() : stats::Report{};
  const dialer::Outcome tcp = explain.explain(*meta);
  route::Meta udp_meta = *meta;
  udp_meta.UDP = true;
  const dialer::Outcome udp = explain.explain(udp_meta);
  return Reply(200, explain.reply(target, tcp, udp, report));
}

http::Response controlServer::Probe(const base::Context& ctx, const http::Request& request) {
  if (!options_.ProbeDial) return Failure(501, "probe unavailable");
  // Repeats the limit that Admit sets, which covers a request that reaches Handle by another way.
  // A body of exactly the limit still passes.
  if (request.body.size() > kProbeBodyLimit) return Failure(400, "bad request");
  nlohmann::json tree;
  auto fields = ReadBody(request.body, tree);
  if (!fields) return Failure(400, "bad request");
  const auto host = ReadField<std::string>(*fields, "host");
  // Read as 64 bits wide, so a value such as 70000 reaches probeServer unchanged instead of being
  // wrapped into the port range here.
  const auto port = ReadField<std::int64_t>(*fields, "port");
  if (!host || !port) return Failure(400, "bad request");
  const ProbeResult result = probeServer(ctx, *options_.ProbeDial, *host, *port);
  // The status is 200 whatever the probe found; clients must read the outcome from the body.
  return Reply(200, ToJson(result));
}

http::Response controlServer::BlobVia(const base::Context& ctx, const http::Request& request) {
  if (!options_.BlobVia) return Failure(501, "blob_via_unavailable");
  if (RouteChangesClosed()) return Failure(503, "blob_via_stopping");
  if (request.body.size() > kBlobViaBodyLimit) return Failure(400, "blob_via_bad_request");
  // The body goes on unparsed, and the callback builds the whole response itself, error statuses
  // included.
  return options_.BlobVia(ctx, request.body, *this);
}

// Stops the process only when the caller names the right one, so a client holding the PID of an
// earlier run cannot stop its successor by mistake. With pid_ 4200, a request for 4100 gets 409.
http::Response controlServer::Shutdown(const base::Context&, const http::Request& request) {
  nlohmann::json tree;
  auto fields = ReadBody(request.body, tree);
  const std::int64_t expected =
      fields ? ReadField<std::int64_t>(*fields, "expected_pid").value_or(0) : 0;
  // An unreadable body, a missing field, zero and negative numbers all end up here, since the
  // first two fall back to 0.
  if (expected <= 0) return Failure(400, "expected_pid is required");
  if (expected != pid_) {
    return Failure(409, fmt::format("expected PID {} does not match Core PID {}", expected, pid_));
  }
  if (!options_.Shutdown) return Failure(501, "cooperative shutdown unavailable");
  http::Response reply = Answer(200, "shutting_down");
  // The stop starts only after the reply, so the client learns that it was accepted before the
  // server goes away. Several accepted requests may each schedule it, and call_once lets just one
  // of them run it. The callback captures this, so the server must outlive the reply.
  reply.after_reply = [this] { std::call_once(shutdown_once_, options_.Shutdown); };
  return reply;
}

}  // namespace trelm::supervisor::detail
