// The protocol over a pair of pipes: initialisation and version negotiation, the answers to
// bad input (each a JSON-RPC error after which the server goes on), the bound on calls, the
// cancellation notice and the end of the input.
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "mcp/live_ops.h"
#include "mcp/server.h"
#include "mcp/testing_ops.h"

namespace trelm::mcp {
namespace {

using nlohmann::json;

// Plays the client: the constructor runs ServeStreams on a thread between two pipes, and the tests
// write request lines and read answers at the other ends. The server thread closes its own two
// descriptors once serving returns, while Peer owns the remaining two. outcome_ is written by that
// thread without a lock, so it may be read only after JoinServer.
class Peer {
 public:
  explicit Peer(std::vector<Tool> tools, ServerLimits limits = {}) {
    int in[2], out[2];
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
    to_server_ = in[1];
    from_server_ = out[0];
    server_ = std::thread([this, tools = std::move(tools), limits, rfd = in[0], wfd = out[1]] {
      outcome_ = ServeStreams(base::Context::Background(), tools, rfd, wfd, limits);
      ::close(rfd);
      ::close(wfd);
    });
  }
  // The order matters: closing the input is what makes the server leave its read loop, so joining
  // first would wait forever. The output is closed last, so that the server is not ended by a
  // vanished reader while it finishes.
  ~Peer() {
    CloseInput();
    JoinServer();
    CloseOutput();
  }

