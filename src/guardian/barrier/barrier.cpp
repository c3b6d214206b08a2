/*
 * Turns barrier plans into route commands, run in order until one fails in a way the list does not
 * tolerate. Adding a server route that already exists becomes a look at the old route followed by
 * a change to the barrier's gateway, and the command that would restore the old one is kept in the
 * moved routes. Removal takes that command back out and runs it in place of the delete. The look
 * therefore has to come before the change, and the record has to outlive the call that made it.
 */
#include "guardian/barrier/barrier.h"

#include <functional>
#include <optional>

#include "base/strings.h"
#include "guardian/barrier/moved_routes.h"
#include "hostnet/route_change.h"
#include "hostnet/route_lookup.h"
#include "platform/system_command.h"

namespace trelm::guardian {

namespace {

using Tolerance = std::function<bool(const base::Error&)>;

// Matches on text, since the runner reports failures as messages; lower case lets "File exists"
// and "already exists" match however they are capitalised.
bool IsRouteAlreadyExists(const base::Error& err) {
  const std::string text = base::ToLower(err.message());
  return text.find("file exists") != std::string::npos ||
         text.find("already exists") != std::string::npos;
}

bool IsRouteNotInTable(const base::Error& err) {
  return base::ToLower(err.message()).find("not in table") != std::string::npos;
}

// Puts the command's output into the message as well as the detail. The tolerance checks read only
// the message, so without it "exit status 1" alone would never count as an existing route.
base::Error OutputError(base::Error cause, std::string_view output) {
  const std::string trimmed(base::TrimSpace(output));
  base::Error err =
      trimmed.empty() ? base::Errorf("{}", cause) : base::Errorf("{}: {}", cause, trimmed);
  return err.WithDetail(CommandOutputError{trimmed});
}

// Names the planned command in errors, even when the one that failed was the change or restore run
// in its place.
std::string Planned(const Command& command) {
  Command shown = command;
  shown.Name = kRouteExecutable;
  return shown.String();
}

// A server bypass add: "-n", "add", "-net", prefix, gateway.
bool IsServerRouteAdd(const Command& command) {
  // Blocking adds do not match: the IPv4 ones carry a sixth argument, "-reject", and the IPv6 ones
  // have "-inet6" in the third place.
  const auto& a = command.Args;
  return a.size() == 5 && a[0] == "-n" && a[1] == "add" && a[2] == "-net";
}

// A server bypass delete: "-n", "delete", "-net", host prefix (the blocks are /2).
bool IsServerRouteDelete(const Command& command) {
  const auto& a = command.Args;
  return a.size() == 4 && a[0] == "-n" && a[1] == "delete" && a[2] == "-net" && a[3].ends_with("/32");
}

Command RouteCommand(std::vector<std::string> args) {
  return Command{.Name = std::string(kRouteExecutable), .Args = std::move(args), .Optional = false};
}

// The change that puts the host route `route -n get` reported for the prefix back in place of
// the barrier's, its hop count included, or none when there is nothing of it to put back (a
// route of another destination, a reject route, or the barrier's own gateway).
std::optional<Command> RestoreOf(const std::string& prefix, const std::string& barrier_gateway,
                                 const hostnet::RouteSelection& found) {
  const std::string host = prefix.substr(0, prefix.find('/'));
  // With no host route of its own, a server is answered with whatever route covers it, such as
  // "default". Putting that back as a /32 would create a route that never existed, so the
  // destination must equal the host.
  if (!found.host || found.destination != host || found.reject) return std::nullopt;
  std::vector<std::string> args = {"-n", "change", "-net", prefix};
  if (!found.gateway.empty()) {
    // A route already through the barrier's gateway may be the barrier's own, so it is left to the
    // ordinary delete.
    if (found.gateway == barrier_gateway) return std::nullopt;
    args.push_back(found.gateway);
  } else if (!found.interface.empty()) {
    args.insert(args.end(), {"-interface", found.interface});
  } else {
    return std::nullopt;
  }
  if (found.hopcount > 0) args.insert(args.end(), {"-hopcount", std::to_string(found.hopcount)});
  return RouteCommand(std::move(args));
}

class DarwinBarrier : public Barrier {
 public:
  DarwinBarrier(std::shared_ptr<CommandRunner> runner, std::string moved_routes_path)
      : runner_(std::move(runner)), moved_(std::move(moved_routes_path)) {}

  base::Status Install(const base::Context& ctx, const BarrierContext& context) override {
    auto plan = PlanBarrier(context);
    if (!plan) return base::Fail(plan.error());
    return RunList(ctx, plan->install, IsRouteAlreadyExists);
  }
  base::Status ReassertBypass(const base::Context& ctx, const BarrierContext& context) override {
    auto plan = PlanBarrier(context);
    if (!plan) return base::Fail(plan.error());
    return RunList(ctx, plan->bypass, IsRouteAlreadyExists);
  }
  base::Status Release(const base::Context& ctx, const BarrierContext& context,
                       const std::vector<std::string>& transferred) override {
    auto release = PlanBarrierRelease(transferred, context);
    if (!release) return base::Fail(release.error());
    // Passing true lets server deletes become restores. A route that is already gone counts as
    // removed.
    return RunList(ctx, *release, IsRouteNotInTable, true);
  }
  base::Status Remove(const base::Context& ctx, const BarrierContext& context) override {
    auto plan = PlanBarrier(context);
    if (!plan) return base::Fail(plan.error());
    return RunList(ctx, plan->removal, IsRouteNotInTable, true);
  }
  void RememberServerRoutes(const base::Context& ctx, const BarrierContext& context) override {
    auto plan = PlanBarrier(context);
    // Nothing is returned to the caller, so a context that cannot be planned simply records
    // nothing.
    if (!plan) return;
    for (const Command& add : plan->bypass) {
      if (IsServerRouteAdd(add)) RememberExisting(ctx, add);
    }
  }

