// The command line run in this process as `trelm ARGS...`: its exit status, what it printed on
// each stream and what it logged. A family's tests run an application of its own commands;
// the tree's tests run the whole tree.
#pragma once

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "cli/shared/parser.h"
#include "cli/shared/version.h"

namespace trelm::cli {

struct InProcessRun {
  int code = -1;
  std::string out;
  std::string err;
  std::vector<std::string> logged;
};

// An application named trelm that holds only these commands.
inline App AppOf(std::vector<Command> commands) {
  return App{.name = "trelm", .version = BuildVersion(), .root_action = rootAction, .commands = std::move(commands)};
}

inline InProcessRun RunInProcess(const App& app, std::vector<std::string> args) {
  base::LogCapture log;
  std::ostringstream out;
  std::ostringstream err;
  args.insert(args.begin(), "trelm");
  InProcessRun ran;
  ran.code = RunApp(app, base::Context::Background(), args, out, err);
  ran.out = out.str();
  ran.err = err.str();
  ran.logged = log.Messages();
  return ran;
}

}  // namespace trelm::cli
