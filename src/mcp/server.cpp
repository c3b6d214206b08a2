#include "mcp/server.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/strings.h"
#include "base/system_error.h"
#include "mcp/call_pool.h"

namespace trelm::mcp {
namespace {

using base::json::Object;
using base::json::Value;

// JSON-RPC error codes.
constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;
constexpr int kServerBusy = -32000;
constexpr int kNotInitialized = -32002;

// Where the session stands with its client.
enum class Phase { kNew, kInitialized };

class Session {
 public:
  Session(const base::Context& ctx, std::vector<Tool> tools, int out_fd,
          const ServerLimits& limits)
      : ctx_(ctx),
        tools_(std::move(tools)),
        out_fd_(out_fd),
        pool_(limits.running_calls, limits.waiting_calls) {}

  // One request line (without its line feed).
  void HandleLine(std::string_view line);
  // The answer to a line that was too long to read.
  void RefuseLongLine(std::size_t max_line) {
    SendError(nullptr, kInvalidRequest,
              fmt::format("request line longer than {} bytes was discarded", max_line));
  }

  CallPool& pool() { return pool_; }
  // The first failure of the output, if any.
  std::optional<base::Error> OutputFailure() {
    std::lock_guard lock(out_mu_);
    return out_failure_;
  }

 private:
  void HandleRequest(const nlohmann::json& id, const std::string& method,
                     const nlohmann::json& params);
  void HandleNotification(const std::string& method, const nlohmann::json& params);
  Object Initialize(const nlohmann::json& params);
  void StartCall(const nlohmann::json& id, const nlohmann::json& params);
  void RunCall(const Tool& tool, const nlohmann::json& id, const nlohmann::json& arguments,
               const base::Context& call, const std::string& key);

  void SendResult(const nlohmann::json& id, Value result);
  void SendError(const nlohmann::json& id, int code, std::string message);
  void Send(const Object& message);

  base::Context ctx_;
  const std::vector<Tool> tools_;
  const int out_fd_;

  std::mutex phase_mu_;
  Phase phase_ = Phase::kNew;

  // The running calls by their request ID (as JSON text), for the cancellation notice.
  struct RunningCall {
    base::CancelFunc cancel;
    bool cancelled = false;
  };
  std::mutex calls_mu_;
  std::map<std::string, RunningCall> calls_;

  std::mutex out_mu_;
  std::optional<base::Error> out_failure_;

