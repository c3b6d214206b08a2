// Serves the leak-check page alone, with the hard time-out given in milliseconds as the only
// argument: prints the page address, waits for the page's report or the time-out, prints the
// judged report's JSON and exits. The browser tests use it for what takes the real command
// two minutes.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/context.h"
#include "base/time_text.h"
#include "leakcheck/judge.h"
#include "leakserve/page_server.h"

int main(int argc, char** argv) {
  using namespace trelm;
  if (argc != 2) {
    std::fprintf(stderr, "usage: leakcheck-page-host <hard time-out in ms>\n");
    return 2;
  }
  auto server = leakserve::PageServer::Listen({
      .Judge =
          [](const leakcheck::BrowserReport& browser) {
            const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
            return leakcheck::Judge(base::ZonedTime{now, 0}, browser, leakcheck::LocalFacts{});
          },
      .HardTimeout = std::chrono::milliseconds(std::atoll(argv[1])),
  });
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().message().c_str());
    return 1;
  }
  (*server)->Serve();
  std::printf("%s\n", (*server)->URL().c_str());
  std::fflush(stdout);
  const leakcheck::Report report = (*server)->Wait(base::Context::Background());
  std::printf("%s\n", leakcheck::ReportJSON(report).c_str());
  (void)(*server)->Close();
  return 0;
}
