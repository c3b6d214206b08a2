/*
 * Owns the local-API socket from its opening to its removal. Start checks the options, clears a
 * stale socket, listens, records the new file's device and inode, and begins to serve; with an
 * observer it also wraps the handler so that the observer is synced after each reply. Shutdown
 * first tells every part to refuse new work, then drains the observer, the server and the
 * handler's work in that order, and last removes the socket if it is still the recorded file.
 * tasks_mu_ guards the tracked tasks and shutdown_mu_ the stages of the shutdown, so one caller at
 * a time moves it forward.
 */
#include "guardian/daemon/socket_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

#include "base/defer.h"
#include "base/log.h"
#include "base/system_error.h"
#include "guardian/api/local_api.h"
#include "guardian/daemon/contained.h"
#include "secdir/secdir.h"

namespace trelm::guardian {
namespace {

base::Error shutdownError(std::string stage, const base::Error& cause) {
  // The text is formed before stage is moved into the detail; the other way round it would lack
  // the stage. "network_observer_drain" with a missed deadline gives "Guardian shutdown
  // network_observer_drain: context deadline exceeded".
  base::Error err = base::Errorf("Guardian shutdown {}: {}", stage, cause);
  err.WithDetail(DaemonShutdownError{std::move(stage)});
  return err;
}

}  // namespace

base::Status DialUnix(const std::string& path, std::chrono::milliseconds timeout) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A path as long as sun_path is refused as well, since the zero byte at its end needs a place.
  // With the 108 bytes of Linux the longest path is 107 bytes, and the zeroed struct supplies the
  // end.
  if (path.size() >= sizeof(address.sun_path)) return base::Fail(base::ErrnoError(ENAMETOOLONG));
  std::memcpy(address.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return base::Fail(base::ErrnoError(errno));
  // Closes the socket on each return below, success included: the connection only serves as proof
  // that something answers.
  base::Defer close_fd([fd] { ::close(fd); });
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
    return base::Ok();
  }
  // A full listen queue answers EAGAIN at once: a Guardian too busy to accept is not gone.
  if (errno != EINPROGRESS) return base::Fail(base::ErrnoError(errno));
  pollfd waiting{.fd = fd, .events = POLLOUT, .revents = 0};
  const int ready = ::poll(&waiting, 1, static_cast<int>(timeout.count()));
  if (ready == 0) return base::Fail(base::ErrnoError(ETIMEDOUT));
  if (ready < 0) return base::Fail(base::ErrnoError(errno));
  int failure = 0;
  socklen_t length = sizeof(failure);
  // Being writable means only that the attempt is over. Whether it succeeded is kept in SO_ERROR,
  // where 0 means connected.
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &length) != 0) {
    return base::Fail(base::ErrnoError(errno));
  }
  if (failure != 0) return base::Fail(base::ErrnoError(failure));
  return base::Ok();
}

namespace {

// The file facts of path without following a link; nothing when there is no file.
base::Result<std::optional<struct stat>> lstatPath(const std::string& path) {
  struct stat facts {};
  if (::lstat(path.c_str(), &facts) == 0) return std::optional(facts);
  // A missing file is an answer and not a failure, so callers test twice: first the result, then
  // the optional inside it.
  if (errno == ENOENT) return std::optional<struct stat>();
  return base::Fail(base::ErrnoError(errno));
}

base::Status removePath(const std::string& path) {
  // A file that is already gone counts as removed.
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return base::Ok();
  return base::Fail(base::ErrnoError(errno));
}

}  // namespace

base::Status RemoveStaleSocket(const std::string& path, uid_t owner,
                               std::chrono::milliseconds dial_timeout) {
  return RemoveStaleSocketWithDial(
      path, owner, [dial_timeout](const std::string& socket) { return DialUnix(socket, dial_timeout); });
}

base::Status RemoveStaleSocketWithDial(const std::string& path, uid_t owner,
                                       const std::function<base::Status(const std::string&)>& dial) {
  // Kept for the comparison after the dial. Type and owner are checked first, so nothing is
  // dialled that would not be removed anyway.
  auto first = lstatPath(path);
  if (!first) return base::Fail(first.error());
  if (!*first) return base::Ok();
  if (!S_ISSOCK((*first)->st_mode)) return base::Fail(base::Errorf("refusing to replace non-socket {}", path));
  if ((*first)->st_uid != owner) {
    return base::Fail(base::Errorf("refusing to replace socket owned by UID {}", (*first)->st_uid));
  }
  // Only ECONNREFUSED leads on to the removal. Success means a live owner, and any other error,
  // such as EAGAIN from a full queue or ETIMEDOUT, leaves the question open and the socket in
  // place.
  if (auto dialed = dial(path); dialed) {
    return base::Fail(base::Errorf("Guardian socket {} is active", path));
  } else if (!base::IsErrno(dialed.error(), ECONNREFUSED)) {
    return base::Fail(base::Errorf("cannot prove Guardian socket {} is stale: {}", path, dialed.error()));
  }
  auto again = lstatPath(path);
  if (!again) return base::Fail(base::Errorf("recheck stale Guardian socket {}: {}", path, again.error()));
  // The file may have been replaced during the dial, and the refusal says nothing about the new
  // one. Inode numbers are unique only within a file system, so the device is compared too.
  if (!*again || (*again)->st_dev != (*first)->st_dev || (*again)->st_ino != (*first)->st_ino) {
    return base::Fail(base::Errorf("Guardian socket {} changed during stale check", path));
  }
  return removePath(path);
}

