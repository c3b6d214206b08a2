// The actions of `trelm apps` and `trelm apps --sockets`.
#include "cli/diagnose/apps_command.h"

#include <unistd.h>

#include "cli/guardian/status_report.h"
#include "cli/shared/json_output.h"
#include "coreapi/client.h"
#include "guardianapi/client.h"
#include "sockaudit/sockaudit.h"

namespace trelm::cli {
namespace {

// Limits the Guardian request twice: as the context's timeout in GuardianSockets and as the
// client's own in liveAppsDeps.
constexpr auto kAppSocketsDeadline = std::chrono::seconds(15);

// The Guardian's audit when it answers (it sees every process); else this process's own.
std::optional<appattr::SocketAuditReport> GuardianSockets(const base::Context& parent, const appsDeps& deps) {
  // A timeout, a refused call and an answer that can't be parsed all give nullopt, so the caller
  // falls back to the local audit without showing an error.
  auto [ctx, cancel] = base::WithTimeout(parent, kAppSocketsDeadline);
  auto answer = deps.guardian_sockets(ctx);
  cancel();
  if (!answer) return std::nullopt;
  auto parsed = parseAppSockets(*answer);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

base::Status appsSocketsAction(Invocation& inv, const appsDeps& deps) {
  std::optional<appattr::SocketAuditReport> report;
  // Root sees every process itself and so skips the Guardian.
  if (!deps.root) report = GuardianSockets(inv.context(), deps);
  // Settled before the fallback fills `report`; taken later, it would say "guardian" for a local
  // audit too.
  const std::string source = report ? "guardian" : "local";
  if (!report) {
    auto local = deps.collect();
    if (!local) return base::Fail(ExitCodeError("could not look at the socket table: " + local.error().message(), 1));
    report = std::move(*local);
  }
  if (inv.Bool("json")) return writeJSON(inv.out(), appSocketsJSON(*report, source));
  renderAppSockets(inv.out(), *report, source);
  return base::Ok();
}

}  // namespace

appsDeps liveAppsDeps(const base::Context& ctx) {
  return appsDeps{
      .fetch = [socket = statusSocketPath()] { return coreapi::FetchAppTraffic(socket); },
      .sleep = [ctx](base::Duration d) {
        // Waits on a child context that ends after `d` or as soon as `ctx` does. The result is
        // false when `ctx` itself has ended, which tells a finished wait from an interrupted one.
        auto [waited, cancel] = base::WithTimeout(ctx, d);
        waited.WaitDone();
        cancel();
        return !ctx.Done();
      },
      .root = ::geteuid() == 0,
      .guardian_sockets =
          [](const base::Context& c) {
            return guardianapi::Client(std::string(guardianapi::kGuardianSocketPath), kAppSocketsDeadline)
                .AppSockets(c);
          },
      .collect = sockaudit::Collect,
  };
}

// Takes its sources as `deps`, so a caller can replace the sockets, the clock and the root check.
// `--sockets` returns before `--for` is read, so the sampling window has no effect there.
base::Status appsActionWith(Invocation& inv, const appsDeps& deps) {
  if (inv.Bool("sockets")) return appsSocketsAction(inv, deps);
  const base::Duration window = inv.Duration("for");
  // Sampling gets `fetch` and `sleep` as functions; a failure becomes exit code 1 with its message
  // kept.
  auto report = sampleAppTraffic(deps.fetch, deps.sleep, window);
  if (!report) return base::Fail(ExitCodeError(report.error().message(), 1));
  if (inv.Bool("json")) return writeJSON(inv.out(), ToJson(*report));
  renderAppsText(inv.out(), *report, window);
  return base::Ok();
}

base::Status appsAction(Invocation& inv) { return appsActionWith(inv, liveAppsDeps(inv.context())); }

}  // namespace trelm::cli
