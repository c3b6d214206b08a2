// The client of the Core's control socket: one plain function per route, the socket path
// first, no state between calls. Each call opens its own connection and closes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/http.h"
#include "appattr/fanout.h"
#include "base/json_value.h"
#include "coreapi/records.h"
#include "stats/report.h"
#include "stats/rule_outcome.h"

namespace trelm::coreapi {

inline constexpr std::string_view kCoreSocketPath = "/var/run/trelm/core.sock";

// A change request with its own time-out (75 s) got no answer in time.
inline const base::Sentinel ErrControlUnanswered{"trelm's core did not answer in time"};
// "/v0/rollback" answered 409: nothing was armed.
inline const base::Sentinel ErrNothingToRollback{"nothing to roll back"};
// "/v0/explain" answered 404 or 501.
inline const base::Sentinel ErrExplainUnsupported{"this Core does not publish /v0/explain"};

// A failed path recovery as callers see it: only its stable code. Found with
// base::As<PathRecoveryError>; its text is the code, ": " and the detail.
struct PathRecoveryError {
  std::string Code;
  std::string Detail;
};

// The code when it is one of the stable path-recovery codes, else nothing.
std::optional<std::string> StablePathRecoveryCode(std::string_view code);

// The file that holds the pf enable token, beside the Core's socket.
std::string PFTokenPath();

// The state the Core reported for a change, and the change's failure if any.
struct ChangeReply {
  std::string State;
  // Why a reverted change was undone, as the Core said (ControlResponse::RevertedBy).
  std::string RevertedBy;
  // The request reached the Core's socket but no answer came (its time ran out or the
  // connection broke): whether the Core acts on it is unknown. False when the dial failed
  // (nothing was sent) and when the Core answered.
  bool Unanswered = false;
  // The HTTP status the Core answered with; 0 when it did not answer.
  int HTTPStatus = 0;
  base::Status Result = base::Ok();
};

struct PathRecoveryReply {
  PathRecoverySnapshot Snapshot;
  base::Status Result = base::Ok();
};

struct AppTrafficResponse {
  bool Subscribed = false;
  nlohmann::json Report;  // the applications report as the Core sent it
  std::string Error;
  std::int64_t WindowSeconds = 0;
};

// The Core's hourly fan-out record, read back as the Core wrote it.
using FanoutCount = appattr::FanoutCount;

struct ExplainPath {
  std::string Effective;
  std::string Decision;
  std::string Source;
  std::string Rule;
  std::string BlockedBy;
  std::string Egress;
  std::optional<stats::RuleOutcome> Run;
  std::optional<stats::RuleOutcome> History;
};

struct ExplainResponse {
  std::string Target;
  std::string Domain;
  std::string IP;
  bool FakeIPResolved = false;
  ExplainPath TCP;
  ExplainPath UDP;
  std::string TunnelHealth;
  std::string UDPTransportHealth;
  bool RouterMissing = false;
  std::int64_t HistoryWindowSeconds = 0;
  std::vector<std::string> HistoryVersions;
  bool HistoryOverflowed = false;
};

// Reads.
base::Result<stats::Report> FetchStatusReportContext(const base::Context& ctx,
                                                     const std::string& socket);
base::Result<stats::Report> FetchStatusReport(const std::string& socket);
base::Result<RuntimeState> FetchRuntimeState(const std::string& socket);
base::Result<RuntimeState> FetchRuntimeStateContext(const base::Context& ctx,
                                                    const std::string& socket);
base::Result<ExplainResponse> FetchExplain(const std::string& socket, std::string_view target);
base::Result<AppTrafficResponse> FetchAppTraffic(const std::string& socket);
base::Result<AppTrafficResponse> FetchAppTrafficAppsWindow(const std::string& socket);
base::Result<std::vector<FanoutCount>> FetchAppFanout(const std::string& socket);
base::Result<bool> SupportsSafeReconnect(const std::string& socket);
PathRecoveryReply FetchPathRecovery(const base::Context& ctx, const std::string& socket);

// Changes.
ChangeReply CommitControl(const std::string& socket);
ChangeReply ReloadControl(const std::string& socket);
ChangeReply SetTransportControl(const std::string& socket, const std::string& link);
ChangeReply RehijackControl(const std::string& socket);
ChangeReply RollbackControl(const std::string& socket);
ChangeReply SetServerControl(const std::string& socket, const std::string& link,
                             const std::string& udp_link);
ChangeReply ReconnectControlContext(const base::Context& ctx, const std::string& socket);

// Other calls.
base::Status ShutdownControl(const base::Context& ctx, const std::string& socket,
                             std::int64_t expected_pid);
PathRecoveryReply RecoverPathControl(const base::Context& ctx, const std::string& socket,
                                     const std::string& reason, const std::string& generation);
base::Result<ProbeResult> ProbeControlContext(const base::Context& ctx, const std::string& socket,
                                              const std::string& host, std::int64_t port);
base::Result<ProbeResult> ProbeControl(const std::string& socket, const std::string& host,
                                       std::int64_t port);

namespace detail {

inline constexpr auto kControlTimeout = std::chrono::seconds(3);
inline constexpr auto kUnansweredTimeout = std::chrono::seconds(75);
// A path-recovery snapshot is a small record; a reply beyond this is refused unread.
inline constexpr std::size_t kMaxPathRecoveryReplyBytes = 64 << 10;

// One request to "http://local" + route over the socket: a 1 s connect time-out, unless zero
// an overall time-out, and a reply body of at most `max_reply_bytes`.
base::Result<base::http::Response> doControlRequest(const base::Context& ctx,
                                                    const std::string& socket,
                                                    base::http::Request request,
                                                    base::Duration timeout,
                                                    std::size_t max_reply_bytes = 64 << 20);
// A POST with the JSON body (none when empty) within `timeout`; a time-out of the request
// becomes ErrControlUnanswered.
ChangeReply postControlBodyWithin(const std::string& socket, std::string_view route,
                                  const std::optional<base::json::Object>& body,
                                  base::Duration timeout);
ChangeReply decodeControlResponse(const base::http::Response& reply, std::string_view route);

}  // namespace detail
}  // namespace trelm::coreapi