base::Result<std::shared_ptr<Daemon>> Daemon::Start(const base::Context& ctx,
                                                    SocketServerOptions options) {
  std::string path = options.SocketPath.empty() ? std::string(kGuardianSocketPath) : options.SocketPath;
  if (!path.starts_with('/')) return base::Fail(base::Error("Guardian socket path must be absolute"));
  if (!options.Handler.serve) return base::Fail(base::Error("Guardian HTTP handler required"));
  const std::string folder = std::filesystem::path(path).parent_path().string();
  if (auto made = secdir::Ensure(folder, options.OwnerUID, 0755); !made) {
    return base::Fail(base::Errorf("create Guardian socket directory: {}", made.error()));
  }
  // Has to come before the listen, because a unix socket cannot be bound to a name that exists.
  if (auto removed = RemoveStaleSocket(path, options.OwnerUID); !removed) {
    return base::Fail(removed.error());
  }
  auto server = base::http::Server::ListenUnix(path, {.owner_uid = options.LocalAPIOwnerUID});
  if (!server) return base::Fail(server.error());
  // Undoes the listen when a later check fails. It is for use until the Daemon takes the server
  // over; after that the Daemon's own shutdown does this work.
  auto abandon = [&](base::Error err) {
    (*server)->Close();
    (void)removePath(path);
    return base::Fail(std::move(err));
  };
  // The mode of a freshly bound socket depends on the umask, so it is set outright. Connecting
  // needs write permission on the socket, which 0666 gives to every user.
  if (::chmod(path.c_str(), 0666) != 0) return abandon(base::ErrnoError(errno));
  auto facts = lstatPath(path);
  if (!facts) return abandon(facts.error());
  if (!*facts) return abandon(base::ErrnoError(ENOENT));
  if ((*facts)->st_uid != options.OwnerUID) {
    return abandon(base::Errorf("Guardian socket owner is {}, want {}", (*facts)->st_uid, options.OwnerUID));
  }

  // The constructor is private, so make_shared cannot reach it.
  std::shared_ptr<Daemon> daemon(new Daemon());
  daemon->path_ = path;
  daemon->server_ = std::move(*server);
  daemon->socket_dev_ = (*facts)->st_dev;
  daemon->socket_ino_ = (*facts)->st_ino;
  daemon->handler_ = options.Handler;
  base::http::Handler serve = options.Handler.serve;
  if (options.Observer) {
    daemon->observer_ = std::make_unique<ObserverLife>(ctx, options.Observer);
    ObserverLife* life = daemon->observer_.get();
    auto desired = options.ObserverDesired;
    // After every request the observer follows the desired state: a request that turned
    // protection on starts it, one that turned it off stops it before the next request.
    serve = [next = serve, life, desired](const base::Context& request_ctx, const base::http::Request& request) {
      base::http::Response response = next(request_ctx, request);
      // The handler's own after_reply is kept and runs before the sync, so a state it publishes
      // there is already seen by desired.
      auto previous = std::move(response.after_reply);
      response.after_reply = [life, desired, previous] {
        if (previous) previous();
        // The sync may have to wait for a run to end, so it gets 60 s of its own and does not
        // depend on the request's context.
        auto [sync_ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
        (void)life->SyncDesired(sync_ctx, desired ? desired() : "off");
        cancel();
      };
      return response;
    };
    (void)life->SyncDesired(base::Context::Background(), desired ? desired() : "off");
  }
  // Serving starts after the first sync, so the observer already follows the state that was in
  // force before any request arrived.
  daemon->server_->Serve(ctx, std::move(serve), options.Handler.admit);
  // The callback holds the daemon weakly: a context that lives long must not keep a dropped daemon
  // alive, and if the daemon is gone there is nothing to close.
  std::weak_ptr<Daemon> weak = daemon;
  daemon->close_on_done_ = ctx.OnDone([weak] {
    auto alive = weak.lock();
    if (!alive) return;
    // Close can wait up to 60 s for its drains, so it gets a thread of its own and the callback
    // returns at once.
    alive->closer_ = base::Thread([weak] {
      if (auto still = weak.lock()) (void)still->Close();
    });
  });
  return daemon;
}

Daemon::~Daemon() {
  close_on_done_.Release();
  // The closer thread holds a strong reference during Close. If that is the last one, this
  // destructor runs on the closer thread itself, which cannot join itself and is detached instead.
  if (closer_.Joinable() && closer_.GetId() != std::this_thread::get_id()) closer_.Join();
  if (closer_.Joinable()) closer_.Detach();
}

void Daemon::TrackStartupRecovery(std::function<void()> fn) {
  DoneSignal done;
  std::lock_guard lock(tasks_mu_);
  // Stored before the task starts, so a wait that begins after this method returns finds the
  // signal even if fn is already done. The copies share one state: the task closes its copy and
  // the waiter sees it.
  startup_recovery_done_ = done;
  tasks_.emplace_back([fn = std::move(fn), done] {
    RunContained("guardian_startup_recovery_panicked", fn);
    // RunContained returns even after a throw, so the signal is closed in both cases and a waiter
    // is not left hanging.
    done.Close();
  });
}

void Daemon::TrackReconcileLoop(const base::Context& ctx,
                                std::function<void(const base::Context&)> loop) {
  std::lock_guard lock(tasks_mu_);
  // reconcile_done_ is not cleared when the loop ends, so a daemon accepts one loop in its life,
  // and a later one is refused even after the first has returned.
  if (reconcile_done_) {
    base::Log("guardian_reconcile_loop_already_running refused=second_loop");
    return;
  }
  auto [loop_ctx, cancel] = base::WithCancel(ctx);
  reconcile_cancel_ = cancel;
  DoneSignal done;
  reconcile_done_ = done;
  tasks_.emplace_back([loop = std::move(loop), loop_ctx = loop_ctx, done] {
    RunContained("guardian_reconcile_loop_panicked", [&] { loop(loop_ctx); });
    done.Close();
  });
}

base::Status Daemon::WaitForStartupRecovery(const base::Context& ctx) {
  // Copied under the lock and waited on outside it, so a long recovery does not hold up the
  // methods that need tasks_mu_.
  std::optional<DoneSignal> done;
  {
    std::lock_guard lock(tasks_mu_);
    done = startup_recovery_done_;
  }
  // No recovery was tracked, so there is nothing to wait for.
  if (!done) return base::Ok();
  return done->Wait(ctx);
}

base::Status Daemon::Close() {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kDaemonShutdownTimeout);
  auto result = Shutdown(ctx);
  cancel();
  return result;
}

