// A Core that cannot reach its tunnel: started as the Core is (`run`), it writes its
// start-failure record ("tunnel_unreachable") where the Guardian reads it, lives a moment as a
// started Core does, and exits unsuccessfully. An update package carries it as its
// "trelm-cli", so that the new version's Core never becomes healthy. It answers --version as
// v0.5.22. In any other role it only
// fails: as the real program, it writes a start-failure record only as the Core, and another
// role's record, written while the Guardian waits on the Core, would stand in for the Core's.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string_view>
#include <thread>

#include "base/clock.h"
#include "base/time_text.h"
#include "corestartfailure/corestartfailure.h"

int main(int argc, char** argv) {
  using namespace trelm;
  // It answers its version as the update tests' new version does, so an update gets past the
  // check that the new program runs and activates it; only its Core then fails.
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    std::puts("trelm version v0.5.22");
    return 0;
  }
  if (argc < 2 || std::string_view(argv[1]) != "run") return 1;
  const base::TimePoint now = base::RealClock().Now();
  const corestartfailure::Record record{.pid = ::getpid(),
                                        .at = base::ZonedTime{now, base::LocalOffset(now)},
                                        .code = "tunnel_unreachable"};
  if (auto written = corestartfailure::Write(corestartfailure::kDefaultPath, record); !written) {
    std::fprintf(stderr, "write start failure: %s\n", written.error().message().c_str());
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  return 1;
}