  // Stops at the first error that is not tolerated, leaving the later commands unrun and the
  // earlier ones in effect.
  base::Status RunList(const base::Context& ctx, const std::vector<Command>& commands,
                       const Tolerance& tolerated, bool restoring = false) {
    for (const Command& command : commands) {
      auto ran = restoring ? RunRemoval(ctx, command) : RunOne(ctx, command);
      if (!ran && !tolerated(ran.error())) {
        return base::Fail(base::Errorf("run {}: {}", Planned(command), ran.error()));
      }
    }
    return base::Ok();
  }

 private:
  base::Status RunOne(const base::Context& ctx, const Command& command) {
    Command planned = command;
    // The plan names the program just "route"; the full path avoids a search for it.
    planned.Name = kRouteExecutable;
    planned.Optional = false;
    auto ran = runner_->Run(ctx, planned);
    // Only a server add is retried as a change. An existing blocking route goes back as an error,
    // which the install list then tolerates.
    if (ran || !IsRouteAlreadyExists(ran.error()) || !IsServerRouteAdd(command)) return ran;
    // The server already has a host route, perhaps through another gateway: move it, and keep
    // what it was.
    RememberExisting(ctx, planned);
    // Runs after the look above, which would otherwise report the barrier's own gateway. Only the
    // verb differs, so prefix and gateway stay as planned.
    Command change = planned;
    change.Args[1] = "change";
    return runner_->Run(ctx, change);
  }

  // A delete of a server route that existed before Install puts that route back instead; one
  // that is gone by now is added again as it was.
  base::Status RunRemoval(const base::Context& ctx, const Command& command) {
    std::optional<Command> restore;
    // Taking the record also forgets it, so a second removal of the same prefix is a plain delete.
    if (IsServerRouteDelete(command)) restore = moved_.Take(command.Args[3]);
    if (!restore) return RunOne(ctx, command);
    auto changed = runner_->Run(ctx, *restore);
    // Only a missing route leads to the add; other failures go to the caller.
    if (changed || !IsRouteNotInTable(changed.error())) return changed;
    Command add = *restore;
    add.Args[1] = "add";
    return runner_->Run(ctx, add);
  }

  // Only the first look at a route records it: a later one meets the barrier's or the Core's.
  void RememberExisting(const base::Context& ctx, const Command& add) {
    // Indexes 3 and 4 are the prefix and the gateway, so callers must have checked the command
    // with IsServerRouteAdd.
    const std::string& prefix = add.Args[3];
    if (moved_.Contains(prefix)) return;
    const std::string host = prefix.substr(0, prefix.find('/'));
    auto output = runner_->Output(ctx, RouteCommand({"-n", "get", host}));
    if (!output) return;
    auto found = hostnet::ParseDarwinRouteSelection(*output);
    if (!found) return;
    if (auto restore = RestoreOf(prefix, add.Args[4], *found)) moved_.Remember(prefix, std::move(*restore));
  }

  std::shared_ptr<CommandRunner> runner_;
  MovedRoutes moved_;
};

std::shared_ptr<CommandRunner> OrSystemRunner(std::shared_ptr<CommandRunner> runner) {
  return runner ? std::move(runner) : std::make_shared<DarwinRunner>();
}

}  // namespace

base::Result<std::string> DarwinRunner::Output(const base::Context& ctx, const Command& command) {
  auto result = platform::RunSystemCommand(ctx, command.Name, command.Args);
  if (!result) return base::Fail(OutputError(result.error(), ""));
  // A non-zero exit still has output, which carries the reason; the failure to run at all, above,
  // has none.
  if (auto exit = result->Exit(); !exit)
    return base::Fail(OutputError(exit.error(), result->output));
  // Only commands that alter the table have their output searched for failures; what "get" prints
  // is left for its caller to parse.
  const bool route_change =
      command.Name == kRouteExecutable && command.Args.size() > 1 &&
      (command.Args[1] == "add" || command.Args[1] == "change" || command.Args[1] == "delete");
  if (route_change) {
    if (auto failure = hostnet::DarwinRouteFailure(result->output); !failure) {
      return base::Fail(OutputError(failure.error(), result->output));
    }
  }
  return std::move(result->output);
}

base::Status CommandRunner::Run(const base::Context& ctx, const Command& command) {
  auto output = Output(ctx, command);
  if (!output) return base::Fail(output.error());
  return base::Ok();
}

std::unique_ptr<Barrier> NewBarrier(std::shared_ptr<CommandRunner> runner,
                                    std::string moved_routes_path) {
  return std::make_unique<DarwinBarrier>(OrSystemRunner(std::move(runner)),
                                         std::move(moved_routes_path));
}

base::Status RemoveBlockingBarrierRoutes(const base::Context& ctx,
                                         std::shared_ptr<CommandRunner> runner) {
  // The empty path keeps this short-lived barrier away from the recorded routes on disk; the
  // blocking routes have no originals to restore.
  DarwinBarrier barrier(OrSystemRunner(std::move(runner)), "");
  return barrier.RunList(ctx, PlanBlockingBarrierCleanup(), IsRouteNotInTable);
}

base::Result<std::string> DiscoverDefaultGateway(const base::Context& ctx) {
  DarwinRunner runner;
  auto output =
      runner.Output(ctx, Command{std::string(kRouteExecutable), {"-n", "get", "default"}});
  if (!output) return base::Fail(base::Wrap(output.error(), "discover default gateway"));
  return parseDefaultGateway(*output);
}

}  // namespace trelm::guardian
