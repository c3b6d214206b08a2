/*
 * Hands a device to root peers over a Unix socket from one background thread. Start prepares the
 * folder, the listener and an eventfd before it launches the thread, which then sleeps in poll on
 * both descriptors and answers one connection at a time. Close writes to the eventfd, joins the
 * thread and only then releases what the thread was using.
 */
#include "supervisor/control/device_share.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "base/log.h"
#include "base/peer_credentials.h"
#include "base/system_error.h"
#include "base/thread.h"
#include "secdir/secdir.h"

namespace trelm::supervisor::detail {
namespace {

base::Result<int> Listen(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Equality is refused too, which leaves room for the terminating zero that the cleared struct
  // provides.
  if (path.size() >= sizeof address.sun_path) {
    return base::Fail(base::Errorf("device hand-over socket path too long: {}", path));
  }
  std::memcpy(address.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(base::Errorf("device hand-over socket: {}", base::ErrnoError(errno)));
  // A Core that died left its socket file; a live Core was refused before the device opened.
  ::unlink(path.c_str());
  // Created 0600 from the start: no moment in which another user could connect.
  const mode_t mask = ::umask(0177);
  const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  ::umask(mask);
  if (bound != 0 || ::listen(fd, 4) != 0) {
    // Saved first because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return base::Fail(base::PathError("listen", path, err));
  }
  return fd;
}

}  // namespace

struct deviceShare::State {
  std::string path;
  // Read by the server thread without a lock, so nothing may replace it until that thread has been
  // joined.
  platform::OwnedDevice device;
  int listener = -1;
  int wake = -1;
  std::mutex close_mu;
  bool closed = false;
  base::Thread server;

  void Serve() {
    for (;;) {
      pollfd ready[2] = {{.fd = listener, .events = POLLIN, .revents = 0},
                         {.fd = wake, .events = POLLIN, .revents = 0}};
      if (::poll(ready, 2, -1) < 0) {
        if (errno == EINTR) continue;
        base::Log("core_device_share_poll_failed err={}", base::ErrnoError(errno));
        return;
      }
      // Checked before the listener, so a stop wins over connections still waiting. The eventfd is
      // never read and therefore stays readable.
      if (ready[1].revents != 0) return;
      if (ready[0].revents != 0) Answer();
    }
  }

  void Answer() {
    const int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (peer < 0) return;
    auto credentials = base::GetPeerCredentials(peer);
    // A peer whose credentials cannot be read is refused like a non-root one and logged with uid
    // -1.
    if (!credentials || credentials->uid != 0) {
      base::Log("core_device_share_refused uid={}", credentials ? static_cast<long>(credentials->uid) : -1L);
    } else if (auto sent = platform::SendDevice(peer, device); !sent) {
      base::Log("core_device_share_failed pid={} err={}", credentials->pid, sent.error());
    } else {
      base::Log("core_device_shared device={} pid={}", device.name(), credentials->pid);
    }
    ::close(peer);
  }
};

deviceShare::deviceShare(std::unique_ptr<State> state) : state_(std::move(state)) {}

base::Result<std::unique_ptr<deviceShare>> deviceShare::Start(const std::string& path,
                                                              platform::OwnedDevice device) {
  const std::string dir = std::filesystem::path(path).parent_path().string();
  if (auto made = secdir::Ensure(dir, geteuid(), 0755); !made) {
    return base::Fail(base::Errorf("preparing the device hand-over directory: {}", made.error()));
  }
  auto listener = Listen(path);
  if (!listener) return base::Fail(listener.error());
  auto state = std::make_unique<State>();
  state->path = path;
  state->device = std::move(device);
  state->listener = *listener;
  state->wake = ::eventfd(0, EFD_CLOEXEC);
  if (state->wake < 0) {
    const int err = errno;
    ::close(state->listener);
    ::unlink(path.c_str());
    return base::Fail(base::Errorf("device hand-over wake: {}", base::ErrnoError(err)));
  }
  // The thread keeps a plain pointer. Moving the unique_ptr leaves the State at the same address,
  // and Close joins the thread before the State is destroyed.
  State* serving = state.get();
  state->server = base::Thread(base::ThreadName{"device-share"}, [serving] { serving->Serve(); });
  return std::unique_ptr<deviceShare>(new deviceShare(std::move(state)));
}

deviceShare::~deviceShare() { Close(); }

void deviceShare::Close() {
  // Held through the join, so a second caller returns only once the first has finished the
  // cleanup.
  std::lock_guard lock(state_->close_mu);
  if (state_->closed) return;
  state_->closed = true;
  // An eventfd takes writes of eight bytes, hence the 64-bit type.
  const std::uint64_t one = 1;
  (void)!::write(state_->wake, &one, sizeof one);
  // Must come before the descriptors are closed: the thread may still be in poll or in the middle
  // of an answer. If a poll error ended the thread earlier, the join returns at once and the
  // cleanup still runs.
  if (state_->server.Joinable()) state_->server.Join();
  ::unlink(state_->path.c_str());
  ::close(state_->listener);
  ::close(state_->wake);
  state_->device = platform::OwnedDevice();
}

}  // namespace trelm::supervisor::detail