  void Send(std::string_view line) { Write(std::string(line) + '\n'); }
  // Bytes as they are, in one write where the pipe takes them.
  void Write(const std::string& data) {
    std::string_view rest = data;
    // A pipe may take just part of the data, as with the 2 MiB line of the bad input test, so the
    // rest is written as the server drains it.
    while (!rest.empty()) {
      const ssize_t n = ::write(to_server_, rest.data(), rest.size());
      ASSERT_GT(n, 0);
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void Request(int id, std::string method, json params = json::object()) {
    Send(json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}.dump());
  }
  void Call(int id, std::string tool, json arguments = json::object()) {
    Request(id, "tools/call", {{"name", tool}, {"arguments", arguments}});
  }
  // Takes the reply off the pipe, so that the next Receive belongs to the test's own request. The
  // notice that follows has no id and gets no answer.
  void Initialize(const std::string& version = "2025-06-18") {
    Request(0, "initialize", {{"protocolVersion", version}});
    Receive();
    Send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  }

  // The next message, or null after 5 s.
  json Receive(int timeout_ms = 5000) {
    while (true) {
      // One read can bring several answers or part of one. Complete lines are served from buffer_
      // first, and whatever follows the line feed stays there for the next call.
      if (const auto end = buffer_.find('\n'); end != std::string::npos) {
        const std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return json::parse(line);
      }
      pollfd pfd{.fd = from_server_, .events = POLLIN, .revents = 0};
      // The timeout bounds each wait for more bytes, not the whole call: a partial line starts it
      // anew. The end of the output also yields null.
      if (::poll(&pfd, 1, timeout_ms) <= 0) return nullptr;
      char chunk[65536];
      const ssize_t n = ::read(from_server_, chunk, sizeof chunk);
      if (n <= 0) return nullptr;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  void CloseInput() {
    if (to_server_ >= 0) ::close(to_server_);
    // The -1 keeps the destructor from closing the descriptor a second time, when its number may
    // already belong to another file.
    to_server_ = -1;
  }
  void JoinServer() {
    if (server_.joinable()) server_.join();
  }
  const ServeOutcome& outcome() const { return outcome_; }
  // Closes the read end of the server's output, as a client that stops reading does.
  void CloseOutput() {
    if (from_server_ >= 0) ::close(from_server_);
    from_server_ = -1;
  }

 private:
  int to_server_ = -1;
  int from_server_ = -1;
  std::string buffer_;
  ServeOutcome outcome_;
  std::thread server_;
};

// The same session is initialised six times, and each request negotiates afresh. For "1999-01-01"
// no supported version matches, so Initialize keeps the front of its list, "2025-11-25".
TEST(ServerTest, InitializeNegotiatesTheVersionAndNamesTheServer) {
  FakeOps ops;
  Peer peer(RegisterTools(ops));
  for (const std::string asked :
       {"2025-06-18", "2025-11-25", "2025-03-26", "2024-11-05", "1999-01-01", "2099-01-01"}) {
    peer.Request(1, "initialize", {{"protocolVersion", asked},
                                   {"capabilities", json::object()},
                                   {"clientInfo", {{"name", "t"}, {"version", "1"}}}});
    const json reply = peer.Receive();
    // A version this server does not know is answered with the newest it speaks.
    const bool known = !asked.starts_with("1999") && !asked.starts_with("2099");
    EXPECT_EQ(reply["result"]["protocolVersion"], known ? asked : "2025-11-25");
    EXPECT_EQ(reply["result"]["serverInfo"], json({{"name", "trelm"}, {"version", "v0.1.0"}}));
    EXPECT_TRUE(reply["result"]["capabilities"].contains("tools"));
  }
}

TEST(ServerTest, BadInputGetsAJSONRPCErrorAndTheServerGoesOn) {
  FakeOps ops;
  Peer peer(RegisterTools(ops));
  // Before initialize both the tool list and a tool call are refused by the phase check, so the
  // call never gets as far as StartCall.
  peer.Request(1, "tools/list");
  EXPECT_EQ(peer.Receive()["error"]["code"], -32002);
  peer.Call(2, "trelm_ping");
  EXPECT_EQ(peer.Receive()["error"]["code"], -32002);
  peer.Initialize();
  struct Case {
    std::string line;
    int code;
  };
  // The line of 2 << 20 bytes is twice the default max_line of 1 << 20: it is refused once and
  // skipped to its line feed. The array [1,2] is no batch under 2025-06-18, so it is refused as a
  // whole for not being an object.
  const Case cases[] = {
      {"this is not json", -32700},
      {std::string(2 << 20, 'x'), -32600},
      {R"({"jsonrpc":"2.0","id":3,"method":"no/such"})", -32601},
      {R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"trelm_nothing"}})",
       -32602},
      {R"({"jsonrpc":"1.0","id":5,"method":"ping"})", -32600},
      {R"([1,2])", -32600},
  };
  for (const Case& c : cases) {
    peer.Send(c.line);
    const json reply = peer.Receive();
    EXPECT_EQ(reply["error"]["code"], c.code) << c.line.substr(0, 80);
    peer.Request(99, "ping");
    // Comparing the whole next message also shows that the bad line got exactly one answer: a
    // second error would arrive here in place of the ping's result.
    EXPECT_EQ(peer.Receive(), json({{"jsonrpc", "2.0"}, {"id", 99}, {"result", json::object()}}));
  }
  EXPECT_EQ(ops.calls, 0);
}

// A schema violation is a result with isError set, not a JSON-RPC error: StartCall answers it
// through SendResult before the call is given to the pool.
TEST(ServerTest, ArgumentsOutsideTheSchemaAreRefusedAsAnErrorResultAndReachNoOperation) {
  FakeOps ops;
  Peer peer(RegisterTools(ops));
  peer.Initialize();
  const std::vector<std::pair<std::string, json>> calls = {
      {"trelm_explain", json::object()},
      {"trelm_policy_apply", {{"add", {"a.com"}}}},
      {"trelm_status", {{"extra", 1}}},
      {"trelm_logs", {{"lines", 1.5}}},
  };
  int id = 10;
  for (const auto& [tool, args] : calls) {
    peer.Call(++id, tool, args);
    const json reply = peer.Receive();
    EXPECT_EQ(reply["result"]["isError"], true) << tool;
    EXPECT_NE(reply["result"]["content"][0]["text"].get<std::string>().find("invalid params"),
              std::string::npos);
  }
  EXPECT_EQ(ops.calls, 0);
  peer.Call(20, "trelm_ping");
  const json pong = peer.Receive();
  EXPECT_EQ(pong["result"]["structuredContent"], json({{"ok", true}}));
  // An empty link gets its own LINK_INVALID text instead of the "invalid params" of the calls
  // above, and it too reaches no operation.
  peer.Call(21, "trelm_set_transport", {{"link", ""}});
  const json empty_link = peer.Receive();
  EXPECT_EQ(empty_link["result"]["content"][0]["text"],
            R"({"code":"LINK_INVALID","message":"link 不能为空","status":"error"})");
  EXPECT_EQ(ops.calls, 0);
}

TEST(ServerTest, TheStatusToolWrapsTheStatusFailure) {
  FakeOps ops;
  ops.status_failure = ToolError{.Code = "TUNNEL_UNHEALTHY",
                                 .Message = "trelm 未运行或控制 socket 不可达",
                                 .Remediation = "trelm up"};
  Peer peer(RegisterTools(ops));
  peer.Initialize();
  peer.Call(1, "trelm_status");
  // The code appears twice, in its own field and before the message, while the remediation "trelm
  // up" is absent from the text.
  EXPECT_EQ(peer.Receive()["result"]["content"][0]["text"],
            R"({"code":"TUNNEL_UNHEALTHY","message":"TUNNEL_UNHEALTHY: trelm 未运行或控制 socket 不可达","status":"error"})");
}

// Tools whose calls block until released, counting how many run at once.
struct Gate {
  // Guards open, running and most. A Gate is declared before its Peer because the handlers keep a
  // pointer to it and must not outlive it.
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int running = 0;
  int most = 0;
  std::vector<Tool> Tools() {
    // Static because the tool holds a pointer to its schema, which the session follows at every
    // call, long after Tools() has returned.
    static const Schema empty;
    Tool tool{.name = "block", .input = &empty, .output = &empty,
              .handler = [this](const base::Context& call, const json&) {
                std::unique_lock lock(mu);
                // Waiting releases the mutex, so further handlers can enter and be counted. The
                // wait is cut into 10 ms steps because the end of a context does not notify cv.
                most = std::max(most, ++running);
                while (!open && !call.Done()) cv.wait_for(lock, std::chrono::milliseconds(10));
                --running;
                base::json::Object out;
                out.Add("cancelled", call.Done());
                return SuccessResult(out);
              }};
    return {tool};
  }
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

TEST(ServerTest, CallsBeyondTheRunningAndWaitingBoundAreRefusedAtOnce) {
  Gate gate;
  Peer peer(gate.Tools());
  peer.Initialize();
  for (int id = 1; id <= 40; ++id) peer.Call(id, "block");
  // Four run and 32 wait; the other four are refused without waiting.
  std::vector<int> refused;
  for (int i = 0; i < 4; ++i) {
    const json reply = peer.Receive();
    EXPECT_EQ(reply["error"]["code"], -32000);
    refused.push_back(reply["id"].get<int>());
  }
  // Refusals are sent by the thread that reads the input, so they come in request order: 1 to 36
  // fill the 4 + 32 places and 37 to 40 are turned away. The silence after them shows the accepted
  // calls are held by the gate.
  EXPECT_EQ(refused, (std::vector<int>{37, 38, 39, 40}));
  EXPECT_EQ(peer.Receive(200), nullptr);
  gate.Open();
  for (int i = 0; i < 36; ++i) EXPECT_TRUE(peer.Receive().contains("result"));
  EXPECT_EQ(gate.most, 4);
}

TEST(ServerTest, ACancelledCallSeesItsContextEndAndIsNotAnswered) {
  Gate gate;
  Peer peer(gate.Tools());
  peer.Initialize();
  // Calls are registered under their id before they are queued, so the notice finds call 7 whether
  // it runs or still waits. The key is the id's JSON text: a requestId of "7" as a string would
  // not match the number 7.
  peer.Call(7, "block");
  peer.Call(8, "block");
  peer.Send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":7}})");
  peer.Request(9, "ping");
  EXPECT_EQ(peer.Receive()["id"], 9);
  gate.Open();
  const json reply = peer.Receive();
  EXPECT_EQ(reply["id"], 8);
  // Call 8 finishes with its context intact, so the notice ended call 7 alone.
  EXPECT_EQ(reply["result"]["structuredContent"]["cancelled"], false);
  EXPECT_EQ(peer.Receive(200), nullptr);
}

TEST(ServerTest, TheEndOfTheInputEndsRunningCallsAndTheServer) {
  Gate gate;
  Peer peer(gate.Tools());
  peer.Initialize();
  peer.Call(1, "block");
  // Input is handled in order, so the ping's answer proves that the call was accepted before the
  // input closes.
  peer.Request(2, "ping");
  peer.Receive();
  const auto start = std::chrono::steady_clock::now();
  peer.CloseInput();
  peer.JoinServer();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  // The end of the input cancels every call's context. The gate notices within about 10 ms, well
  // inside the default drain of 700 ms, so no call is abandoned.
  EXPECT_FALSE(peer.outcome().calls_abandoned);
  EXPECT_FALSE(peer.outcome().failure);
  EXPECT_EQ(gate.running, 0);
}

// Whether a process still runs (a zombie does not).
bool Running(pid_t pid) {
  // The state letter follows the parenthesised command name in this file. If the file cannot be
  // read, the process counts as gone.
  const auto stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  return stat && stat->find(") Z") == std::string::npos;
}

// A cancelled self-run ends its child's whole group at once, and the only slot is free for
// the next call without waiting for the child's own end.
TEST(ServerTest, ACancelledCallEndsItsChildAndFreesItsSlotAtOnce) {
  char pattern[] = "/tmp/trelm-mcp-cancel-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  const std::string program = dir + "/trelm";
  // The script starts sleep in the background, records its pid and waits. Killing the shell alone
  // would leave sleep running, so its end shows that the whole group was killed.
  std::ofstream(program) << "#!/bin/sh\nsleep 30 &\necho $! > " << dir << "/pid\nwait\n";
  ::chmod(program.c_str(), 0755);
  liveOps ops;
  ops.selfRun.executable = program;
  // With a single running slot, the later trelm_ping must wait until the cancelled call has given
  // the slot back.
  Peer peer(RegisterTools(ops), ServerLimits{.running_calls = 1, .waiting_calls = 1});
  peer.Initialize();
  peer.Call(1, "trelm_protection");
  std::optional<std::string> pid_text;
  for (int i = 0; i < 250 && !pid_text; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto read = base::ReadFile(dir + "/pid");
    // The line feed marks a completely written pid; without it the file might be read while still
    // empty. The loop allows 250 steps of 20 ms, about 5 s.
    if (read && read->find('\n') != std::string::npos) pid_text = *read;
  }
  ASSERT_TRUE(pid_text) << "the child started";
  const pid_t grandchild = std::atoi(pid_text->c_str());
  const auto start = std::chrono::steady_clock::now();
  peer.Send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})");
  peer.Call(2, "trelm_ping");
  const json pong = peer.Receive(1000);
  EXPECT_EQ(pong["id"], 2) << pong.dump();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  bool running = true;
  while (running && std::chrono::steady_clock::now() - start < std::chrono::seconds(1)) {
    running = Running(grandchild);
    if (running) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(running) << "the child's group was killed";
  EXPECT_EQ(peer.Receive(200), nullptr) << "the cancelled call is not answered";
  std::filesystem::remove_all(dir);
}

// Batches exist in 2025-03-26 alone: there each member is answered inside one array (a
// notification adds nothing, a batch of notifications gets no answer); under the other
// versions an array is an invalid request.
TEST(ServerTest, ABatchIsAnsweredAsOneArrayOnlyUnderTheVersionThatHasBatches) {
  FakeOps ops;
  // Five members, four answers: the notification lowers the batch's pending count without adding
  // one, and the bare 7 is refused with a null id.
  const std::string batch =
      R"([{"jsonrpc":"2.0","id":1,"method":"ping"},)"
      R"({"jsonrpc":"2.0","method":"notifications/initialized"},)"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"trelm_ping"}},)"
      R"({"jsonrpc":"2.0","id":3,"method":"no/such"},7])";
  {
    Peer peer(RegisterTools(ops));
    peer.Initialize("2025-03-26");
    peer.Send(batch);
    const json reply = peer.Receive();
    ASSERT_TRUE(reply.is_array()) << reply.dump();
    // The tool call is answered from a pool thread, so the order inside the array is not fixed and
    // the answers are looked up by id.
    std::map<json, json> by_id;
    for (const json& answer : reply) by_id[answer["id"]] = answer;
    ASSERT_EQ(reply.size(), 4u) << reply.dump();
    EXPECT_EQ(by_id[1]["result"], json::object());
    EXPECT_EQ(by_id[2]["result"]["structuredContent"], json({{"ok", true}}));
    EXPECT_EQ(by_id[3]["error"]["code"], -32601);
    EXPECT_EQ(by_id[nullptr]["error"]["code"], -32600);
    peer.Send(R"([{"jsonrpc":"2.0","method":"notifications/initialized"}])");
    peer.Send("[]");
    EXPECT_EQ(peer.Receive()["error"]["code"], -32600) << "the empty batch, and nothing before it";
  }
  for (const std::string version : {"2025-06-18", "2025-11-25", "2024-11-05"}) {
    Peer peer(RegisterTools(ops));
    peer.Initialize(version);
    peer.Send(batch);
    const json reply = peer.Receive();
    EXPECT_EQ(reply["error"]["code"], -32600) << version;
    // One error stands for the whole array, with no further answers for its members.
    EXPECT_EQ(peer.Receive(200), nullptr) << version;
  }
}

// A client that stops reading ends the server: once the output's reader has gone no further
// request is looked at, also the ones already waiting in the input.
TEST(ServerTest, AClosedOutputEndsTheServerBeforeAnotherRequestIsRead) {
  FakeOps ops;
  Peer peer(RegisterTools(ops));
  peer.Initialize();
  peer.Request(1, "ping");
  EXPECT_EQ(peer.Receive()["id"], 1);
  peer.CloseOutput();
  const auto start = std::chrono::steady_clock::now();
  std::string changes;
  for (int id = 2; id < 6; ++id) {
    changes += json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"},
                    {"params", {{"name", "trelm_policy_apply"}, {"arguments", {{"mode", "direct"}}}}}}
                   .dump() + "\n";
  }
  peer.Write(changes);
  peer.JoinServer();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_EQ(ops.calls, 0);
  ASSERT_TRUE(peer.outcome().failure);
  // This message comes from the check of the output's state, not from a failed write: the server
  // noticed the closed pipe without having anything to send.
  EXPECT_EQ(peer.outcome().failure->message(), "MCP output closed by its reader");
}

}  // namespace
}  // namespace trelm::mcp
