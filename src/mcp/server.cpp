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

// The one protocol version with JSON-RPC batches.
constexpr std::string_view kBatchVersion = "2025-03-26";

// Where the session stands with its client.
enum class Phase { kNew, kInitialized };

// The answers of one batch, sent together as one array once every member has been dealt
// with (a notification or a cancelled call adds no answer).
struct Batch {
  explicit Batch(std::size_t members) : pending(members) {}
  std::mutex mu;
  std::size_t pending;
  base::json::Array answers;
};

// Where the answer to one message goes: a line of its own, or its batch.
struct Destination {
  std::shared_ptr<Batch> batch;
};

// Whether the reader of `fd` has gone: a pipe whose read end is closed reports an error, a
// socket whose peer is closed a hang-up.
bool OutputGone(int fd) {
  pollfd pfd{.fd = fd, .events = 0, .revents = 0};
  return ::poll(&pfd, 1, 0) > 0 && (pfd.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
}

class Session {
 public:
  Session(const base::Context& ctx, base::CancelFunc stop, std::vector<Tool> tools, int out_fd,
          const ServerLimits& limits)
      : ctx_(ctx),
        stop_(std::move(stop)),
        tools_(std::move(tools)),
        out_fd_(out_fd),
        pool_(limits.running_calls, limits.waiting_calls) {}

  // One request line (without its line feed).
  void HandleLine(std::string_view line);
  // The answer to a line that was too long to read.
  void RefuseLongLine(std::size_t max_line) {
    SendError({}, nullptr, kInvalidRequest,
              fmt::format("request line longer than {} bytes was discarded", max_line));
  }

  // False once the output has failed or its reader has gone; serving then stops.
  bool OutputHealthy();
  CallPool& pool() { return pool_; }
  // The first failure of the output, if any.
  std::optional<base::Error> OutputFailure() {
    std::lock_guard lock(out_mu_);
    return out_failure_;
  }

 private:
  void HandleMessage(const nlohmann::json& m, const Destination& to);
  void HandleBatch(const nlohmann::json& batch);
  bool BatchesAllowed();
  void HandleRequest(const Destination& to, const nlohmann::json& id, const std::string& method,
                     const nlohmann::json& params);
  void HandleNotification(const std::string& method, const nlohmann::json& params);
  Object Initialize(const nlohmann::json& params);
  void StartCall(const Destination& to, const nlohmann::json& id, const nlohmann::json& params);
  void RunCall(const Tool& tool, const Destination& to, const nlohmann::json& id,
               const nlohmann::json& arguments, const base::Context& call,
               const std::string& key);

  void SendResult(const Destination& to, const nlohmann::json& id, Value result);
  void SendError(const Destination& to, const nlohmann::json& id, int code, std::string message);
  // Hands one answer (or none) to its destination.
  void Deliver(const Destination& to, std::optional<Object> answer);
  void Send(const Value& message);

  base::Context ctx_;
  const base::CancelFunc stop_;
  const std::vector<Tool> tools_;
  const int out_fd_;

  std::mutex phase_mu_;
  Phase phase_ = Phase::kNew;
  std::string version_;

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
    SendError({}, nullptr, kParseError, "parse error: " + message.error().message());
    return;
  }
  if (message->is_array() && BatchesAllowed()) {
    HandleBatch(*message);
    return;
  }
  HandleMessage(*message, {});
}

// Batches belong to the 2025-03-26 version alone: the one before had none, the later ones
// removed them.
bool Session::BatchesAllowed() {
  std::lock_guard lock(phase_mu_);
  return phase_ == Phase::kInitialized && version_ == kBatchVersion;
}

void Session::HandleBatch(const nlohmann::json& batch) {
  if (batch.empty()) {
    SendError({}, nullptr, kInvalidRequest, "invalid request: empty batch");
    return;
  }
  const Destination to{.batch = std::make_shared<Batch>(batch.size())};
  for (const nlohmann::json& member : batch) {
    if (member.is_array()) {
      SendError(to, nullptr, kInvalidRequest, "invalid request: a batch inside a batch");
      continue;
    }
    HandleMessage(member, to);
  }
}

