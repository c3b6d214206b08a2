// The kill switch on macOS: the barrier plans run one "/sbin/route" command at a time. Every
// call plans afresh from the context it is given, and a failed list stops where it failed
// without undoing what ran before. The one thing kept between calls is what Install changed of
// the routes it found: a server's host route that existed before is moved onto the barrier's
// gateway, and put back as it was when the barrier goes (guardian/barrier/moved_routes.h).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "guardian/barrier/plan.h"

namespace trelm::guardian {

inline constexpr std::string_view kRouteExecutable = "/sbin/route";

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // The command's output; a failed command gives its error.
  virtual base::Result<std::string> Output(const base::Context& ctx, const Command& command) = 0;
  base::Status Run(const base::Context& ctx, const Command& command);
};

// Carried (base::As) by a failed command: the combined output, trimmed.
struct CommandOutputError {
  std::string output;
};

// The system runner: output and error combined; a route change that exits 0 but prints a
// failure counts as failed.
class DarwinRunner : public CommandRunner {
 public:
  base::Result<std::string> Output(const base::Context& ctx, const Command& command) override;
};

class Barrier {
 public:
  virtual ~Barrier() = default;
  // A route that already exists counts as done; an existing server route is moved to the
  // barrier's gateway, and what it was is kept for Release and Remove.
  virtual base::Status Install(const base::Context& ctx, const BarrierContext& context) = 0;
  virtual base::Status ReassertBypass(const base::Context& ctx, const BarrierContext& context) = 0;
  // The server routes in `transferred` stay: the Core owns them now. A server route that
  // existed before Install is put back instead of deleted.
  virtual base::Status Release(const base::Context& ctx, const BarrierContext& context,
                               const std::vector<std::string>& transferred) = 0;
  virtual base::Status Remove(const base::Context& ctx, const BarrierContext& context) = 0;
  // Before a Core starts without a barrier in place: each server's own host route that is not
  // the barrier's (the user's, over another link or with a hop count of its own) is kept as
  // Install keeps a route it moves, since the Core replaces it; Release and Remove put it back.
  // Best effort: a route that cannot be read is left out.
  virtual void RememberServerRoutes(const base::Context& ctx, const BarrierContext& context) = 0;
};

// The macOS barrier over `runner`, the system runner when none is given. The routes it moves
// are recorded in `moved_routes_path` (kMovedRoutesPath for the Guardian), or only in memory
// when it is empty.
std::unique_ptr<Barrier> NewBarrier(std::shared_ptr<CommandRunner> runner = nullptr,
                                    std::string moved_routes_path = "");

// Deletes all eight blocking routes whoever put them there.
base::Status RemoveBlockingBarrierRoutes(const base::Context& ctx,
                                         std::shared_ptr<CommandRunner> runner = nullptr);

base::Result<std::string> DiscoverDefaultGateway(const base::Context& ctx);

}  // namespace trelm::guardian
