// Whether a proxy core started for a link reaches the outside within a time limit, and how
// fast: a temporary supervised tunnel of its own beside any running Core.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/error.h"

namespace trelm::tunnel {
class Tunnel;
}

namespace trelm::setup {

// Configured proxy-core executables to run in place of the carried ones ("" for none), so a
// probe runs the same core the Core would.
struct ProbeExecutables {
  std::string singbox;
  std::string brook;
};

// The executables the configuration at config_path names (`singbox_bin`, `brook`), so a probe
// before the configuration changes runs the core the Core runs; none when the file is missing
// or unreadable.
ProbeExecutables ConfiguredProbeExecutables(std::string_view config_path);

// The latency in milliseconds of the first healthy check of `probe` ("host:port") through a
// tunnel for `link`, asked every 300 ms; "no connection within <timeout> (...)" when none
// came in time, naming the tunnel's last error with the link's credentials hidden. A sing-box
// link writes "<data_dir>/sing-box-probe.json" (0600) while it runs; probes of one data
// directory take turns, a later one waiting within its own time-out.
base::Result<std::int64_t> ProbeServer(const std::string& data_dir, const std::string& link, const std::string& probe,
                                       base::Duration timeout, const ProbeExecutables& executables = {});

// A built, not yet started probe tunnel.
struct ProbeTunnel {
  std::shared_ptr<tunnel::Tunnel> tunnel;
  // Removes what the tunnel leaves in the data directory.
  std::function<void()> cleanup;
  // The file that probes of this data directory take turns on; empty for none (brook).
  std::string turn_lock;
};

// The tunnel of the link's kind, its core made sure of in data_dir; brook needs no file.
base::Result<ProbeTunnel> BuildProbeTunnel(const std::string& data_dir, const std::string& link,
                                           const std::string& probe, const ProbeExecutables& executables = {});

// Starts the built tunnel, waits for its first healthy tick, and stops and cleans it up on
// every way out; link only hides its credentials in the failure.
base::Result<std::int64_t> RunProbe(ProbeTunnel built, const std::string& link, base::Duration timeout);

}  // namespace trelm::setup
