/*
 * Answers two read-only requests: the last lines of a set of log files, and the Core's routing
 * explanation for one target. Both handlers check the request first and turn each failure into a
 * fixed code or text, keeping error details for the log. For logs, the line count is parsed once,
 * then each source is read with TailLines, redacted line by line and added to one JSON reply. For
 * explain, the trimmed target goes over the control socket and the answer comes back as JSON.
 */
#include "guardian/logs/logs_route.h"

#include <charconv>

#include "base/log.h"
#include "base/strings.h"
#include "base/url.h"
#include "coreapi/client.h"
#include "coreapi/explain_json.h"
#include "guardian/api/replies.h"
#include "guardian/logs/log_tail.h"
#include "report/log_secrets.h"
#include "guardianapi/requests.h"

namespace trelm::guardian {
namespace http = base::http;

namespace {

constexpr int kDefaultLines = 200;
constexpr int kMaxLines = 2000;
constexpr std::size_t kMaxExplainTarget = 256;

// No value and an empty value both give the default; nullopt means the request must be refused.
// The whole text must be a number: "1.5" parses as 1 but leaves ".5", so the end check refuses it.
std::optional<int> LineCount(std::string_view raw_query) {
  const std::string text = base::ParseQueryLenient(raw_query).Get("lines");
  if (text.empty()) return kDefaultLines;
  int value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < 1 || value > kMaxLines) return std::nullopt;
  return value;
}

// "lines" is a list also when a log is empty or unreadable.
base::json::Object LogsJson(const guardianapi::LogsResponse& reply) {
  base::json::Array logs;
  for (const guardianapi::LogTail& tail : reply.Logs) {
    base::json::Object object = guardianapi::ToJson(tail);
    if (tail.Lines.empty()) object.Add("lines", base::json::Array{});
    logs.emplace_back(std::move(object));
  }
  return base::json::Object().Add("logs", std::move(logs));
}

}  // namespace

std::vector<LogSource> GuardianLogSources() {
  return {{"guardian", "/var/log/trelm-guard.log"},
          {"guardian-errors", "/var/log/trelm-guard.err.log"},
          {"core", "/var/log/trelm.log"}};
}

std::string LogSourceName(std::string_view path) {
  for (const LogSource& source : GuardianLogSources()) {
    if (source.Path == path) return source.Name;
  }
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

http::Response ServeLogs(const std::optional<std::vector<LogSource>>& sources, const report::LogRedaction& redaction,
                         const http::Request& request) {
  if (!sources) return ErrorReply(501, "logs unavailable on this platform");
  if (request.method != "GET") return MethodNotAllowed();
  const std::optional<int> count = LineCount(request.raw_query);
  if (!count) return CodeReply(400, "logs_bad_request");
  guardianapi::LogsResponse reply;
  for (const LogSource& source : *sources) {
    guardianapi::LogTail tail{.Name = source.Name, .Path = source.Path, .Lines = {}, .Unavailable = {}};
    auto lines = TailLines(source.Path, *count);
    // One unreadable log does not fail the reply: its entry carries a fixed text, the error goes
    // to the log, and the loop moves on to the next source.
    if (!lines) {
      base::Log("guardian_logs_read_failed name={} path={} err={}", source.Name, source.Path, lines.error());
      tail.Unavailable = "could not read this log";
    } else {
      for (const std::string& line : *lines) tail.Lines.push_back(redaction.Line(line));
    }
    reply.Logs.push_back(std::move(tail));
  }
  return GuardianJSON(200, LogsJson(reply));
}

http::Response ServeExplain(const std::string& core_socket, const http::Request& request) {
  if (request.method != "GET") return MethodNotAllowed();
  const std::string target(base::TrimSpace(base::ParseQueryLenient(request.raw_query).Get("target")));
  // Trimming comes first, so a target of spaces counts as empty. The longest accepted target is
  // 255 bytes.
  if (target.empty() || target.size() >= kMaxExplainTarget) return CodeReply(400, "explain_target_invalid");
  if (core_socket.empty()) return CodeReply(501, "explain_unsupported");
  auto explained = coreapi::FetchExplain(core_socket, target);
  if (!explained) {
    // A Core that cannot explain gets 501, the same answer as no socket at all; other failures
    // give 503.
    if (base::Is(explained.error(), coreapi::ErrExplainUnsupported)) return CodeReply(501, "explain_unsupported");
    base::Log("guardian_explain_failed err={}", explained.error());
    return CodeReply(503, "explain_core_unreachable");
  }
  return GuardianJSON(200, coreapi::ToJson(*explained));
}

}  // namespace trelm::guardian
