// The MCP server: newline-delimited JSON-RPC 2.0 on a pair of descriptors, with
// initialisation and version negotiation, ping, the tool list and tool calls, and the
// cancellation notice of a running call.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "mcp/ops.h"
#include "mcp/registry.h"

namespace trelm::mcp {

inline constexpr std::string_view kServerName = "trelm";
inline constexpr std::string_view kServerVersion = "v0.1.0";

// The protocol versions this server speaks, newest first; a client asking for another one
// is offered the first.
const std::vector<std::string_view>& SupportedProtocolVersions();

struct ServerLimits {
  std::size_t running_calls = 4;
  std::size_t waiting_calls = 32;
  // A longer request line is refused and skipped.
  std::size_t max_line = std::size_t{1} << 20;
  // How long the end of the input waits for running calls before giving up on them.
  std::chrono::milliseconds drain = std::chrono::milliseconds(700);
};

struct ServeOutcome {
  // Calls were still running when the server stopped waiting; their threads live on and
  // the process should end now.
  bool calls_abandoned = false;
};

// Serves `tools` on in_fd and out_fd until the input ends or ctx is cancelled; every running
// call's context ends then, and `on_input_end` runs before the running calls are waited for.
// Fails when the output cannot be written or the input cannot be read.
base::Result<ServeOutcome> ServeStreams(const base::Context& ctx, std::vector<Tool> tools,
                                        int in_fd, int out_fd, const ServerLimits& limits,
                                        const std::function<void()>& on_input_end = {});

// The server named "trelm" over `ops` on standard input and output.
base::Result<ServeOutcome> Serve(const base::Context& ctx, Ops& ops,
                                 const std::function<void()>& on_input_end = {});

}  // namespace trelm::mcp
