// The Guardian's typed client in a process of its own, so that a test runs it as any local
// user: `guardian-client-driver SOCKET ACTION [ARG]`, one line of outcome on standard output.
//   status            the status: protection=<state> generation=<n> server=<core server>
//   watch GENERATION  the status once the published generation differs from GENERATION
//   up | down         a protection change, then the reply's protection state
//   update            a well-formed staged-update hand-over
//   recover REASON    a network path recovery request
//   recovery          the current network path recovery
// A failure prints its kind: "unavailable: <message>", "http status=<n> code=<code>: <message>"
// or "error: <message>".
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/context.h"
#include "base/strings.h"
#include "guardianapi/client.h"

namespace {

namespace base = trelm::base;
namespace guardianapi = trelm::guardianapi;

void Say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

std::string FailureLine(const base::Error& err) {
  if (base::As<guardianapi::UnavailableError>(err) != nullptr) return "unavailable: " + err.message();
  if (const auto* http = base::As<guardianapi::HTTPError>(err)) {
    return "http status=" + std::to_string(http->Status) + " code=" + http->Code + ": " + err.message();
  }
  return "error: " + err.message();
}

std::string StatusLine(const guardianapi::Status& status) {
  return "protection=" + status.ProtectionState + " generation=" + std::to_string(status.StatusGeneration) +
         " server=" + (status.Core ? status.Core->Server : "");
}

template <typename T, typename Show>
int Report(const base::Result<T>& result, Show show) {
  if (!result) {
    Say(FailureLine(result.error()));
    return 1;
  }
  Say(show(*result));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: guardian-client-driver SOCKET ACTION [ARG]\n");
    return 2;
  }
  const guardianapi::Client client(argv[1]);
  const std::string action = argv[2];
  const std::string arg = argc > 3 ? argv[3] : "";
  const base::Context ctx = base::Context::Background();
  if (action == "status") return Report(client.GetStatus(ctx), StatusLine);
  if (action == "watch") return Report(client.StatusWatch(ctx, std::strtoull(arg.c_str(), nullptr, 10)), StatusLine);
  if (action == "up") return Report(client.Up(ctx), StatusLine);
  if (action == "down") return Report(client.Down(ctx), StatusLine);
  if (action == "update") {
    const guardianapi::UpdateRequest request{.TransactionID = "tx-1", .FromVersion = "v1.0.0", .ToVersion = "v1.0.1",
                                             .AssetSHA256 = std::string(64, 'a'),
                                             .PackagePath = "/var/lib/trelm/update/trelm.pkg", .AppPath = "",
                                             .AppUID = 0, .AppGID = 0};
    return Report(client.Update(ctx, request),
                  [](const guardianapi::UpdateResult& r) { return "updated phase=" + r.Phase; });
  }
  const auto show_recovery = [](const guardianapi::RecoverySnapshot& s) {
    return "recovery state=" + s.State + " stage=" + s.Stage;
  };
  if (action == "recover") return Report(client.RequestRecovery(ctx, {.Reason = arg, .Generation = ""}), show_recovery);
  if (action == "recovery") return Report(client.CurrentRecovery(ctx), show_recovery);
  std::fprintf(stderr, "unknown action %s\n", action.c_str());
  return 2;
}