  // Last: its threads end before the members they use.
  CallPool pool_;
};

Value IdValue(const nlohmann::json& id) { return base::json::FromNlohmann(id); }

void Session::HandleLine(std::string_view line) {
  if (base::TrimSpace(line).empty()) return;
  auto message = base::json::Parse(line);
  if (!message) {
    SendError(nullptr, kParseError, "parse error: " + message.error().message());
    return;
  }
  const nlohmann::json& m = *message;
  if (!m.is_object() || m.value("jsonrpc", nlohmann::json()) != "2.0" ||
      !m.contains("method") || !m["method"].is_string()) {
    // A reply from the client (it never needs one of ours) or a malformed request.
    if (m.is_object() && !m.contains("method") && (m.contains("result") || m.contains("error"))) {
      return;
    }
    const nlohmann::json id =
        m.is_object() && m.contains("id") ? m["id"] : nlohmann::json(nullptr);
    SendError(id, kInvalidRequest, "invalid request");
    return;
  }
  const std::string method = m["method"].get<std::string>();
  const nlohmann::json params = m.value("params", nlohmann::json::object());
  if (!m.contains("id")) {
    HandleNotification(method, params);
    return;
  }
  const nlohmann::json& id = m["id"];
  if (!id.is_string() && !id.is_number_integer()) {
    SendError(nullptr, kInvalidRequest, "invalid request id");
    return;
  }
  HandleRequest(id, method, params);
}

void Session::HandleNotification(const std::string& method, const nlohmann::json& params) {
  if (method != "notifications/cancelled" || !params.is_object() ||
      !params.contains("requestId")) {
    return;  // notifications/initialized and any other notice need nothing
  }
  std::lock_guard lock(calls_mu_);
  const auto it = calls_.find(params["requestId"].dump());
  if (it == calls_.end()) return;
  it->second.cancelled = true;
  it->second.cancel();
}

void Session::HandleRequest(const nlohmann::json& id, const std::string& method,
                            const nlohmann::json& params) {
  if (method == "initialize") {
    SendResult(id, Initialize(params));
    return;
  }
  if (method == "ping") {
    SendResult(id, Object());
    return;
  }
  {
    std::lock_guard lock(phase_mu_);
    if (phase_ == Phase::kNew) {
      SendError(id, kNotInitialized, "server not initialized: send initialize first");
      return;
    }
  }
  if (method == "tools/list") {
    base::json::Array list;
    for (const Tool& tool : tools_) list.emplace_back(ToolJson(tool));
    Object result;
    result.Add("tools", std::move(list));
    SendResult(id, std::move(result));
    return;
  }
  if (method == "tools/call") {
    StartCall(id, params);
    return;
  }
  SendError(id, kMethodNotFound, "method not found: " + method);
}

Object Session::Initialize(const nlohmann::json& params) {
  const auto& supported = SupportedProtocolVersions();
  std::string_view version = supported.front();
  if (params.is_object() && params.contains("protocolVersion") &&
      params["protocolVersion"].is_string()) {
    const std::string asked = params["protocolVersion"].get<std::string>();
    for (std::string_view known : supported) {
      if (known == asked) version = known;
    }
  }
  {
    std::lock_guard lock(phase_mu_);
    phase_ = Phase::kInitialized;
  }
  Object tools;
  tools.Add("listChanged", false);
  Object capabilities;
  capabilities.Add("tools", std::move(tools));
  Object info;
  info.Add("name", kServerName);
  info.Add("version", kServerVersion);
  Object result;
  result.Add("protocolVersion", version);
  result.Add("capabilities", std::move(capabilities));
  result.Add("serverInfo", std::move(info));
  return result;
}

void Session::StartCall(const nlohmann::json& id, const nlohmann::json& params) {
  if (!params.is_object() || !params.contains("name") || !params["name"].is_string()) {
    SendError(id, kInvalidParams, "tools/call needs the tool's name");
    return;
  }
  const std::string name = params["name"].get<std::string>();
  const Tool* tool = nullptr;
  for (const Tool& t : tools_) {
    if (t.name == name) tool = &t;
  }
  if (tool == nullptr) {
    SendError(id, kInvalidParams, "unknown tool " + base::json::QuoteString(name));
    return;
  }
  nlohmann::json arguments = params.value("arguments", nlohmann::json::object());
  if (arguments.is_null()) arguments = nlohmann::json::object();
  if (auto st = Validate(*tool->input, arguments); !st) {
    SendResult(id, SchemaViolationResult(st.error()));
    return;
  }
  const std::string key = id.dump();
  auto [call, cancel] = base::WithCancel(ctx_);
  {
    std::lock_guard lock(calls_mu_);
    if (calls_.contains(key)) {
      SendError(id, kInvalidRequest, "request id already in use");
      cancel();
      return;
    }
    calls_[key] = RunningCall{.cancel = cancel};
  }
  const bool queued = pool_.Submit(
      [this, tool, id, arguments, call, key] { RunCall(*tool, id, arguments, call, key); });
  if (!queued) {
    {
      std::lock_guard lock(calls_mu_);
      calls_.erase(key);
    }
    cancel();
    SendError(id, kServerBusy, "server busy: too many tool calls are running or waiting");
  }
}

void Session::RunCall(const Tool& tool, const nlohmann::json& id,
                      const nlohmann::json& arguments, const base::Context& call,
                      const std::string& key) {
  Object result = tool.handler(call, arguments);
  RunningCall finished;
  {
    std::lock_guard lock(calls_mu_);
    finished = calls_[key];
    calls_.erase(key);
  }
  finished.cancel();
  // A cancelled request is not answered: the client has stopped waiting for it.
  if (!finished.cancelled) SendResult(id, std::move(result));
}

void Session::SendResult(const nlohmann::json& id, Value result) {
  Object message;
  message.Add("jsonrpc", "2.0");
  message.Add("id", IdValue(id));
  message.Add("result", std::move(result));
  Send(message);
}

void Session::SendError(const nlohmann::json& id, int code, std::string text) {
  Object error;
  error.Add("code", code);
  error.Add("message", std::move(text));
  Object message;
  message.Add("jsonrpc", "2.0");
  message.Add("id", IdValue(id));
  message.Add("error", std::move(error));
  Send(message);
}

void Session::Send(const Object& message) {
  auto encoded = base::json::Encode(message, {.trailing_newline = true});
  if (!encoded) return;
  std::lock_guard lock(out_mu_);
  if (out_failure_) return;
  std::string_view rest = *encoded;
  while (!rest.empty()) {
    const ssize_t n = ::write(out_fd_, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      out_failure_ = base::Wrap(base::ErrnoError(errno), "write MCP output");
      return;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Reads lines of at most `max_line` bytes; a longer line is skipped to its end and reported
// once. Ends at the end of the input, on a read failure or when ctx ends.
base::Status ReadLines(const base::Context& ctx, int in_fd, std::size_t max_line,
                       Session& session) {
  std::string line;
  bool skipping = false;
  std::string chunk(64 * 1024, '\0');
  while (!ctx.Done()) {
    pollfd pfd{.fd = in_fd, .events = POLLIN, .revents = 0};
    const int ready = ::poll(&pfd, 1, 100);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return base::Fail(base::Wrap(base::ErrnoError(errno), "poll MCP input"));
    if (ready == 0) continue;
    const ssize_t n = ::read(in_fd, chunk.data(), chunk.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return base::Fail(base::Wrap(base::ErrnoError(errno), "read MCP input"));
    if (n == 0) break;
    std::string_view data(chunk.data(), static_cast<std::size_t>(n));
    while (!data.empty()) {
      const std::size_t end = data.find('\n');
      const std::string_view piece = data.substr(0, end);
      if (!skipping) {
        if (line.size() + piece.size() > max_line) {
          skipping = true;
          line.clear();
          line.shrink_to_fit();
          session.RefuseLongLine(max_line);
        } else {
          line.append(piece);
        }
      }
      if (end == std::string_view::npos) break;
      if (!skipping) session.HandleLine(line);
      line.clear();
      skipping = false;
      data.remove_prefix(end + 1);
    }
  }
  if (!skipping && !line.empty()) session.HandleLine(line);
  return base::Ok();
}

}  // namespace

const std::vector<std::string_view>& SupportedProtocolVersions() {
  static const std::vector<std::string_view> versions = {"2025-06-18", "2025-11-25",
                                                         "2025-03-26", "2024-11-05"};
  return versions;
}

base::Result<ServeOutcome> ServeStreams(const base::Context& ctx, std::vector<Tool> tools,
                                        int in_fd, int out_fd, const ServerLimits& limits,
                                        const std::function<void()>& on_input_end) {
  // A client that goes away must end the server with a write error, not a signal.
  ::signal(SIGPIPE, SIG_IGN);
  auto [serving, stop] = base::WithCancel(ctx);
  // Left without delete when calls are abandoned: their threads still use it.
  auto* session = new Session(serving, std::move(tools), out_fd, limits);
  const base::Status read = ReadLines(serving, in_fd, limits.max_line, *session);
  stop();
  if (on_input_end) on_input_end();
  ServeOutcome outcome;
  outcome.calls_abandoned = !session->pool().Drain(limits.drain);
  const std::optional<base::Error> written = session->OutputFailure();
  if (!outcome.calls_abandoned) delete session;
  if (!read) return base::Fail(read.error());
  if (written) return base::Fail(*written);
  return outcome;
}

base::Result<ServeOutcome> Serve(const base::Context& ctx, Ops& ops,
                                 const std::function<void()>& on_input_end) {
  return ServeStreams(ctx, RegisterTools(ops), STDIN_FILENO, STDOUT_FILENO, ServerLimits{},
                      on_input_end);
}

}  // namespace trelm::mcp
