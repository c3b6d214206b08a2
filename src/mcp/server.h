// The MCP server: newline-delimited JSON-RPC 2.0 on a pair of descriptors, with
// initialisation and version negotiation, ping, the tool list and tool calls, the
// cancellation notice of a running call, and batches where the negotiated version has them.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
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
  // Why serving ended other than by the end of the input or of ctx: the output could not be
  // written (or its reader went away), or the input could not be read.
  std::optional<base::Error> failure;
};

// Serves `tools` on in_fd and out_fd until the input ends, the output fails or ctx is
// cancelled; every running call's context ends then. No request is read once the output
// has failed or its reader has gone: nobody would learn what it did.
ServeOutcome ServeStreams(const base::Context& ctx, std::vector<Tool> tools, int in_fd,
                          int out_fd, const ServerLimits& limits);

// The server named "trelm" over `ops` on standard input and output.
ServeOutcome Serve(const base::Context& ctx, Ops& ops);

}  // namespace trelm::mcp
