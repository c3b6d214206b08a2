// Logs shown on the terminal: the client's tails, or the newest client log followed with
// `tail -f`; another service's journal, followed with `journalctl -f` when asked.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "install/log_sources.h"

namespace trelm::install {

// Runs a program with this process's terminal as its output until it ends.
using passthroughRunner =
    std::function<base::Status(std::string_view program, const std::vector<std::string>& args)>;
using writeFunc = std::function<void(std::string_view text)>;

struct showLogsDeps {
  passthroughRunner Run;
  writeFunc Write;
  statFunc Stat;
  clockFunc Clock;
};

base::Status showLogsWith(std::string_view service, int lines, bool follow,
                          const showLogsDeps& deps);
// Zero or fewer lines means 100; following blocks until the program ends.
base::Status ShowLogs(std::string_view service, int lines, bool follow);
// The same with every line, followed ones too, passed through `redact` before it is shown.
base::Status ShowLogsRedacted(std::string_view service, int lines, bool follow,
                              const std::function<std::string(std::string_view line)>& redact);

}  // namespace trelm::install
