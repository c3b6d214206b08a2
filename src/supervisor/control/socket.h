// Opening and closing the Core's control socket: the directory, a check that no other Core
// serves there, the listener, the samplers behind the status report, and the PID file.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http_server.h"
#include "stats/rate_meter.h"
#include "supervisor/control/options.h"
#include "supervisor/control/server.h"
#include "supervisor/lifecycle/ledger.h"
#include "supervisor/lifecycle/periodic.h"

namespace trelm::supervisor::detail {

// The serving socket with its server and samplers. Destroying it closes the listener,
// waits for handlers in flight, and stops the samplers.
class controlSocket {
 public:
  controlSocket(const controlSocket&) = delete;
  controlSocket& operator=(const controlSocket&) = delete;
  ~controlSocket();

  // Stops accepting and closes the connections; handlers in flight are not waited for.
  void Close();
  // Closes as Close does and waits for every handler in flight to return: afterwards none
  // runs any more. Later calls, and Close after it, do nothing.
  void Finish();
  // Removes the socket file, only while it is still the one this Core bound.
  void RemoveSocketFile() const;
  int pid() const { return pid_; }
  const std::string& path() const { return path_; }

 private:
  friend base::Result<std::shared_ptr<controlSocket>> serveControlWithPathRecovery(
      const base::Context& ctx, controlServeOptions options);
  controlSocket() = default;

  std::string path_;
  int pid_ = 0;
  std::optional<std::pair<dev_t, ino_t>> inode_;
  std::optional<base::CancelableContext> samplers_ctx_;
  std::unique_ptr<periodicJobs> own_jobs_;  // only without the options' jobs
  std::vector<periodicJob> samplers_;
  std::shared_ptr<stats::RateMeter> rate_;
  std::unique_ptr<controlServer> handlers_;
  std::mutex server_mu_;  // guards server_, which Finish ends
  std::unique_ptr<base::http::Server> server_;
};

// Fails with "another trelm core (PID %d) is serving %s; stop it before starting a new one"
// (without the PID when the kernel does not tell it) while a process accepts connections at
// the socket path.
base::Status checkNoCoreServing(const std::string& path);

// Opens the socket at options.SocketPath and serves it until closed or ctx ends.
base::Result<std::shared_ptr<controlSocket>> serveControlWithPathRecovery(
    const base::Context& ctx, controlServeOptions options);

// The run's control phase: opens the socket ("the control socket did not start: %w"),
// registers "close control plane" and "remove control socket", writes the PID file and,
// once written, registers "remove pid file". The run finishes the socket on its way out.
base::Result<std::shared_ptr<controlSocket>> startRunControl(const base::Context& ctx,
                                                             teardownLedger& ledger,
                                                             controlServeOptions options);

}  // namespace trelm::supervisor::detail
