// The leak check's launch of its root helper, as the deep test calls it: prints what came of
// it, one line, and with a helper connected runs one capture and quits it.
//   leak-launcher EXECUTABLE [LIMIT_SECONDS]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cli/leak/leakcheck_helper.h"

int main(int argc, char** argv) {
  using namespace trelm;
  if (argc < 2) return 2;
  cli::LeakHelperLaunchOptions options;
  if (argc > 2) options.connect_limit = std::chrono::seconds(std::atoi(argv[2]));
  auto helper = cli::launchLeakHelper(base::Context::Background(), argv[1], "en", options);
  if (!helper) {
    std::printf("error: %s\n", helper.error().message().c_str());
    return 0;
  }
  auto started = (*helper)->Do(base::Context::Background(), {.Op = "capture_start", .Iface = "en0"});
  auto stopped = (*helper)->Do(base::Context::Background(), {.Op = "capture_stop"});
  auto report = (*helper)->Quit(base::Context::Background());
  std::printf("connected: capture %d/%d, restore %s\n", started && started->OK, stopped && stopped->OK,
              report ? (report->OK ? "ok" : "not ok") : report.error().message().c_str());
  return 0;
}
