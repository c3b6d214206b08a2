/*
 * Turns each control operation into one HTTP request over a Unix socket and its reply into a typed
 * result. Get or Post builds the request, doControlRequest sends it, and the reply goes to a
 * decoder: FetchJSON for most reads, decodeControlResponse for changes, DoPathRecovery for
 * recovery snapshots. Changes report more than success or failure: ChangeReply can also say that a
 * request went unanswered, so its outcome is unknown. No client is kept between calls; each one
 * opens its own.
 */
#include "coreapi/client.h"

#include <array>
#include <filesystem>

#include <fmt/format.h>

#include "base/http_client.h"
#include "base/json_writer.h"
#include "base/url.h"
#include "coreapi/reply_readers.h"

namespace trelm::coreapi {
namespace http = base::http;
namespace json = base::json;

namespace {

// The count must match the list. A spare slot would hold an empty text, and StablePathRecoveryCode
// would then accept an empty code as stable.
constexpr std::array<std::string_view, 9> kStableCodes = {
    "capture_invalid",       "capture_missing",      "recovery_failed",
    "network_unavailable",   "verification_failed",  "recovery_unavailable",
    "underlay_unavailable",  "transport_unavailable", "underlay_rebind_failed",
};

http::Request Get(std::string path) {
  http::Request request;
  request.method = "GET";
  request.path = std::move(path);
  return request;
}

// Without a body the request is sent empty, not as "{}". The content type is chosen separately, so
// a request with no body can still carry it.
http::Request Post(std::string path, const std::optional<json::Object>& body, bool json_type) {
  http::Request request;
  request.method = "POST";
  request.path = std::move(path);
  if (json_type) request.headers.Set("Content-Type", "application/json");
  // Texts and integers only: encoding cannot fail.
  if (body) request.body = *json::Encode(*body);
  return request;
}

base::Error Returned(std::string_view route, int status) {
  return base::Errorf("the control plane {} returned {}", route, status);
}

// The reply's error text, when its body is a control response that has one.
std::string ErrorText(const http::Response& reply) {
  auto decoded = ParseControlResponse(reply.body);
  return decoded ? decoded->Error : std::string();
}

// Adds the reply's own error text when there is one, as in "the control plane /v0/probe returned
// 500: busy"; otherwise the text ends after the status.
base::Error ReturnedWithText(std::string_view route, const http::Response& reply) {
  const std::string text = ErrorText(reply);
  if (text.empty()) return Returned(route, reply.status);
  return base::Errorf("the control plane {} returned {}: {}", route, reply.status, text);
}

// A GET within 3 s whose 200 reply is decoded by `decode`.
template <typename T, typename Decode>
base::Result<T> FetchJSON(const base::Context& ctx, const std::string& socket,
                          std::string_view route, std::string query, Decode&& decode) {
  http::Request request = Get(std::string(route));
  // The query goes out as it stands, so callers must have escaped its values already.
  request.raw_query = std::move(query);
  auto reply = detail::doControlRequest(ctx, socket, std::move(request), detail::kControlTimeout);
  if (!reply) return base::Fail(reply.error());
  // The body of a failed reply is not looked at here; callers that want its error text use
  // ReturnedWithText instead.
  if (reply->status != 200) return base::Fail(Returned(route, reply->status));
  return decode(reply->body);
}

base::Result<AppTrafficResponse> FetchAppTrafficWindow(const std::string& socket,
                                                       std::string_view window) {
  // An empty window leaves the parameter out; "long" gives "subscribe=1&window=long".
  std::string query = "subscribe=1";
  if (!window.empty()) query += "&window=" + base::QueryEscape(window);
  return FetchJSON<AppTrafficResponse>(base::Context::Background(), socket, "/v0/apps",
                                       std::move(query), ParseAppTraffic);
}

// Sends a path-recovery request; a failed recovery shows only its stable code.
PathRecoveryReply DoPathRecovery(const base::Context& ctx, const std::string& socket,
                                 http::Request request, base::Duration timeout) {
  auto reply = detail::doControlRequest(ctx, socket, std::move(request), timeout,
                                       detail::kMaxPathRecoveryReplyBytes);
  if (!reply) return {.Result = base::Fail(reply.error())};
  // The snapshot is parsed before the status is looked at, because a failed recovery also
  // describes itself in the body. A body that cannot be parsed therefore gives the parse error,
  // whatever the status was.
  auto snapshot = ParsePathRecoverySnapshot(reply->body);
  if (!snapshot) return {.Result = base::Fail(snapshot.error())};
  if (reply->status == 200) return {.Snapshot = std::move(*snapshot)};
  // An unlisted code is replaced before the error is built, so the snapshot, the error text and
  // the attached PathRecoveryError all carry the same code.
  if (!StablePathRecoveryCode(snapshot->LastErrorCode)) snapshot->LastErrorCode = "recovery_failed";
  // The free text is dropped so that callers see nothing of the failure but the code.
  snapshot->Detail.clear();
  base::Error error(snapshot->LastErrorCode + ": ");
  error.WithDetail(PathRecoveryError{.Code = snapshot->LastErrorCode});
  return {.Snapshot = std::move(*snapshot), .Result = base::Fail(std::move(error))};
}

// A request that failed before any answer: unanswered unless the dial itself failed.
ChangeReply NoAnswer(base::Error failure) {
  // If the dial failed, the request never left and nothing can have changed. After any other
  // failure the Core may have acted on it, so the caller must not assume that it did not. This is
  // read before failure is moved away.
  const bool dial_failed = base::As<http::DialError>(failure) != nullptr;
  return {.Unanswered = !dial_failed, .Result = base::Fail(std::move(failure))};
}

ChangeReply PostControlBody(const std::string& socket, std::string_view route,
                            const std::optional<json::Object>& body, bool json_type = true) {
  // The background context means a caller cannot cancel the change; the timeout alone bounds the
  // wait.
  auto reply = detail::doControlRequest(base::Context::Background(), socket,
                                        Post(std::string(route), body, json_type),
                                        detail::kControlTimeout);
  if (!reply) return NoAnswer(reply.error());
  return detail::decodeControlResponse(*reply, route);
}

json::Object Links(const std::string& link, const std::string& udp) {
  json::Object body;
  // Both keys are written even when a link is empty, since Add does not omit anything.
  body.Add("link", link).Add("udp", udp);
  return body;
}

}  // namespace

// Exact comparison against the list, returning a copy of the code or nothing for an unknown one.
// DoPathRecovery uses this to decide whether a code may be shown.
std::optional<std::string> StablePathRecoveryCode(std::string_view code) {
  for (std::string_view stable : kStableCodes) {
    if (stable == code) return std::string(code);
  }
  return std::nullopt;
}

std::string PFTokenPath() {
  // The token file is a sibling of the socket: a socket at /a/b.sock would give /a/pf.token. Only
  // the path is built; nothing is opened.
  return (std::filesystem::path(kCoreSocketPath).parent_path() / "pf.token").string();
}

namespace detail {

base::Result<http::Response> doControlRequest(const base::Context& ctx, const std::string& socket,
                                              http::Request request, base::Duration timeout,
                                              std::size_t max_reply_bytes) {
  // HTTP wants a host name, but a Unix socket has none, so a fixed one is filled in for every
  // request.
  request.host = "local";
  // Connecting has its own limit of one second, so an absent or stuck listener is noticed early
  // even when the caller allows a long wait for the reply.
  return http::Client::Unix(socket, {.connect_timeout = std::chrono::seconds(1),
                                     .timeout = timeout,
                                     .max_response_bytes = max_reply_bytes})
      .Do(ctx, request);
}

ChangeReply decodeControlResponse(const http::Response& reply, std::string_view route) {
  // Decoded before the status is checked because both outcomes use it: a 200 needs a readable
  // body, while for other statuses an unreadable one just leaves the state and RevertedBy empty.
  auto decoded = ParseControlResponse(reply.body);
  if (reply.status == 200) {
    // HTTPStatus stays 200 beside the failure, so a caller can tell that the Core did answer.
    if (!decoded) return {.HTTPStatus = reply.status, .Result = base::Fail(decoded.error())};
    return {.State = decoded->State, .RevertedBy = decoded->RevertedBy, .HTTPStatus = reply.status};
  }
  const std::string state = decoded ? decoded->State : std::string();
  const std::string reverted_by = decoded ? decoded->RevertedBy : std::string();
  // A 409 has a special meaning on this one route: there is nothing to roll back. This has to come
  // before the general failure below, which would report it as an ordinary refusal.
  if (route == "/v0/rollback" && reply.status == 409) {
    return {.State = state,
            .RevertedBy = reverted_by,
            .HTTPStatus = reply.status,
            .Result = base::Fail(base::Errorf("{} (the control plane {} returned {})",
                                              base::Error(ErrNothingToRollback), route,
                                              reply.status))};
  }
  return {.State = state,
          .RevertedBy = reverted_by,
          .HTTPStatus = reply.status,
          .Result = base::Fail(ReturnedWithText(route, reply))};
}

ChangeReply postControlBodyWithin(const std::string& socket, std::string_view route,
                                  const std::optional<json::Object>& body,
                                  base::Duration timeout) {
  auto reply = doControlRequest(base::Context::Background(), socket,
                                Post(std::string(route), body, true), timeout);
  if (!reply) {
    // The request was sent but no reply came in time, so the change may or may not have happened.
    // The result says so twice, by the flag and by the text of ErrControlUnanswered.
    if (base::Is(reply.error(), http::ErrTimeout) && !base::As<http::DialError>(reply.error())) {
      return {.Unanswered = true,
              .Result = base::Fail(
                  base::Errorf("{}: {}", base::Error(ErrControlUnanswered), reply.error()))};
    }
    // Here the connection itself timed out. The message is the same, but Unanswered is left unset
    // because the request was never delivered.
    if (base::Is(reply.error(), http::ErrTimeout)) {
      return {.Result = base::Fail(
                  base::Errorf("{}: {}", base::Error(ErrControlUnanswered), reply.error()))};
    }
    // Failures other than timeouts, such as a refused or broken connection, keep their own text.
    return NoAnswer(reply.error());
  }
  return decodeControlResponse(*reply, route);
}

}  // namespace detail

base::Result<stats::Report> FetchStatusReportContext(const base::Context& ctx,
                                                     const std::string& socket) {
  // No query is needed, so the empty braces stand for an empty string.
  return FetchJSON<stats::Report>(ctx, socket, "/v0/status", {}, stats::ParseReport);
}

base::Result<stats::Report> FetchStatusReport(const std::string& socket) {
  return FetchStatusReportContext(base::Context::Background(), socket);
}

base::Result<RuntimeState> FetchRuntimeStateContext(const base::Context& ctx,
                                                    const std::string& socket) {
  return FetchJSON<RuntimeState>(ctx, socket, "/v0/runtime", {}, ParseRuntimeState);
}

base::Result<RuntimeState> FetchRuntimeState(const std::string& socket) {
  return FetchRuntimeStateContext(base::Context::Background(), socket);
}

// Does not use FetchJSON because two statuses get an error of their own and the others should keep
// the reply's text.
base::Result<ExplainResponse> FetchExplain(const std::string& socket, std::string_view target) {
  http::Request request = Get("/v0/explain");
  request.raw_query = "target=" + base::QueryEscape(target);
  auto reply = detail::doControlRequest(base::Context::Background(), socket, std::move(request),
                                        detail::kControlTimeout);
  if (!reply) return base::Fail(reply.error());
  // Checked before the general test, so that a Core without this route, or unable to serve it, is
  // told apart from one that refused the target.
  if (reply->status == 404 || reply->status == 501) {
    return base::Fail(base::Error(ErrExplainUnsupported));
  }
  if (reply->status != 200) return base::Fail(ReturnedWithText("/v0/explain", *reply));
  return ParseExplain(reply->body);
}

base::Result<AppTrafficResponse> FetchAppTraffic(const std::string& socket) {
  // An empty window leaves the choice to the Core, while FetchAppTrafficAppsWindow asks for
  // "long".
  return FetchAppTrafficWindow(socket, {});
}

base::Result<AppTrafficResponse> FetchAppTrafficAppsWindow(const std::string& socket) {
  return FetchAppTrafficWindow(socket, "long");
}

base::Result<std::vector<FanoutCount>> FetchAppFanout(const std::string& socket) {
  return FetchJSON<std::vector<FanoutCount>>(base::Context::Background(), socket,
                                             "/v0/apps/fanout", {}, ParseFanout);
}

// The answer is a bool inside a Result: test for failure first, then read the value, or "could not
// ask" is mistaken for a yes or no.
base::Result<bool> SupportsSafeReconnect(const std::string& socket) {
  return FetchJSON<bool>(base::Context::Background(), socket, "/v0/capabilities", {},
                         ParseSafeReconnect);
}

PathRecoveryReply FetchPathRecovery(const base::Context& ctx, const std::string& socket) {
  return DoPathRecovery(ctx, socket, Get("/v0/path-recovery"), detail::kControlTimeout);
}

ChangeReply CommitControl(const std::string& socket) {
  // Sent without a body but still marked as JSON, as in the reload and rehijack calls below.
  return PostControlBody(socket, "/v0/commit", std::nullopt);
}

ChangeReply ReloadControl(const std::string& socket) {
  return PostControlBody(socket, "/v0/reload", std::nullopt);
}

ChangeReply SetTransportControl(const std::string& socket, const std::string& link) {
  json::Object body;
  body.Add("link", link);
  return PostControlBody(socket, "/v0/transport", body);
}

ChangeReply RehijackControl(const std::string& socket) {
  return PostControlBody(socket, "/v0/rehijack", std::nullopt);
}

ChangeReply RollbackControl(const std::string& socket) {
  // Waits for kUnansweredTimeout rather than the usual control timeout, and reports a timeout as
  // ErrControlUnanswered.
  return detail::postControlBodyWithin(socket, "/v0/rollback", std::nullopt,
                                       detail::kUnansweredTimeout);
}

ChangeReply SetServerControl(const std::string& socket, const std::string& link,
                             const std::string& udp_link) {
  // Handled like a rollback: a timeout after sending sets Unanswered, and the caller has to find
  // out which server is now in use.
  return detail::postControlBodyWithin(socket, "/v0/server", Links(link, udp_link),
                                       detail::kUnansweredTimeout);
}

ChangeReply ReconnectControlContext(const base::Context& ctx, const std::string& socket) {
  // The one POST here without a content type. It takes the caller's context, so unlike the other
  // changes it can be cancelled from outside.
  auto reply = detail::doControlRequest(ctx, socket, Post("/v0/reconnect", std::nullopt, false),
                                        base::Duration::zero());
  // The failure is handed on as it is, without the dial test that NoAnswer makes.
  if (!reply) return {.Result = base::Fail(reply.error())};
  return detail::decodeControlResponse(*reply, "/v0/reconnect");
}

base::Status ShutdownControl(const base::Context& ctx, const std::string& socket,
                             std::int64_t expected_pid) {
  // Zero and negative values are refused before anything is sent. The pid goes along in the body
  // to name the process the caller means to stop.
  if (expected_pid <= 0) return base::Fail(base::Error("expected Core PID must be positive"));
  json::Object body;
  body.Add("expected_pid", expected_pid);
  auto reply = detail::doControlRequest(ctx, socket, Post("/v0/shutdown", body, true),
                                        detail::kControlTimeout);
  if (!reply) return base::Fail(reply.error());
  // Any status but 200 is a failure with the reply's text; the body of a 200 is not read.
  if (reply->status != 200) return base::Fail(ReturnedWithText("/v0/shutdown", *reply));
  return base::Ok();
}

PathRecoveryReply RecoverPathControl(const base::Context& ctx, const std::string& socket,
                                     const std::string& reason, const std::string& generation) {
  json::Object body;
  // The reason is always sent, but an empty generation drops its key instead of sending "".
  body.Add("reason", reason).AddOmitEmpty("generation", generation);
  return DoPathRecovery(ctx, socket, Post("/v0/path-recovery", body, true), base::Duration::zero());
}

base::Result<ProbeResult> ProbeControlContext(const base::Context& ctx, const std::string& socket,
                                              const std::string& host, std::int64_t port) {
  json::Object body;
  body.Add("host", host).Add("port", port);
  // A probe gets 12 seconds, its own limit, instead of the shorter control timeout.
  auto reply = detail::doControlRequest(ctx, socket, Post("/v0/probe", body, true),
                                        std::chrono::seconds(12));
  if (!reply) return base::Fail(reply.error());
  if (reply->status != 200) return base::Fail(ReturnedWithText("/v0/probe", *reply));
  return ParseProbeResult(reply->body);
}

base::Result<ProbeResult> ProbeControl(const std::string& socket, const std::string& host,
                                       std::int64_t port) {
  // Same probe without a way to cancel it: the call returns when the reply arrives or a limit runs
  // out.
  return ProbeControlContext(base::Context::Background(), socket, host, port);
}

}  // namespace trelm::coreapi
