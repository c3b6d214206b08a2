// The command line run in this process as `trelm ARGS...`: its exit status, what it printed on
// each stream and what it logged.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "cli/tree.h"

namespace trelm::cli {

struct InProcessRun {
  int code = -1;
  std::string out;
  std::string err;
  std::vector<std::string> logged;
};

inline InProcessRun RunTrelmInProcess(std::vector<std::string> args) {
  base::LogCapture log;
  std::ostringstream out;
  std::ostringstream err;
  args.insert(args.begin(), "trelm");
  InProcessRun ran;
  ran.code = RunApp(New(), base::Context::Background(), args, out, err);
  ran.out = out.str();
  ran.err = err.str();
  ran.logged = log.Messages();
  return ran;
}

}  // namespace trelm::cli
