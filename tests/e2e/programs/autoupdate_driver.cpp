// The automatic update of a Linux Guardian service, driven as the product builds it: `loop`
// runs the Guardian's loop with the hooks of newGuardianAutoUpdate for the platform "linux",
// whose start hook runs this program again as `update --auto-run`, the run of the product
// with its Linux dependencies. `guardian` stands for the Guardian the service manager starts:
// it answers its status on the Guardian's socket with this program's version, or with the one
// given after --report-version (which `update` also takes as the running version), until it is stopped; with --needs-attention its protection
// needs the user.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/context.h"
#include "base/http.h"
#include "base/http_server.h"
#include "cli/release/auto_update_run.h"
#include "cli/tree.h"
#include "guardianapi/client.h"

namespace {

using namespace trelm;

base::Context untilSignalled() {
  static auto cancelable = base::WithCancel(base::Context::Background());
  static sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([] {
    int signal = 0;
    sigwait(&set, &signal);
    cancelable.cancel();
  }).detach();
  return cancelable.ctx;
}

int guardian(const std::vector<std::string>& args) {
  std::string version(cli::kVersion);
  std::string protection = "protected";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--needs-attention") protection = "needs_attention";
    if (args[i] == "--report-version" && i + 1 < args.size()) version = args[i + 1];
  }
  const base::Context ctx = untilSignalled();
  const std::string socket(guardianapi::kGuardianSocketPath);
  ::unlink(socket.c_str());
  auto server = base::http::Server::ListenUnix(socket);
  if (!server) {
    std::cerr << server.error().message() << "\n";
    return 1;
  }
  const std::string status = fmt::format(
      R"({{"desired":"on","protection_state":"{}","core_version":"{}","guardian_version":"{}"}})", protection, version,
      version);
  (*server)->Serve(ctx, [status](const base::Context&, const base::http::Request& r) {
    if (r.path == "/v1/status") return base::http::JsonResponse(200, status);
    return base::http::NotFoundResponse();
  });
  ctx.WaitDone();
  return 0;
}

int loop() {
  auto made = cli::newGuardianAutoUpdate("/etc/trelm/config.yaml", "linux");
  if (!made) return 1;
  made->Run(untilSignalled());
  return 0;
}

int update(const std::vector<std::string>& args) {
  std::cout << std::unitbuf;
  auto deps = cli::defaultAutoRunDeps("linux");
  if (!deps) {
    std::cerr << deps.error().message() << "\n";
    return 1;
  }
  bool resume = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--resume") resume = true;
    // Run through a release's wrapper, this program is that release.
    if (args[i] == "--report-version" && i + 1 < args.size()) deps->current = args[i + 1];
  }
  const base::Context ctx = base::Context::Background();
  auto done = resume ? cli::autoUpdateResume(ctx, *deps) : cli::autoUpdateRun(ctx, *deps);
  if (!done) {
    std::cout << done.error().message() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return 2;
  if (args[0] == "guardian") return guardian({args.begin() + 1, args.end()});
  if (args[0] == "loop") return loop();
  if (args.size() >= 2 && args[0] == "update" && args[1] == "--auto-run") {
    return update({args.begin() + 2, args.end()});
  }
  return 2;
}