void Session::HandleMessage(const nlohmann::json& m, const Destination& to) {
  if (!m.is_object() || m.value("jsonrpc", nlohmann::json()) != "2.0" ||
      !m.contains("method") || !m["method"].is_string()) {
    // A reply from the client (it never needs one of ours) or a malformed request.
    if (m.is_object() && !m.contains("method") && (m.contains("result") || m.contains("error"))) {
      Deliver(to, std::nullopt);
      return;
    }
    const nlohmann::json id =
        m.is_object() && m.contains("id") ? m["id"] : nlohmann::json(nullptr);
    SendError(to, id, kInvalidRequest, "invalid request");
    return;
  }
  const std::string method = m["method"].get<std::string>();
  const nlohmann::json params = m.value("params", nlohmann::json::object());
  if (!m.contains("id")) {
    HandleNotification(method, params);
    Deliver(to, std::nullopt);
    return;
  }
  const nlohmann::json& id = m["id"];
  if (!id.is_string() && !id.is_number_integer()) {
    SendError(to, nullptr, kInvalidRequest, "invalid request id");
    return;
  }
  HandleRequest(to, id, method, params);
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

void Session::HandleRequest(const Destination& to, const nlohmann::json& id,
                            const std::string& method, const nlohmann::json& params) {
  if (method == "initialize") {
    SendResult(to, id, Initialize(params));
    return;
  }
  if (method == "ping") {
    SendResult(to, id, Object());
    return;
  }
  {
    std::lock_guard lock(phase_mu_);
    if (phase_ == Phase::kNew) {
      SendError(to, id, kNotInitialized, "server not initialized: send initialize first");
      return;
    }
  }
  if (method == "tools/list") {
    base::json::Array list;
    for (const Tool& tool : tools_) list.emplace_back(ToolJson(tool));
    Object result;
    result.Add("tools", std::move(list));
    SendResult(to, id, std::move(result));
    return;
  }
  if (method == "tools/call") {
    StartCall(to, id, params);
    return;
  }
  SendError(to, id, kMethodNotFound, "method not found: " + method);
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
    version_ = std::string(version);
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

void Session::StartCall(const Destination& to, const nlohmann::json& id,
                        const nlohmann::json& params) {
  if (!params.is_object() || !params.contains("name") || !params["name"].is_string()) {
    SendError(to, id, kInvalidParams, "tools/call needs the tool's name");
    return;
  }
  const std::string name = params["name"].get<std::string>();
  const Tool* tool = nullptr;
  for (const Tool& t : tools_) {
    if (t.name == name) tool = &t;
  }
  if (tool == nullptr) {
    SendError(to, id, kInvalidParams, "unknown tool " + base::json::QuoteString(name));
    return;
  }
  nlohmann::json arguments = params.value("arguments", nlohmann::json::object());
  if (arguments.is_null()) arguments = nlohmann::json::object();
  if (auto st = Validate(*tool->input, arguments); !st) {
    SendResult(to, id, SchemaViolationResult(st.error()));
    return;
  }
  const std::string key = id.dump();
  auto [call, cancel] = base::WithCancel(ctx_);
  {
    std::lock_guard lock(calls_mu_);
    if (calls_.contains(key)) {
      SendError(to, id, kInvalidRequest, "request id already in use");
      cancel();
      return;
    }
    calls_[key] = RunningCall{.cancel = cancel};
  }
  const bool queued = pool_.Submit([this, tool, to, id, arguments, call, key] {
    RunCall(*tool, to, id, arguments, call, key);
  });
  if (!queued) {
    {
      std::lock_guard lock(calls_mu_);
      calls_.erase(key);
    }
    cancel();
    SendError(to, id, kServerBusy, "server busy: too many tool calls are running or waiting");
  }
}

void Session::RunCall(const Tool& tool, const Destination& to, const nlohmann::json& id,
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
  if (finished.cancelled) {
    Deliver(to, std::nullopt);
    return;
  }
  SendResult(to, id, std::move(result));
}

void Session::SendResult(const Destination& to, const nlohmann::json& id, Value result) {
  Object message;
  message.Add("jsonrpc", "2.0");
  message.Add("id", IdValue(id));
  message.Add("result", std::move(result));
  Deliver(to, std::move(message));
}

void Session::SendError(const Destination& to, const nlohmann::json& id, int code,
                        std::string text) {
  Object error;
  error.Add("code", code);
  error.Add("message", std::move(text));
  Object message;
  message.Add("jsonrpc", "2.0");
  message.Add("id", IdValue(id));
  message.Add("error", std::move(error));
  Deliver(to, std::move(message));
}

void Session::Deliver(const Destination& to, std::optional<Object> answer) {
  if (!to.batch) {
    if (answer) Send(*answer);
    return;
  }
  base::json::Array answers;
  {
    std::lock_guard lock(to.batch->mu);
    if (answer) to.batch->answers.emplace_back(std::move(*answer));
    if (--to.batch->pending != 0) return;
    answers = std::move(to.batch->answers);
  }
  // A batch of notifications alone is answered with nothing at all.
  if (!answers.empty()) Send(Value(std::move(answers)));
}

void Session::Send(const Value& message) {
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
      stop_();
      return;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

bool Session::OutputHealthy() {
  std::lock_guard lock(out_mu_);
  if (out_failure_) return false;
  if (!OutputGone(out_fd_)) return true;
  out_failure_ = base::Error("MCP output closed by its reader");
  stop_();
  return false;
}

// Reads lines of at most `max_line` bytes; a longer line is skipped to its end and reported
// once. Ends at the end of the input, on a read failure, when ctx ends or when the output
// fails: each line is looked at only while someone can still read its answer.
base::Status ReadLines(const base::Context& ctx, int in_fd, int out_fd, std::size_t max_line,
                       Session& session) {
  std::string line;
  bool skipping = false;
  std::string chunk(64 * 1024, '\0');
  while (!ctx.Done() && session.OutputHealthy()) {
    pollfd pfds[2] = {{.fd = in_fd, .events = POLLIN, .revents = 0},
                      {.fd = out_fd, .events = 0, .revents = 0}};
    const int ready = ::poll(pfds, 2, 100);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return base::Fail(base::Wrap(base::ErrnoError(errno), "poll MCP input"));
    // An event of the output is looked at by the loop's check before anything is read.
    if (ready == 0 || pfds[1].revents != 0) continue;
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
      if (ctx.Done() || !session.OutputHealthy()) return base::Ok();
      if (!skipping) session.HandleLine(line);
      line.clear();
      skipping = false;
      data.remove_prefix(end + 1);
    }
  }
  if (!skipping && !line.empty() && !ctx.Done() && session.OutputHealthy()) {
    session.HandleLine(line);
  }
  return base::Ok();
}

}  // namespace

const std::vector<std::string_view>& SupportedProtocolVersions() {
  static const std::vector<std::string_view> versions = {"2025-11-25", "2025-06-18",
                                                         std::string_view(kBatchVersion),
                                                         "2024-11-05"};
  return versions;
}

ServeOutcome ServeStreams(const base::Context& ctx, std::vector<Tool> tools, int in_fd,
                          int out_fd, const ServerLimits& limits) {
  // A client that goes away must end the server with a write error, not a signal.
  ::signal(SIGPIPE, SIG_IGN);
  auto [serving, stop] = base::WithCancel(ctx);
  // Left without delete when calls are abandoned: their threads still use it.
  auto* session = new Session(serving, stop, std::move(tools), out_fd, limits);
  const base::Status read = ReadLines(serving, in_fd, out_fd, limits.max_line, *session);
  stop();
  ServeOutcome outcome;
  outcome.calls_abandoned = !session->pool().Drain(limits.drain);
  if (!read) {
    outcome.failure = read.error();
  } else if (auto written = session->OutputFailure()) {
    outcome.failure = std::move(*written);
  }
  if (!outcome.calls_abandoned) delete session;
  return outcome;
}

ServeOutcome Serve(const base::Context& ctx, Ops& ops) {
  return ServeStreams(ctx, RegisterTools(ops), STDIN_FILENO, STDOUT_FILENO, ServerLimits{});
}

}  // namespace trelm::mcp