base::Status Daemon::Shutdown(const base::Context& ctx) {
  std::lock_guard lock(shutdown_mu_);
  if (shutdown_complete_) return shutdown_result_;
  // Done once, however often the call is resumed. Everything is told to refuse new work before
  // anything is waited for; otherwise fresh work could keep a drain from ending.
  if (!shutdown_started_) {
    shutdown_started_ = true;
    if (handler_.begin_recovery_shutdown) handler_.begin_recovery_shutdown();
    if (handler_.begin_shutdown) handler_.begin_shutdown();
    if (observer_) observer_->BeginShutdown();
    std::lock_guard tasks(tasks_mu_);
    reconcile_cancel_();
  }
  if (observer_) {
    // Returns without marking the shutdown complete: the server still runs and the socket is still
    // there. The next call skips the block above and takes up the wait again with its own
    // deadline.
    if (auto drained = observer_->Wait(ctx); !drained) {
      return base::Fail(shutdownError("network_observer_drain", drained.error()));
    }
  }
  std::vector<base::Error> failures;
  bool drained = true;
  // Collects a failure and lets the next step run, so one drain that misses the deadline does not
  // keep the others from being tried.
  auto note = [&](base::Status step) {
    if (step) return;
    drained = false;
    failures.push_back(std::move(step.error()));
  };
  note(server_->Shutdown(ctx));
  if (handler_.wait_for_mutations) note(handler_.wait_for_mutations(ctx));
  if (handler_.wait_for_recoveries) note(handler_.wait_for_recoveries(ctx));
  note(WaitForStartupRecovery(ctx));
  // A step that failed may have left connections open, so they are cut here. After clean drains
  // this is not needed.
  if (!drained) server_->Close();
  // The server's own listener is closed by its shutdown; closing it again reports nothing.
  if (auto removed = RemoveOwnSocket(); !removed) failures.push_back(std::move(removed.error()));
  // A failure is stored as well: from here on a later call gets this same result and does not try
  // the drains again.
  shutdown_result_ = failures.empty() ? base::Ok() : base::Status(base::Fail(base::Join(std::move(failures))));
  shutdown_complete_ = true;
  return shutdown_result_;
}

base::Status Daemon::RemoveOwnSocket() const {
  auto facts = lstatPath(path_);
  if (!facts) return base::Fail(facts.error());
  if (!*facts) return base::Ok();
  // Another file now has the name, so it is left alone, and that counts as success.
  if ((*facts)->st_dev != socket_dev_ || (*facts)->st_ino != socket_ino_) return base::Ok();
  return removePath(path_);
}

}  // namespace trelm::guardian
