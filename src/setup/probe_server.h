// Whether a proxy core started for a link reaches the outside within a time limit, and how
// fast: a temporary supervised tunnel of its own beside any running Core.
#pragma once

#include <cstdint>
#include <string>

#include "base/duration.h"
#include "base/error.h"

namespace trelm::setup {

// Configured proxy-core executables to run in place of the carried ones ("" for none), so a
// probe runs the same core the Core would.
struct ProbeExecutables {
  std::string singbox;
  std::string brook;
};

// The latency in milliseconds of the first healthy check of `probe` ("host:port") through a
// tunnel for `link`, asked every 300 ms; "no connection within <timeout> (...)" when none
// came in time. A sing-box link writes "<data_dir>/sing-box-probe.json" while it runs, so at
// most one such probe may run per data directory.
base::Result<std::int64_t> ProbeServer(const std::string& data_dir, const std::string& link, const std::string& probe,
                                       base::Duration timeout, const ProbeExecutables& executables = {});

}  // namespace trelm::setup
