// The Guardian's socket server: opens the local-API socket that only one Guardian may own
// (an old socket is removed only once it is proven stale), serves the local API on it, runs
// the startup recovery and the reconcile loop as tracked tasks, and stops in order: new
// mutations refused, running ones drained, all within one deadline that a later call resumes,
// and the socket removed only while it is still the file this daemon created.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "base/http_server.h"
#include "base/thread.h"
#include "guardian/daemon/done_signal.h"
#include "guardian/daemon/observer_life.h"

namespace trelm::guardian {

inline constexpr std::chrono::milliseconds kStaleSocketDialTimeout{100};
inline constexpr std::chrono::seconds kDaemonShutdownTimeout{60};

// What the socket serves, and the drains the shutdown calls. The local API gives them all
// (HandlerFor in lifecycle.h); the drain functions may be empty.
struct DaemonHandler {
  base::http::Handler serve;
  base::http::Admitter admit;
  std::function<void()> begin_shutdown;
  std::function<base::Status(const base::Context&)> wait_for_mutations;
  std::function<void()> begin_recovery_shutdown;
  std::function<base::Status(const base::Context&)> wait_for_recoveries;
};

struct SocketServerOptions {
  // Empty: "/var/run/trelm/guardian.sock".
  std::string SocketPath;
  DaemonHandler Handler;
  // The user that must own the socket's folder and the socket; the daemon sets 0.
  uid_t OwnerUID = 0;
  // The configured owner, whose connections and requests have a share of the server that
  // other users cannot take, as root's do; 0: none.
  uid_t LocalAPIOwnerUID = 0;
  std::shared_ptr<NetworkObserver> Observer;
  // The published desired state; the observer follows it after every request.
  std::function<std::string()> ObserverDesired;
};

// A failed step of a shutdown that a later call resumes. Its text is "Guardian shutdown
// <stage>: <cause>".
struct DaemonShutdownError {
  std::string Stage;
};

// Removes the socket at path when it is proven stale: a socket owned by owner that refuses a
// connection within `dial_timeout` and is still the same file afterwards. Nothing there is no
// error.
base::Status RemoveStaleSocket(const std::string& path, uid_t owner,
                               std::chrono::milliseconds dial_timeout = kStaleSocketDialTimeout);
// The same proof with the connection attempt given: Ok when something answered, else the
// attempt's error (an errno ECONNREFUSED proves the socket stale).
base::Status RemoveStaleSocketWithDial(const std::string& path, uid_t owner,
                                       const std::function<base::Status(const std::string&)>& dial);
// Connects to the unix socket at path within timeout; Ok when something accepts.
base::Status DialUnix(const std::string& path, std::chrono::milliseconds timeout);

class Daemon {
 public:
  // Opens the socket and starts serving. When ctx ends the daemon closes itself.
  static base::Result<std::shared_ptr<Daemon>> Start(const base::Context& ctx,
                                                     SocketServerOptions options);
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  const std::string& Path() const { return path_; }

  // Runs fn on a task of its own; a throw is contained and logged.
  void TrackStartupRecovery(std::function<void()> fn);
  // Runs loop on a child of ctx that the shutdown cancels (without waiting); a second loop is
  // refused.
  void TrackReconcileLoop(const base::Context& ctx, std::function<void(const base::Context&)> loop);
  base::Status WaitForStartupRecovery(const base::Context& ctx);

  // Shutdown within a fresh 60 s.
  base::Status Close();
  // The orderly stop; safe to call more than once and from several threads: once complete,
  // every call returns the stored result.
  base::Status Shutdown(const base::Context& ctx);

  // The observer's life, when there is an observer (tests).
  ObserverLife* Observer() const { return observer_.get(); }

 private:
  Daemon() = default;
  base::Status RemoveOwnSocket() const;

  std::string path_;
  std::unique_ptr<base::http::Server> server_;
  dev_t socket_dev_ = 0;
  ino_t socket_ino_ = 0;
  DaemonHandler handler_;
  std::unique_ptr<ObserverLife> observer_;

  std::mutex tasks_mu_;  // guards the tracked tasks' fields
  std::optional<DoneSignal> startup_recovery_done_;
  base::CancelFunc reconcile_cancel_;
  std::optional<DoneSignal> reconcile_done_;
  std::vector<base::Thread> tasks_;

  std::mutex shutdown_mu_;  // held for a whole Shutdown
  bool shutdown_started_ = false;
  bool shutdown_complete_ = false;
  base::Status shutdown_result_;
  base::DoneRegistration close_on_done_;
  base::Thread closer_;
};

}  // namespace trelm::guardian
