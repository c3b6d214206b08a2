// The launchd and log operations of the install package in a process of its own, so that a
// test runs them inside the namespaces where the Guardian runs: `install-driver ACTION [ARG]`.
//   enable           EnableGuardian: load and start the Guardian's unit as its state needs
//   bootout          BootoutGuardian: unload it and wait for launchd to let it go
//   follow LINES     ShowLogs of the client's logs in follow mode, until interrupted
// Prints "ok" on success, else the failure, and exits 1 on failure.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/context.h"
#include "install/guardian_unit.h"
#include "install/show_logs.h"

namespace {

namespace base = trelm::base;
namespace install = trelm::install;

int Report(const base::Status& status) {
  if (!status) {
    std::printf("%s\n", status.error().message().c_str());
    return 1;
  }
  std::printf("ok\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view action = argc > 1 ? argv[1] : "";
  if (action == "enable" && argc == 2) return Report(install::EnableGuardian());
  if (action == "bootout" && argc == 2) return Report(install::BootoutGuardian(base::Context::Background()));
  if (action == "follow" && argc == 3) return Report(install::ShowLogs("trelm.service", std::atoi(argv[2]), true));
  std::fprintf(stderr, "usage: install-driver enable | bootout | follow LINES\n");
  return 2;
}
