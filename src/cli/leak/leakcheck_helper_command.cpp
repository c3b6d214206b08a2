// The hidden `leakcheck-helper` command: the root helper that the password prompt starts, and
// its watchdog.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/defer.h"
#include "base/dir.h"
#include "base/system_error.h"
#include "cli/leak/leakcheck_helper.h"
#include "leakhelper/darwin_ops.h"
#include "leakhelper/server.h"
#include "leakhelper/watchdog.h"

namespace trelm::cli {
namespace fs = std::filesystem;
namespace {

// Held by the serving helper and handed to its watchdog: one helper per machine, since the
// state folder, the pf anchor and the token file describe one block and one Wi-Fi device.
constexpr std::string_view kLockFile = "helper.lock";

// Gives back the open descriptor, which is the lock: the caller must keep it open while serving.
// The file's existence means nothing and it is left in place, so a leftover file after a crash
// blocks nobody.
base::Result<int> TakeHelperLock(const std::string& state_dir) {
  const std::string path = (fs::path(state_dir) / kLockFile).string();
  // O_NOFOLLOW refuses a link in place of the lock file. O_CLOEXEC keeps the descriptor out of
  // programs the helper runs; the watchdog gets it by being handed it explicitly.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::Fail(base::PathError("open", path, errno));
  // LOCK_NB makes a second helper fail at once with a clear message instead of hanging behind the
  // password prompt.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first because close may overwrite errno, and the choice of message below depends on
    // it.
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) {
      return base::Fail(base::Error(
          "another trelm leakcheck-helper is serving a deep test; run the deep test again once it has ended"));
    }
    return base::Fail(base::PathError("lock", path, err));
  }
  return fd;
}

// The socket itself, not a link planted in the user's folder: root connects to it.
base::Status CheckSocketFile(const std::string& path, std::int64_t uid) {
  struct stat info {};
  // lstat describes the link itself where stat would follow it, so a link to some other socket
  // fails the S_ISSOCK test.
  if (::lstat(path.c_str(), &info) != 0) return base::Fail(base::PathError("lstat", path, errno));
  if (!S_ISSOCK(info.st_mode) || static_cast<std::int64_t>(info.st_uid) != uid) {
    return base::Fail(base::Errorf("{} must be a socket of uid {}", path, uid));
  }
  return base::Ok();
}

base::Result<hostnet::Socket> Connect(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The length must stay below the array size so that the zeroed struct keeps a terminating NUL.
  // With the 104 bytes of macOS, 103 is the longest path accepted.
  if (path.size() >= sizeof address.sun_path) return base::Fail(base::Errorf("dial unix {}: path too long", path));
  std::memcpy(address.sun_path, path.data(), path.size());
  hostnet::Socket conn(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!conn.valid()) return base::Fail(base::ErrnoError(errno));
  if (::connect(conn.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return base::Fail(base::Errorf("dial unix {}: connect: {}", path, base::ErrnoError(errno)));
  }
  return conn;
}

}  // namespace

// The order is the contract: check the caller, take the lock, restore what an earlier run left,
// start the watchdog, and connect last, so that no request can arrive before the watchdog is there
// to undo its effects.
base::Status runLeakcheckHelper(const base::Context& ctx, uid_t euid, const LeakHelperFlags& flags,
                                const std::string& state_dir) {
  if (euid != 0) {
    return base::Fail(base::Error("trelm leakcheck-helper is started by trelm leakcheck through the system password "
                                  "prompt; it does not run on its own"));
  }
  if (auto made = base::MkdirAll(state_dir, 0700); !made) return made;
  leakhelper::DarwinOps ops(state_dir);
  // Branches off before the flag checks and the lock: the watchdog needs no socket or nonce, and
  // its parent already holds the lock, so taking it again would fail.
  if (flags.watchdog) {
    leakhelper::RunWatchdog(STDIN_FILENO, ops);
    return base::Ok();
  }
  // owner_uid defaults to -1, so a negative value means the flag was not given.
  if (flags.socket.empty() || flags.nonce.empty() || flags.owner_uid < 0) {
    return base::Fail(base::Error("missing --socket, --nonce or --owner-uid"));
  }
  const std::string socket_dir = fs::path(flags.socket).parent_path().string();
  // The folder is checked before the socket in it: with mode 0700, no other ordinary user can swap
  // the entry between the check and the connection.
  if (auto owned = socketDirBelongsTo(socket_dir, flags.owner_uid, statOwner); !owned) return owned;
  if (auto socket = CheckSocketFile(flags.socket, flags.owner_uid); !socket) return socket;
  // Must precede Restore, which would otherwise undo the block of a helper that is still serving.
  auto lock = TakeHelperLock(state_dir);
  if (!lock) return base::Fail(lock.error());
  // Closes this process's copy on every later return. A flock lasts until the last copy is closed,
  // so the watchdog's copy can hold it longer.
  base::Defer unlock([fd = *lock] { ::close(fd); });
  (void)ops.Restore(ctx);
  const HelperExecutable self = leakHelperExecutable();
  if (self.path.empty()) return self.trust;
  auto release = leakhelper::StartWatchdog(self.path, *lock);
  if (!release) return base::Fail(release.error());
  auto conn = Connect(flags.socket);
  // The watchdog is already running here, so this path has to release it too, as the normal end
  // does.
  if (!conn) {
    (*release)();
    return base::Fail(conn.error());
  }
  (void)leakhelper::Serve(ctx, std::move(*conn), flags.nonce, ops);
  (*release)();
  return base::Ok();
}

base::Status leakcheckHelperAction(Invocation& inv) {
  return runLeakcheckHelper(inv.context(), ::geteuid(),
                            {.socket = inv.String("socket"),
                             .nonce = inv.String("nonce"),
                             .owner_uid = inv.Int("owner-uid"),
                             .watchdog = inv.Bool("watchdog")},
                            std::string(leakhelper::kStateDir));
}

}  // namespace trelm::cli
