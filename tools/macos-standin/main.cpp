// macos-standin: answers macOS system commands on Linux. argv[1] is the macOS command's
// name, the rest its macOS arguments; output and messages are macOS's, the state Linux's.
#include <cstdio>
#include <string>
#include <vector>

#include "codesign.h"
#include "console_stat.h"
#include "ifconfig.h"
#include "launchctl.h"
#include "netstat.h"
#include "networksetup.h"
#include "open_url.h"
#include "osascript.h"
#include "pfctl.h"
#include "process_list.h"
#include "route_args.h"
#include "route_change.h"
#include "route_get.h"

namespace {

// A request that does not parse ends here with the message and exit code the parser chose.
// Otherwise "get" goes to the lookup, and each other verb the parser accepts goes to RouteChange.
int Route(const std::vector<std::string>& args) {
  auto request = trelm::standin::ParseRouteArgs(args);
  if (!request) {
    std::fprintf(stderr, "%s\n", request.error().message.c_str());
    return request.error().exit_code;
  }
  if (request->verb == "get") return trelm::standin::RouteGet(*request);
  return trelm::standin::RouteChange(*request);
}

}  // namespace

// Matches the command name exactly and passes the remaining arguments on unchanged; the chosen
// function's return value becomes the exit status.
int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: macos-standin COMMAND [ARGUMENTS...]\n");
    return 2;
  }
  const std::string command = argv[1];
  // With no arguments after the command, argv + 2 equals argv + argc and the list is empty; the
  // check on argc above keeps this range valid.
  const std::vector<std::string> args(argv + 2, argv + argc);
  // Stays 2 when no branch matches, so an unsupported command exits with the same status as a
  // missing one.
  int status = 2;
  if (command == "route") {
    status = Route(args);
  } else if (command == "ifconfig") {
    status = trelm::standin::Ifconfig(args);
  } else if (command == "netstat") {
    status = trelm::standin::Netstat(args);
  } else if (command == "pfctl") {
    status = trelm::standin::Pfctl(args);
  } else if (command == "pgrep") {
    status = trelm::standin::Pgrep(args);
  } else if (command == "networksetup") {
    status = trelm::standin::Networksetup(args);
  } else if (command == "dscacheutil") {
    status = trelm::standin::Dscacheutil(args);
  } else if (command == "killall") {
    status = trelm::standin::Killall(args);
  } else if (command == "launchctl") {
    status = trelm::standin::Launchctl(args);
  } else if (command == "osascript") {
    status = trelm::standin::Osascript(args);
  } else if (command == "open") {
    status = trelm::standin::Open(args);
  } else if (command == "codesign") {
    status = trelm::standin::Codesign(args);
  } else if (command == "stat") {
    status = trelm::standin::Stat(args);
  } else if (command == "scutil") {
    status = trelm::standin::Scutil(args);
  } else if (command == "sw_vers") {
    status = trelm::standin::SwVers(args);
  } else {
    std::fprintf(stderr, "macos-standin: unsupported command %s\n", command.c_str());
  }
  // Writes out what the command left in the stdout buffer before its status is returned.
  std::fflush(stdout);
  return status;
}
