/*
 * Puts an HTTP control server on a unix socket and takes it down again. startRunControl calls
 * serveControlWithPathRecovery, which starts the samplers, builds the status reporter, prepares
 * the directory, clears the path, listens and attaches the handlers; the undo steps then go into
 * the teardown ledger. A failed start drops the only reference to the half-built controlSocket,
 * whose destructor cancels and stops the samplers already running. Close and Finish share server_
 * under server_mu_, and the recorded inode decides whether the socket file may be unlinked.
 */
#include "supervisor/control/socket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/file.h"
#include "base/ip_addr.h"
#include "base/log.h"
#include "base/peer_credentials.h"
#include "secdir/secdir.h"
#include "supervisor/control/status.h"

namespace trelm::supervisor::detail {
namespace {

// The socket is open to every local user, so what one of them can hold is bounded: a few
// connections each, small heads, and a deadline on every read and write. Request bodies
// are bounded per route by the control server's admission.
const base::http::ServerOptions kControlServerOptions{
    .read_header_timeout = std::chrono::seconds(5),
    .read_timeout = std::chrono::seconds(30),
    .write_timeout = std::chrono::seconds(30),
    .idle_timeout = std::chrono::seconds(60),
    .max_header_bytes = 64 << 10,
    .max_body_bytes = 0,
    .max_handler_threads = 64,
    .max_sessions = 512,
    .max_sessions_per_user = 32,
};

// Whether a process accepts connections at the unix socket path, and its PID when the
// kernel tells (0 otherwise). A full listen queue still means somebody listens there.
std::optional<pid_t> LiveListener(const std::string& path) {
  sockaddr_un addr{};
  // The name must leave room for its terminating zero: with the 108 bytes Linux gives sun_path,
  // 107 characters is the longest path probed. A longer one counts as having no listener.
  if (path.size() >= sizeof(addr.sun_path)) return std::nullopt;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  // Non-blocking, so that a full listen queue returns EAGAIN at once instead of holding up the
  // start.
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  const bool answered = connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0;
  // errno belongs to the failed connect only until the next call that may set it, so it is read
  // here, before the credentials and close.
  const bool busy = !answered && errno == EAGAIN;
  std::optional<pid_t> live;
  if (answered || busy) {
    auto peer = answered ? base::GetPeerCredentials(fd) : base::Result<base::PeerCredentials>{};
    // Three outcomes leave this function: nullopt for nobody, 0 for a listener whose PID is
    // unknown, and a positive PID.
    live = peer && answered ? peer->pid : 0;
  }
  close(fd);
  return live;
}

// Clears the path for a new listener, unless another Core serves there.
base::Status ClearSocketPath(const std::string& path) {
  // The check has to come before the removal: unlinking a live Core's file would leave it running
  // but unreachable by path.
  if (auto free = checkNoCoreServing(path); !free) return free;
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
  return base::Ok();
}

// Device and inode together identify a file, since inode numbers repeat across filesystems. lstat
// looks at the path itself, so a symlink put there does not pass for its target.
std::optional<std::pair<dev_t, ino_t>> InodeOf(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return std::nullopt;
  return std::pair{st.st_dev, st.st_ino};
}

// The prefixes the network guard treats as routed around the tunnel: the runtime server
// bypass, then the user bypass entries that read as prefixes.
std::function<std::vector<std::string>()> RoutedAround(const controlServeOptions& o) {
  // The user entries are filtered once, here, and bare addresses are kept as well as prefixes. The
  // runtime bypass is asked for again on every call of the returned function.
  std::vector<std::string> user;
  for (const auto& entry : o.UserBypass) {
    if (base::ParsePrefix(entry) || base::ParseAddr(entry)) user.push_back(entry);
  }
  // Captures copies, because the options are moved away while the guard may still hold this
  // function.
  return [runtime = o.Runtime, user = std::move(user)] {
    std::vector<std::string> routed = runtime ? runtime().ServerBypass : std::vector<std::string>{};
    routed.insert(routed.end(), user.begin(), user.end());
    return routed;
  };
}

}  // namespace

base::Status checkNoCoreServing(const std::string& path) {
  auto other = LiveListener(path);
  if (!other) return base::Ok();
  // A PID of 0 means a listener that could not be identified, which still refuses the start.
  if (*other > 0) {
    return base::Fail(base::Errorf(
        "another trelm core (PID {}) is serving {}; stop it before starting a new one", *other,
        path));
  }
  return base::Fail(
      base::Errorf("another trelm core is serving {}; stop it before starting a new one", path));
}

controlSocket::~controlSocket() {
  // Handlers go first: they use handlers_, which is destroyed with the other members after this
  // body.
  Finish();
  if (samplers_ctx_) samplers_ctx_->cancel();
  for (const periodicJob& sampler : samplers_) sampler.stop();
}

void controlSocket::Close() {
  std::lock_guard lock(server_mu_);
  if (server_) server_->Close();
}

void controlSocket::Finish() {
  std::unique_ptr<base::http::Server> server;
  {
    std::lock_guard lock(server_mu_);
    // Only the move happens under the lock. Waiting for handlers while holding it would block a
    // concurrent Close for as long as the slowest handler runs.
    server = std::move(server_);
  }
  // Destroying the server closes it and waits for its handlers.
  server.reset();
}

void controlSocket::RemoveSocketFile() const {
  // Without the test of inode_ itself, two failed lookups would compare equal as nullopt and lead
  // to an unlink.
  if (inode_ && InodeOf(path_) == inode_) unlink(path_.c_str());
}

base::Result<std::shared_ptr<controlSocket>> serveControlWithPathRecovery(
    const base::Context& ctx, controlServeOptions options) {
  // The constructor is private, which rules out std::make_shared; this function reaches it as a
  // friend.
  std::shared_ptr<controlSocket> socket(new controlSocket());
  socket->path_ = options.SocketPath;
  socket->pid_ = static_cast<int>(getpid());
  // The sampler and the reporter keep this reference, so a clock passed in must outlive both.
  base::Clock& clock = options.Clock != nullptr ? *options.Clock : base::RealClock();

  // A cancelable child of ctx lets the destructor end the samplers while the caller's context goes
  // on.
  socket->samplers_ctx_ = base::WithCancel(ctx);
  const base::Context samplers = socket->samplers_ctx_->ctx;
  if (options.Periodic == nullptr) socket->own_jobs_ = std::make_unique<periodicJobs>();
  periodicJobs& jobs = options.Periodic != nullptr ? *options.Periodic : *socket->own_jobs_;
  if (options.Guard && options.Guard->start) {
    options.Guard->start(samplers, RoutedAround(options), jobs);
  }
  socket->rate_ = std::make_shared<stats::RateMeter>();
  if (options.Counters) {
    socket->samplers_.push_back(
        startThroughputSampler(samplers, jobs, options.Counters, socket->rate_, clock));
  }
  if (options.Delivery && options.Delivery->start) {
    socket->samplers_.push_back(options.Delivery->start(samplers, jobs));
  }
  // Must precede the move of options into the control server below; the reporter takes its own
  // copy.
  statusReporter report = newStatusReporter(options, socket->rate_, clock);

  const std::string dir = std::filesystem::path(options.SocketPath).parent_path().string();
  if (auto made = secdir::Ensure(dir, geteuid(), 0755); !made) {
    return base::Fail(base::Errorf("preparing the control socket directory: {}", made.error()));
  }
  if (auto cleared = ClearSocketPath(options.SocketPath); !cleared) {
    return base::Fail(cleared.error());
  }
  auto server = base::http::Server::ListenUnix(options.SocketPath, kControlServerOptions);
  if (!server) return base::Fail(server.error());
  // Recorded right after the bind, as the identity RemoveSocketFile later compares with.
  socket->inode_ = InodeOf(options.SocketPath);
  // Connecting to a unix socket takes write permission on its file on Linux, and the umask may
  // have removed it at bind time.
  chmod(options.SocketPath.c_str(), 0666);

  // Copied out, since the next statement moves options away.
  auto on_ready = options.OnControlReady;
  socket->handlers_ =
      std::make_unique<controlServer>(std::move(options), std::move(report), socket->pid_);
  if (on_ready) on_ready();
  // A raw pointer is enough: the socket owns both the server and the handlers, and Finish waits
  // for running handlers before handlers_ goes. Capturing the shared socket would make a cycle.
  controlServer* handlers = socket->handlers_.get();
  std::lock_guard lock(socket->server_mu_);
  socket->server_ = std::move(*server);
  socket->server_->Serve(
      ctx,
      [handlers](const base::Context& request_ctx, const base::http::Request& request) {
        return handlers->Handle(request_ctx, request);
      },
      [handlers](const base::http::Request& head) { return handlers->Admit(head); });
  return socket;
}

base::Result<std::shared_ptr<controlSocket>> startRunControl(const base::Context& ctx,
                                                             teardownLedger& ledger,
                                                             controlServeOptions options) {
  const std::string pid_path = options.PIDPath;
  auto opened = serveControlWithPathRecovery(ctx, std::move(options));
  if (!opened) return base::Fail(base::Errorf("the control socket did not start: {}", opened.error()));
  std::shared_ptr<controlSocket> socket = std::move(*opened);
  // Each step holds a reference, so the socket stays alive for the ledger even if the caller drops
  // its own.
  ledger.push("close control plane", [socket] { socket->Close(); });
  ledger.push("remove control socket", [socket] { socket->RemoveSocketFile(); });

  const base::Status written = base::WriteFileAtomic(
      pid_path, std::to_string(socket->pid()), {.mode = 0644, .sync_file = false, .sync_dir = false});
  // A missing PID file does not stop the run. The removal step is then not registered, so teardown
  // leaves alone whatever lies at that path.
  if (!written) {
    base::Log("could not write the Core's PID file {}: {}", pid_path, written.error().message());
    return socket;
  }
  ledger.push("remove pid file", [pid_path] {
    std::error_code ignored;
    std::filesystem::remove(pid_path, ignored);
  });
  return socket;
}

}  // namespace trelm::supervisor::detail
